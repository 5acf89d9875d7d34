#include "platform/gnome/held_monitor_layout.hpp"

#include <cmath>

namespace tavlo {

std::vector<MonitorChange> changesToHold(const MutterDisplayState& state, const HeldMonitorLayout& held) {
  std::vector<MonitorChange> changes;
  bool ownShown = false;
  for (const auto& [connector, scale] : held.scales) {
    if (state.logicalMonitorOf(connector)) ownShown = true;
  }
  if (!ownShown) return changes;
  for (const auto& logical : state.logicalMonitors) {
    for (const auto& connector : logical.connectors) {
      if (held.off.count(connector)) {
        changes.push_back({MonitorChange::Kind::disable, connector, 0, 0, 1});
        continue;
      }
      auto scale = held.scales.find(connector);
      if (scale != held.scales.end() && scale->second > 0 && std::fabs(logical.scale - scale->second) >= 0.01) {
        changes.push_back({MonitorChange::Kind::scale, connector, 0, 0, scale->second});
      }
      if (connector == held.primary && !logical.primary) {
        changes.push_back({MonitorChange::Kind::origin, connector, 0, 0, 1});
      }
    }
  }
  return changes;
}

}  // namespace tavlo
