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

// What the session exported for its X clients: the user manager's environment, where gnome-session puts
// what mutter hands it (also when Xwayland starts only on an X client's connection).
std::optional<XwaylandDisplay> sessionExported(BusConnection& bus) {
  auto reply = bus.call({"org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Properties",
                         "Get"},
                        [](BusWriter& w) { w.text("org.freedesktop.systemd1.Manager").text("Environment"); }, nullptr,
                        askLimitMs);
  if (!reply || reply->empty()) return std::nullopt;
  std::vector<std::string> environment;
  for (const auto& item : reply->front().items) environment.push_back(item.asText());
  return xwaylandDisplayInEnvironment(environment);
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
    // Only while mutter runs: the user manager's environment may still name an earlier session's display.
    const std::optional<pid_t> compositor = compositorProcess(*bus_);
    if (!compositor) continue;
    std::optional<XwaylandDisplay> display = xwaylandOfCompositor(*compositor);
    if (!display) display = sessionExported(*bus_);
    if (display) {
      found_(*display);
      return;
    }
  } while (!stopped());
}

}  // namespace tavlo
