#include "host/app/ui/window_system_loss_hook.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace tavlo::ui {
namespace {

// One hook at a time; the message handler is process-wide.
std::function<void()>* armedHook = nullptr;
QtMessageHandler previousHandler = nullptr;
// The loss is handled once: the wayland platform's event thread and the Qt thread can both find the
// connection broken and warn.
std::atomic<bool> lossStarted{false};
std::atomic<bool> lossPosted{false};

void runLossOnce() {
  if (!lossStarted.exchange(true) && armedHook) (*armedHook)();
}

// A thread other than the Qt thread warned: Qt would end the process as soon as the warning returns, so
// it never returns. The quit runs on the Qt thread, where everything it touches lives. A Qt thread that
// does not get to it (it waits for this very thread) leaves it to this one after handOverLimit.
[[noreturn]] void handOverToTheQtThread() {
  constexpr auto handOverLimit = std::chrono::seconds(5);
  QCoreApplication* app = QCoreApplication::instance();
  if (app && !lossPosted.exchange(true)) QMetaObject::invokeMethod(app, [] { runLossOnce(); }, Qt::QueuedConnection);
  std::this_thread::sleep_for(handOverLimit);
  runLossOnce();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the quit under way ends the process
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (previousHandler) previousHandler(type, context, message);
  // Each platform warns, then exits (the wayland one at once, with _exit(1)): the hook runs first and does
  // not return.
  const bool broke = message.startsWith(QLatin1String("The X11 connection broke")) ||
                     message.startsWith(QLatin1String("The Wayland connection"));
  if (!armedHook || (type != QtWarningMsg && type != QtFatalMsg) || !broke) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread()) handOverToTheQtThread();
  // On the Qt thread, a warning from within the quit itself leaves the quit to go on.
  runLossOnce();
}

}  // namespace

WindowSystemLossHook::WindowSystemLossHook(std::function<void()> onLoss) {
  armedHook = new std::function<void()>(std::move(onLoss));
  lossStarted = false;
  lossPosted = false;
  previousHandler = qInstallMessageHandler(handleMessage);
}

WindowSystemLossHook::~WindowSystemLossHook() {
  qInstallMessageHandler(previousHandler);
  previousHandler = nullptr;
  delete std::exchange(armedHook, nullptr);
}

}  // namespace tavlo::ui
