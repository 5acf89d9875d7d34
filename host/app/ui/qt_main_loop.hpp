#pragma once
// Runs the controller's main executor inside the Qt event loop: every post wakes the loop, which then
// runs the queued jobs on the GUI thread, so the controller and the views share one thread and the
// views can read the controller's state directly. A turn of jobs that holds the thread long (its own
// time, not counting its waits for a CPU) is reported: the window system's events waited behind it.
#include <chrono>
#include <functional>

#include "platform/runtime/main_executor.hpp"

namespace tavlo::ui {

class QtMainLoop {
 public:
  // Needs the QApplication to exist; hooks itself into `main` at once.
  explicit QtMainLoop(MainExecutor& main);
  // Unhooks: posts after this no longer touch the event loop.
  ~QtMainLoop();
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  // Runs the event loop until the executor is told to quit; returns the quit status.
  int run();

  // A turn of jobs holds the GUI thread this long at most before it is reported.
  static constexpr std::chrono::milliseconds longTurn{50};
  // Called on the GUI thread after each turn whose own time passed longTurn. Set on the GUI thread.
  void onLongTurn(std::function<void(std::chrono::microseconds)> report);

 private:
  struct Shared;
  MainExecutor& main_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlo::ui
