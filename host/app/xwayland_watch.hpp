#pragma once
// Waits on a thread of its own for the session's Xwayland, for a host that started before it (no X
// display in its environment, so no tray): every second it asks the session bus which process owns
// mutter's display configuration and looks for that process's Xwayland child, else for the display the
// session exported to the user manager (mutter's Xwayland on demand, started by the tray's connection).
// Once found it tells `found` (on its thread) and ends. Going away ends it too, waiting at most for one bus call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/gnome/xwayland_display.hpp"

namespace tavlo {

class BusConnection;

class XwaylandWatch {
 public:
  static constexpr std::chrono::milliseconds lookEvery{1000};

  XwaylandWatch(std::shared_ptr<BusConnection> bus, std::function<void(const XwaylandDisplay&)> found);
  ~XwaylandWatch();
  XwaylandWatch(const XwaylandWatch&) = delete;
  XwaylandWatch& operator=(const XwaylandWatch&) = delete;

 private:
  void watch();
  bool stopped();

  const std::shared_ptr<BusConnection> bus_;
  const std::function<void(const XwaylandDisplay&)> found_;
  std::mutex mutex_;  // stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavlo
