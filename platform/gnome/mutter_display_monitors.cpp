// The monitors half of MutterDisplaySystem: which monitor of mutter's layout an id names, the online
// and main displays, and where a switched-off monitor is connected now (mutter_monitor_identity.hpp).
#include "platform/gnome/mutter_display_system.hpp"

namespace tavlo {

DisplayId MutterDisplaySystem::idOf(const MutterDisplayState& state, const std::string& connector) const {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, display] : virtual_) {
      if (display.connector == connector) return id;
    }
  }
  const MutterMonitor* monitor = state.monitor(connector);
  return monitor ? monitorId(*monitor) : 0;
}

std::string MutterDisplaySystem::connectorOf(const MutterDisplayState& state, DisplayId id) const {
  if (id & kVirtualDisplayIdBase) {
    std::lock_guard lock(mutex_);
    auto it = virtual_.find(id);
    return it == virtual_.end() ? std::string() : it->second.connector;
  }
  for (const auto& monitor : state.monitors) {
    if (monitorId(monitor) == id) return monitor.connector;
  }
  return {};
}

DisplayId MutterDisplaySystem::mainDisplay() {
  const MutterDisplayState state = config_.state();
  for (const auto& logical : state.logicalMonitors) {
    if (logical.primary) return idOf(state, logical.connectors.front());
  }
  return 0;
}

std::vector<DisplayId> MutterDisplaySystem::onlineDisplays() {
  const MutterDisplayState state = config_.state();
  std::vector<DisplayId> online;
  for (const auto& logical : state.logicalMonitors) {
    for (const auto& connector : logical.connectors) {
      const DisplayId id = idOf(state, connector);
      if (!id) continue;
      online.push_back(id);
      const MutterMonitor* monitor = state.monitor(connector);
      if (monitor && !(id & kVirtualDisplayIdBase)) {
        // Remembered for the day it is switched on again and may be on another connector by then.
        std::lock_guard lock(mutex_);
        seen_.try_emplace(id, MonitorIdentity::of(*monitor));
      }
    }
  }
  return online;
}

bool MutterDisplaySystem::switchesOff(DisplayId id) {
  if (id & kVirtualDisplayIdBase) return false;
  const MutterDisplayState state = config_.state();
  for (const auto& monitor : state.monitors) {
    if (monitorId(monitor) == id) return !isScreenCastMonitor(monitor);
  }
  return true;
}

std::optional<DisplayId> MutterDisplaySystem::connectedAs(DisplayId id) {
  if (id & kVirtualDisplayIdBase) {
    std::lock_guard lock(mutex_);
    return virtual_.count(id) ? std::optional<DisplayId>(id) : std::nullopt;
  }
  const MutterDisplayState state = config_.state();
  std::optional<MonitorIdentity> identity;
  {
    std::lock_guard lock(mutex_);
    if (auto it = seen_.find(id); it != seen_.end()) identity = it->second;
  }
  std::optional<DisplayId> elsewhere;
  for (const auto& monitor : state.monitors) {
    const DisplayId now = monitorId(monitor);
    if (now == id) return id;
    if (identity && !elsewhere && MonitorIdentity::of(monitor) == *identity) elsewhere = now;
  }
  return elsewhere;
}

}  // namespace tavlo
