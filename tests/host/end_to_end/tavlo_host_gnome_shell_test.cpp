// The built tavlo-host inside a private headless GNOME Shell 43 (its stand-in physical monitor of
// 1920×1080, its own Xwayland) and an independent client of the project's own client halves: the client
// gets frames of its size showing the shell's desktop with its top bar, from a virtual monitor that is
// the only one lit while it streams, and the user's layout comes back when it leaves; a rotation while it
// streams leaves the stand-in off. The host's input watch follows what mutter allows through a lock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"
#include "tests/platform/gnome/monitor_layout_sampler.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using testkit::HeadlessGnomeShell;

constexpr auto answerWithin = endtoend::hostAnswerBound;

// The mean of red, green and blue over a band of rows of a picture.
struct MeanColour {
  double r = 0, g = 0, b = 0;
};

MeanColour meanOfRows(const vela::PixelBuffer& picture, int firstRow, int rows) {
  MeanColour mean;
  double count = 0;
  for (int y = firstRow; y < firstRow + rows && y < picture.height; ++y) {
    const uint8_t* row = picture.bgra.data() + static_cast<size_t>(y) * picture.bytesPerRow;
    for (int x = 0; x < picture.width; ++x) {
      mean.b += row[x * 4];
      mean.g += row[x * 4 + 1];
      mean.r += row[x * 4 + 2];
      ++count;
    }
  }
  if (count > 0) mean = {mean.r / count, mean.g / count, mean.b / count};
  return mean;
}

bool near(double value, uint8_t expected) { return value > expected - 24.0 && value < expected + 24.0; }

class TavloHostInGnomeShell : public endtoend::GnomeShellHostTest {};

// GNOME inhibits remote access while the screen is locked: the host's input watch, which asks mutter
// every 5 s, says once that mutter takes no input and why, and says so again when it does after the
// unlock.
TEST_F(TavloHostInGnomeShell, TheInputWatchSaysWhileTheScreenIsLockedThatMutterTakesNoInputAndWhenItDoesAgain) {
  ASSERT_TRUE(shell.lock()) << shell.logs();
  EXPECT_TRUE(host->printedOrWaitFor("mutter NIE przyjmuje zdalnego wejścia")) << linesSoFar(*host);
  EXPECT_TRUE(host->printedOrWaitFor("remote access inhibited while the screen is locked")) << linesSoFar(*host);
  ASSERT_TRUE(shell.unlock()) << shell.logs();
  EXPECT_TRUE(host->printedOrWaitFor("mutter znów przyjmuje zdalne wejście")) << linesSoFar(*host);
}

TEST_F(TavloHostInGnomeShell, StreamsTheShellsDesktopWithItsTopBarOnTheVirtualMonitorAloneAndRestoresTheLayout) {
  constexpr uint16_t width = 1280, height = 720;
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(admit(admitted, width, height));

  // The virtual monitor is the only one lit, and primary: the stand-in monitor is off.
  awaitVirtualMonitorAlone(admitted);
  // The shell put its top bar there.
  EXPECT_TRUE(eventually(
      [&] {
        return shell.eval("[Main.layoutManager.primaryMonitor.width, Main.layoutManager.primaryMonitor.height, "
                          "Main.panel.visible, Main.layoutManager.panelBox.y]") ==
               "[" + std::to_string(width) + "," + std::to_string(height) + ",true,0]";
      },
      answerWithin))
      << shell.eval("[Main.layoutManager.primaryMonitor.width, Main.layoutManager.primaryMonitor.height]").value_or("?");

  // The pictures show it: a dark band across the top (the bar) over the desktop's plain background.
  int withTopBar = 0;
  MeanColour lastBar, lastDesktop;
  const auto streamEnd = std::chrono::steady_clock::now() + answerWithin;
  const auto [pictures, failures] = admitted.client->decodePictures(
      *admitted.decoder, width, height, [&](int) { return withTopBar == 0 && std::chrono::steady_clock::now() < streamEnd; },
      {},
      [&](const vela::PixelBuffer& picture) {
        lastBar = meanOfRows(picture, 2, 16);
        lastDesktop = meanOfRows(picture, height / 2, 8);
        const auto& rgb = HeadlessGnomeShell::backgroundRgb;
        if (lastBar.r + lastBar.g + lastBar.b < 3 * 40 && near(lastDesktop.r, rgb[0]) && near(lastDesktop.g, rgb[1]) &&
            near(lastDesktop.b, rgb[2])) {
          ++withTopBar;
        }
      });
  EXPECT_GT(pictures, 0) << linesSoFar(*host);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(withTopBar, 1) << "the last picture's top band " << lastBar.r << "," << lastBar.g << "," << lastBar.b
                           << ", its middle " << lastDesktop.r << "," << lastDesktop.g << "," << lastDesktop.b;

  // The shell runs without the AppIndicator extension: the start says how to turn it on, and says
  // nothing of an X tray, which GNOME never has (Xwayland's, without one, is not where the icon goes).
  const char* hint = "rozszerzenia AppIndicator";
  EXPECT_TRUE(endtoend::linesWith(host->output(), hint) > 0 || host->waitForLine(hint)) << host->output();
  EXPECT_EQ(endtoend::linesWith(host->output(), "brak zasobnika na pulpicie"), 0u) << host->output();

  // The client's end puts the user's layout back, without a monitor left behind.
  leave(admitted);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
}

// The client's panel turns while it streams. The virtual monitor turns in place, primary all along (made
// anew, it left the stand-in the only monitor for a second and more). mutter lays its monitors out anew
// for the new size, in a fall-back layout of its own that lights the stand-in (no D-Bus client can stop
// that: the new mode exists only once mutter made it); the host puts its own back within the same step.
// Sampled every 50 ms and after each change mutter announces: from the step's end on, the stand-in is off
// and the virtual monitor alone and primary at scale 2. How long mutter's own layout showed is a figure.
TEST_F(TavloHostInGnomeShell, ARotationWhileIsolatedTurnsTheMonitorInPlaceAndLeavesTheStandInOff) {
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(admit(admitted, 1920, 1200));
  auto& client = *admitted.client;
  awaitVirtualMonitorAlone(admitted);
  const std::string standIn = original.front().connector;
  const std::string ours = layoutOf(*config).front().connector;

  testkit::MonitorLayoutSampler sampler;
  const auto turned = std::chrono::steady_clock::now();
  client.sendControl(vela::ResizeRequest{1, 1200, 1920, 200, 60});
  ASSERT_TRUE(host->waitForLine("✅ rekonfiguracja gen 2: 1200×1920")) << linesSoFar(*host);
  const auto stepEnd = std::chrono::steady_clock::now();
  client.sendKeepalive();
  ASSERT_TRUE(sampler.awaitLayout([](const auto&) { return true; }));  // what the turn left
  const auto samples = sampler.stop();
  const std::string seen = testkit::MonitorLayoutSampler::describe(samples);
  std::optional<std::chrono::steady_clock::time_point> litFrom, litUntil;
  for (const auto& sample : samples) {
    EXPECT_TRUE(sample.shows(ours) && sample.primary == ours) << seen;
    if (sample.at >= stepEnd) {
      EXPECT_FALSE(sample.shows(standIn)) << seen;
      EXPECT_EQ(sample.lit.size(), 1u) << seen;
      EXPECT_EQ(sample.scaleOf(ours), 2.0) << seen;
    }
    if (sample.shows(standIn) && !litFrom) litFrom = sample.at;
    if (!sample.shows(standIn) && litFrom && !litUntil) litUntil = sample.at;
  }
  const auto state = config->state(true);
  const MutterMonitor* monitor = state.monitor(ours);
  ASSERT_TRUE(monitor && monitor->currentMode());
  EXPECT_EQ(monitor->currentMode()->width, 1200);
  EXPECT_EQ(monitor->currentMode()->height, 1920);
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("[figures] GNOME Shell, 1920x1200 turned to 1200x1920: the stand-in lit in mutter's own layout for "
              "%lld ms (to the sample after), the host's step %lld ms\n",
              litFrom && litUntil ? ms(*litUntil - *litFrom) : 0LL, ms(stepEnd - turned));
  leave(admitted);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
}

}  // namespace
}  // namespace tavlo
