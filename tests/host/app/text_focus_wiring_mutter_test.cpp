// The text focus seams on a Wayland desktop (a private headless mutter with its accessibility bus): a
// GTK application's focused entry is reported as a text field, without the frame AT-SPI gives for it,
// which is relative to the application's own window.
#include "host/app/text_focus_wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

using FocusInfo = TextFocusWatcher::FocusInfo;

TEST(TextFocusOnWayland, AWaylandApplicationsFocusedEntryIsReportedWithoutItsWindowRelativeFrame) {
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
  mutter.applyToThisProcess();
  // The accessibility bus is the one the session bus starts; no X server is involved.
  ::unsetenv("DISPLAY");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ThreadScheduler scheduler;
  HostControllerSeams seams;
  wireTextFocus(seams, scheduler, std::nullopt, true);
  ASSERT_TRUE(seams.startTextFocusWatching);
  Channel<FocusInfo> reports;
  seams.setTextFocusHandler([&](const FocusInfo& info) { reports.send(info); });
  seams.startTextFocusWatching();

  // A headless mutter's seat has a keyboard (which gives windows the focus, and so the active state
  // AT-SPI reports) only once a remote-desktop session has pressed a key.
  std::string error;
  auto bus = BusConnection::openSession(&error);
  ASSERT_TRUE(bus) << error;
  auto session = MutterRemoteSession::create(bus, &error);
  ASSERT_TRUE(session) << error;
  ASSERT_TRUE(session->start(std::chrono::seconds(5), &error)) << error;
  session->keyboardKeycode(42, true);
  session->keyboardKeycode(42, false);
  session->flush();

  testkit::ChildProcess window;
  ASSERT_TRUE(mutter.startClient(window,
                                 {"/usr/bin/python3", std::string(TAVLO_SOURCE_DIR) + "/tests/platform/focus/focus_test_window.py",
                                  "--focus", "entry"},
                                 "window.log"));
  ASSERT_TRUE(window.waitForLog("focused", std::chrono::seconds(20))) << window.log() << mutter.logs();
  const Clock& clock = SteadyClock::shared();
  const uint64_t deadline = clock.nowUs() + 20'000'000;
  std::optional<FocusInfo> text;
  while (auto report = reports.receiveUntil(clock, deadline)) {
    if (report->isText) {
      text = report;
      break;
    }
  }
  ASSERT_TRUE(text) << "no text focus reported\n" << window.log();
  EXPECT_FALSE(text->isSecure);
  EXPECT_FALSE(text->frame) << "a frame of " << text->frame->x << "," << text->frame->y << " " << text->frame->width
                            << "x" << text->frame->height << " (the window says " << window.log() << ")";
  ASSERT_TRUE(seams.lastTextFocus);
  EXPECT_EQ(seams.lastTextFocus(), text);
  seams.stopTextFocusPolling();
}

}  // namespace
}  // namespace tavlo
