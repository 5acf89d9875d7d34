#include "tests/platform/gnome/plugged_monitor.hpp"

#include <set>
#include <utility>

namespace tavlo::testkit {

std::unique_ptr<PluggedMonitor> PluggedMonitor::plug(int32_t width, int32_t height, std::string* error) {
  auto bus = BusConnection::openSession(error);
  if (!bus) return nullptr;
  std::unique_ptr<PluggedMonitor> plugged(new PluggedMonitor);
  plugged->system_ = MutterDisplaySystem::open({bus, std::make_shared<ScreenCastFrames>(), {}, {}}, error);
  if (!plugged->system_) return nullptr;
  MutterDisplayConfig config(bus);
  std::set<std::string> before;
  for (const auto& monitor : config.state(true).monitors) before.insert(monitor.connector);
  plugged->display_ = plugged->system_->createVirtualDisplay({"plugged"});
  if (!plugged->display_ || !plugged->system_->applySettings(*plugged->display_, {false, width, height})) {
    if (error) *error = "mutter did not show the plugged monitor";
    return nullptr;
  }
  for (const auto& monitor : config.state(true).monitors) {
    if (!before.count(monitor.connector)) plugged->connector_ = monitor.connector;
  }
  return plugged;
}

void PluggedMonitor::unplug() {
  if (system_ && display_) system_->releaseVirtualDisplay(*std::exchange(display_, std::nullopt));
}

}  // namespace tavlo::testkit
