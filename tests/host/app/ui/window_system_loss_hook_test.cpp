// The wayland platform's event thread and the Qt thread can both find the compositor gone and warn at
// once; Qt ends the process as each warning returns. The quit runs once, on the Qt thread, and a thread
// that warned elsewhere never returns to Qt's exit.
#include "host/app/ui/window_system_loss_hook.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/host/app/ui/qt_test_app.hpp"

namespace tavlo::ui {
namespace {

TEST(WindowSystemLossHook, WarningsFromOtherThreadsRunTheQuitOnceOnTheQtThreadAndNeverReturn) {
  QApplication& app = qtTestApp();
  std::atomic<int> runs{0};
  std::atomic<bool> onQtThread{false};
  std::atomic<int> returned{0};
  WindowSystemLossHook hook([&] {
    onQtThread = QThread::currentThread() == app.thread();
    runs.fetch_add(1);
  });
  for (int i = 0; i < 2; ++i) {
    std::thread([&returned] {
      qWarning("The Wayland connection broke. Did the Wayland compositor die?");
      returned.fetch_add(1);  // Qt would _exit(1) here
    }).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (runs.load() == 0 && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
  for (int i = 0; i < 20; ++i) {  // any further hand-over would be queued by now
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(onQtThread.load());
  EXPECT_EQ(returned.load(), 0);
}

}  // namespace
}  // namespace tavlo::ui
