#pragma once
// The tray application's process-wide part: the Qt application object, the event loop that drives the
// main executor, and the tray application once the controller exists. Made before the controller, so
// that the controller's first posts already wake the event loop.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/app/ui/tray_app.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/system_log.hpp"

class QApplication;

namespace tavlo::ui {

class QtMainLoop;
}  // namespace tavlo::ui
namespace tavlo {
class TrayHostWatch;
}
namespace tavlo::ui {

class TrayRuntime {
 public:
  // Chooses the Qt platform (qt_platform_choice.hpp) before any Qt application exists and hands it to Qt;
  // why there is none, when no platform can start here (Qt itself would abort). `chosen` gets its name.
  static std::optional<std::string> platformMissing(std::string* chosen = nullptr);
  // Keeps Qt's event loop off GLib's default main context, which the accessibility thread runs
  // (atspi_focus_source.hpp: libatspi puts its connections to the applications there). Run by Qt's
  // loop too, their replies ran libatspi on two threads at once and corrupted the heap. At the start of
  // a program, before any thread runs (it sets the environment Qt reads as its application is made).
  static void keepQtOffGlib();

  explicit TrayRuntime(MainExecutor& main);
  ~TrayRuntime();
  TrayRuntime(const TrayRuntime&) = delete;
  TrayRuntime& operator=(const TrayRuntime&) = delete;

  // Builds the tray application over `controller`. The quit hook ends the event loop after it ran.
  void startApp(HostController& controller, TrayHooks hooks);
  TrayApp* app() const { return app_.get(); }
  // Follows the tray host of `display` (its panel's notification area) from now on: the icons are offered
  // to each tray host that appears, also one that starts after the host or restarts. The log hears
  // whether there is one at start and each time one appears or goes; on GNOME, also whether its shell
  // shows status icons at all (only with the AppIndicator extension).
  void watchTrayHost(const std::string& display, LogSink log);
  // Runs the event loop until the executor quits; returns its status.
  int run();
  // From now on a turn of the main executor's jobs that held the Qt thread past QtMainLoop::longTurn
  // (its own time: the waits for a CPU of a loaded machine are not counted) is logged, a few a minute
  // at most: the icon, its menu and the panels did not answer meanwhile.
  void reportLongTurns(LogSink log);
  // Whether the X server Qt is connected to answers a round trip within its limit (true on any other
  // window system). Qt takes its windows and its connection down with round trips, and its event thread
  // waits on that server: a runtime whose server does not answer is left to the process's end.
  bool windowSystemAnswers() const;

 private:
  MainExecutor& main_;
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QtMainLoop> loop_;
  std::unique_ptr<TrayApp> app_;
  // Read and written on the main executor only.
  std::optional<bool> trayHostPresent_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<TrayHostWatch> trayHostWatch_;
  std::thread notifierCheck_;  // asks the session bus once, off the main thread
};

}  // namespace tavlo::ui
