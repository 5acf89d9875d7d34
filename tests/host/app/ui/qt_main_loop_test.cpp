// The main executor inside the Qt event loop: a turn of jobs that holds the GUI thread past the bound is
// reported with the time it held it; turns of quick jobs are not.
#include "host/app/ui/qt_main_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/host/app/ui/qt_test_app.hpp"

namespace tavlo::ui {
namespace {

using namespace std::chrono_literals;

TEST(QtMainLoop, ReportsATurnOfJobsThatHeldTheGuiThreadPastTheBound) {
  qtTestApp();
  MainExecutor main;
  QtMainLoop loop(main);
  std::vector<std::chrono::microseconds> reports;
  loop.onLongTurn([&](std::chrono::microseconds held) { reports.push_back(held); });
  // Many quick jobs: turns of their own, none of them long.
  for (int i = 0; i < 1'000; ++i) main.post([] {});
  // A job that waits for something of its own (a join, a reply) as long as this.
  constexpr auto wait = QtMainLoop::longTurn + 30ms;
  main.post([&] { std::this_thread::sleep_for(wait); });
  main.post([&] { main.quit(0); });
  EXPECT_EQ(loop.run(), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GE(reports.front(), wait);
}

}  // namespace
}  // namespace tavlo::ui
