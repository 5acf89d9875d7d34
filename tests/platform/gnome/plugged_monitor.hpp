#pragma once
// A monitor plugged into a private headless mutter while a test runs: another program's virtual
// monitor (its own bus connection, screen-cast stream and consumer), which mutter lays out as it does a
// physical monitor plugged in. Unplugged by unplug() or at the end of its scope.
#include <memory>
#include <optional>
#include <string>

#include "platform/gnome/mutter_display_system.hpp"

namespace tavlo::testkit {

class PluggedMonitor {
 public:
  // Plugs a monitor of that size in (into the session bus of this process); `error` says why not.
  static std::unique_ptr<PluggedMonitor> plug(int32_t width, int32_t height, std::string* error);
  ~PluggedMonitor() { unplug(); }

  // mutter's connector for it.
  const std::string& connector() const { return connector_; }
  void unplug();

 private:
  PluggedMonitor() = default;

  std::shared_ptr<MutterDisplaySystem> system_;
  std::optional<DisplayId> display_;
  std::string connector_;
};

}  // namespace tavlo::testkit
