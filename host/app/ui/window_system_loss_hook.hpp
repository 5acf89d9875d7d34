#pragma once
// Qt ends the process itself when the connection to its display breaks: with exit(1) right after it warns
// "The X11 connection broke" (the X server went away, the user logged out), with _exit(1) right after
// "The Wayland connection broke" (the compositor went: on GNOME, the shell). While this hook lives, the
// first such warning runs `onLoss` first, on the Qt thread and with the whole program still in place;
// `onLoss` does not return. The wayland platform's event thread warns too, often beside the Qt thread: a
// warning off the Qt thread hands the loss to the Qt thread and never returns, and the loss runs once.
#include <functional>

namespace tavlo::ui {

class WindowSystemLossHook {
 public:
  explicit WindowSystemLossHook(std::function<void()> onLoss);
  ~WindowSystemLossHook();
  WindowSystemLossHook(const WindowSystemLossHook&) = delete;
  WindowSystemLossHook& operator=(const WindowSystemLossHook&) = delete;
};

}  // namespace tavlo::ui
