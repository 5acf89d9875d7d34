// The virtual display on a private headless mutter with a stand-in physical monitor, through the
// controller the sessions use: made at the client's size (HiDPI at scale 2), made main, isolated for
// (the virtual monitor alone and primary), restored to the layout there was, twice in a row without a
// monitor left behind; turned and resized in place while isolated, with the stand-in kept off; and a
// monitor unplugged while switched off forgotten.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "host/desktop/isolated_display_list.hpp"
#include "host/desktop/virtual_display_controller.hpp"
#include "platform/gnome/mutter_display_system.hpp"
#include "platform/runtime/json_store.hpp"
#include "tests/host/end_to_end/gnome_layout.hpp"
#include "tests/platform/gnome/monitor_layout_sampler.hpp"
#include "tests/platform/gnome/plugged_monitor.hpp"
#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

using endtoend::layoutOf;

// A private headless mutter with a stand-in monitor of 1024×768, and the display system on its bus.
class VirtualDisplayOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
    mutter.applyToThisProcess();
    std::string error;
    bus = BusConnection::openSession(&error);
    ASSERT_TRUE(bus) << error;
    system = MutterDisplaySystem::open({bus, frames, {}, {}}, &error);
    ASSERT_TRUE(system) << error;
    check = std::make_unique<MutterDisplayConfig>(bus);
  }

  testkit::HeadlessMutter mutter;
  std::shared_ptr<BusConnection> bus;
  std::shared_ptr<ScreenCastFrames> frames = std::make_shared<ScreenCastFrames>();
  std::shared_ptr<MutterDisplaySystem> system;
  std::unique_ptr<MutterDisplayConfig> check;
};

TEST_F(VirtualDisplayOnMutter, IsMadeMainIsolatedForAndRestoredTwiceWithoutLeftovers) {
  const auto original = layoutOf(*check);
  ASSERT_EQ(original.size(), 1u);
  const DisplayId physical = system->mainDisplay();

  Settings settings;
  VirtualDisplayController controller(system, settings);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto provided = controller.createDisplay(2560, 1440);
    ASSERT_TRUE(provided) << mutter.logs();
    const DisplayId id = provided->displayID;
    auto mode = system->currentMode(id);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->width, 1280);  // HiDPI: 1280×720 points on 2560×1440 pixels
    EXPECT_EQ(mode->pixelWidth, 2560);
    ASSERT_TRUE(frames->lookup(id));

    ASSERT_TRUE(controller.setAsMainDisplay()) << mutter.logs();
    EXPECT_EQ(system->mainDisplay(), id);
    controller.isolatePhysicalDisplays();
    EXPECT_EQ(system->onlineDisplays(), std::vector<DisplayId>{id});
    EXPECT_EQ(system->mainDisplay(), id);
    EXPECT_TRUE(controller.isolationSettled());
    mode = system->currentMode(id);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->pixelWidth, 2560);  // isolation leaves the virtual monitor's mode alone
    EXPECT_EQ(mode->width, 1280);

    EXPECT_TRUE(controller.restorePhysicalDisplays());
    controller.destroy();
    EXPECT_EQ(layoutOf(*check), original);
    EXPECT_EQ(system->mainDisplay(), physical);
    EXPECT_FALSE(frames->lookup(id));
    EXPECT_EQ(check->state(true).monitors.size(), 1u);  // no virtual monitor left
  }
}

// What a session does when its client's panel turns or its window resizes: a new mode in place, or a
// display made anew for it, made main and isolated for again.
void reModeAsASessionDoes(VirtualDisplayController& controller, int64_t pixelWidth, int64_t pixelHeight) {
  if (controller.modeRequiresRecreate(pixelWidth, pixelHeight, pixelWidth, pixelHeight) ||
      !controller.applyMode(pixelWidth, pixelHeight, pixelWidth, pixelHeight)) {
    ASSERT_TRUE(controller.recreateForMode(pixelWidth, pixelHeight, pixelWidth, pixelHeight));
    controller.setAsMainDisplay();
    controller.isolatePhysicalDisplays();
  }
}

// The client's panel turns, then its window grows, while the stand-in is switched off. mutter lays its
// monitors out anew for every new size of a virtual monitor, in a fall-back layout of its own that
// lights the stand-in and may drop the scale; the host puts its layout back within the same step, so
// from the moment a step returns the stand-in is off and the virtual monitor alone and primary at
// scale 2, with no later re-disable needed (and no monitor made anew, which would light it for seconds).
TEST_F(VirtualDisplayOnMutter, ARotationAndAResizeWhileIsolatedLeaveTheStandInOffAndTheScaleAsItWas) {
  const auto original = layoutOf(*check);
  ASSERT_EQ(original.size(), 1u);
  const std::string standIn = original.front().connector;

  Settings settings;
  VirtualDisplayController controller(system, settings);
  ASSERT_TRUE(controller.createDisplay(2560, 1440)) << mutter.logs();
  const DisplayId id = *controller.displayID();
  ASSERT_TRUE(controller.setAsMainDisplay());
  controller.isolatePhysicalDisplays();
  ASSERT_EQ(system->onlineDisplays(), std::vector<DisplayId>{id});

  using Clock = std::chrono::steady_clock;
  testkit::MonitorLayoutSampler sampler;  // every 50 ms and after each change mutter announces
  std::vector<std::pair<Clock::time_point, Clock::time_point>> steps;  // when each began and ended
  for (auto [width, height] : {std::pair<int64_t, int64_t>{1440, 2560}, {1920, 1200}}) {
    const auto begun = Clock::now();
    reModeAsASessionDoes(controller, width, height);  // the panel turns, then the window grows
    steps.emplace_back(begun, Clock::now());
    EXPECT_EQ(controller.displayID(), id) << "made anew";
    ASSERT_TRUE(sampler.awaitLayout([](const auto&) { return true; }));  // what the step left
  }
  const auto samples = sampler.stop();
  const std::string seen = testkit::MonitorLayoutSampler::describe(samples);
  const auto withinAStep = [&](Clock::time_point at) {
    return std::any_of(steps.begin(), steps.end(), [&](const auto& step) { return at >= step.first && at < step.second; });
  };
  size_t after = 0;
  for (const auto& sample : samples) {
    if (sample.at < steps.front().second || withinAStep(sample.at)) continue;  // mutter's own layout may show
    ++after;
    EXPECT_FALSE(sample.shows(standIn)) << seen;
    EXPECT_EQ(sample.lit.size(), 1u) << seen;
    EXPECT_EQ(sample.primary, sample.lit.front()) << seen;
    EXPECT_EQ(sample.scaleOf(sample.primary), 2.0) << seen;
  }
  EXPECT_GE(after, steps.size());
  EXPECT_EQ(system->onlineDisplays(), std::vector<DisplayId>{id});
  auto mode = system->currentMode(id);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixelWidth, 1920);
  EXPECT_EQ(mode->width, 960);

  EXPECT_TRUE(controller.restorePhysicalDisplays());
  controller.destroy();
  EXPECT_EQ(layoutOf(*check), original);
}

// Another program's screen-cast monitor is on beside the stand-in, and an earlier run stored a monitor
// that is unplugged since. Isolation switches the stand-in off and leaves the other program's monitor on
// (switched off, its stream loses its view and mutter 43 goes down with the session); after the session
// the layout is as it was, the virtual monitor gone, and the monitor that never returns forgotten: kept
// on the stored list, every later restore waited for it and reported failure.
TEST_F(VirtualDisplayOnMutter, AnotherProgramsMonitorStaysOnAndAStoredMonitorThatNeverReturnsIsForgotten) {
  const DisplayId standIn = system->mainDisplay();
  std::string error;
  auto other = testkit::PluggedMonitor::plug(800, 600, &error);
  ASSERT_TRUE(other) << error << mutter.logs();
  const auto original = layoutOf(*check);
  ASSERT_EQ(original.size(), 2u);

  Settings settings;
  constexpr DisplayId unplugged = 0x1234567;  // switched off by an earlier run, unplugged since
  writeIsolatedDisplayIDs(settings, {unplugged});
  VirtualDisplayController controller(system, settings);
  ASSERT_TRUE(controller.createDisplay(2560, 1440)) << mutter.logs();
  const DisplayId id = *controller.displayID();
  ASSERT_TRUE(controller.setAsMainDisplay());
  controller.isolatePhysicalDisplays();
  const auto online = system->onlineDisplays();
  EXPECT_EQ(online.size(), 2u) << mutter.logs();
  EXPECT_TRUE(std::find(online.begin(), online.end(), id) != online.end());
  EXPECT_TRUE(std::find(online.begin(), online.end(), standIn) == online.end());
  EXPECT_EQ(system->mainDisplay(), id);
  EXPECT_TRUE(controller.isolationSettled());
  EXPECT_EQ(readIsolatedDisplayIDs(settings), (std::vector<uint32_t>{unplugged, standIn}));

  EXPECT_TRUE(controller.restorePhysicalDisplays());
  controller.destroy();
  EXPECT_EQ(layoutOf(*check), original);
  EXPECT_EQ(check->state(true).monitors.size(), 2u);  // no virtual monitor left
  EXPECT_FALSE(settings.contains(kIsolatedDisplayIDsKey));
}

}  // namespace
}  // namespace tavlo
