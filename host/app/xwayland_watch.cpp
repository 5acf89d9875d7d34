#include "host/app/xwayland_watch.hpp"

#include <optional>

#include "platform/gnome/bus_connection.hpp"

namespace tavlo {
namespace {

constexpr int askLimitMs = 1000;

// The process that owns mutter's display configuration on the session bus, while one does.
std::optional<pid_t> compositorProcess(BusConnection& bus) {
  auto reply = bus.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID"},
                        [](BusWriter& w) { w.text("org.gnome.Mutter.DisplayConfig"); }, nullptr, askLimitMs);
  if (!reply || reply->empty() || reply->front().asInt() <= 0) return std::nullopt;
  return static_cast<pid_t>(reply->front().asInt());
}

}  // namespace

XwaylandWatch::XwaylandWatch(std::shared_ptr<BusConnection> bus, std::function<void(const XwaylandDisplay&)> found)
    : bus_(std::move(bus)), found_(std::move(found)) {
  thread_ = std::thread([this] { watch(); });
}

XwaylandWatch::~XwaylandWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool XwaylandWatch::stopped() {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, lookEvery, [this] { return stop_; });
}

void XwaylandWatch::watch() {
  do {
    const std::optional<pid_t> compositor = compositorProcess(*bus_);
    if (!compositor) continue;
    if (auto display = xwaylandOfCompositor(*compositor)) {
      found_(*display);
      return;
    }
  } while (!stopped());
}

}  // namespace tavlo
