// The layout half of MutterDisplaySystem: the caller's configurations as complete layouts, and the
// host's layout held while mutter lays its monitors out anew on its own (held_monitor_layout.hpp).
#include <cmath>

#include "platform/gnome/held_monitor_layout.hpp"
#include "platform/gnome/mutter_display_system.hpp"

namespace tavlo {

class MutterDisplaySystem::Configuration final : public DisplayConfiguration {
 public:
  explicit Configuration(MutterDisplaySystem& system) : system_(system), state_(system.config_.state()) {}
  void setOrigin(DisplayId id, int64_t x, int64_t y) override {
    const std::string connector = system_.connectorOf(state_, id);
    if (connector.empty()) return;
    changes_.push_back({MonitorChange::Kind::origin, connector, x, y, 1});
    if (x == 0 && y == 0) primary_ = id;
  }
  void setEnabled(DisplayId id, bool enabled) override {
    const std::string connector = system_.connectorOf(state_, id);
    if (connector.empty()) return;
    const MutterMonitor* monitor = state_.monitor(connector);
    if (!enabled && monitor && isScreenCastMonitor(*monitor)) {
      // Its stream would lose its view, and mutter 43 go down with the session.
      system_.log("🖥 nie wyłączam ekranu " + connector + " — to ekran strumienia mutter");
      return;
    }
    changes_.push_back({enabled ? MonitorChange::Kind::enable : MonitorChange::Kind::disable, connector, 0, 0, 1});
    switched_.emplace_back(id, enabled);
  }
  bool complete() override {
    if (changes_.empty()) return true;
    return system_.onQueue([&] {
      system_.noteHeld(switched_, primary_);
      return system_.configureOn(changes_, nullptr, false);
    });
  }

 private:
  MutterDisplaySystem& system_;
  MutterDisplayState state_;
  std::vector<MonitorChange> changes_;
  std::vector<std::pair<DisplayId, bool>> switched_;
  DisplayId primary_ = 0;
};

std::unique_ptr<DisplayConfiguration> MutterDisplaySystem::beginConfiguration() {
  return std::make_unique<Configuration>(*this);
}

bool MutterDisplaySystem::configureOn(std::vector<MonitorChange> changes, const MutterDisplayState* current,
                                      bool alsoAsFallback) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const MutterDisplayState state = attempt == 0 && current ? *current : config_.state(true);
    // No monitor at all: mutter is not on the bus (a shell between its crash and its next start). Its
    // owner's watch says so once; there is no layout to refuse.
    if (state.monitors.empty()) return false;
    std::map<std::string, RememberedPlacement> remembered;
    {
      // Each monitor on now is remembered as it is shown, for the day it is switched on again.
      std::lock_guard lock(mutex_);
      for (const auto& logical : state.logicalMonitors) {
        for (const auto& connector : logical.connectors) {
          const MutterMonitor* monitor = state.monitor(connector);
          const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
          if (mode) remembered_[connector] = {mode->id, logical.scale, logical.transform, logical.x, logical.y};
        }
      }
      remembered = remembered_;
    }
    // A virtual monitor of ours that mutter no longer shows went with its compositor (a crashed or
    // restarted shell): it is no part of a layout any more, and its session ends on its own.
    std::erase_if(changes, [&](const MonitorChange& change) {
      return !state.monitor(change.connector) && isVirtualConnector(change.connector);
    });
    if (changes.empty()) return false;
    std::string error;
    auto plan = planMonitorsConfig(state, changes, remembered, &error);
    if (!plan) {
      log("🖥 układ ekranów odrzucony: " + error);
      return false;
    }
    // A layout mutter already shows is not applied again: it would cost mutter memory for nothing.
    if (planShownAlready(state, *plan)) return true;
    if (config_.apply(state.serial, *plan, &error)) {
      if (alsoAsFallback) becomeMuttersFallback(*plan);
      return true;
    }
    // A mutter that does not answer is not asked again: the caller (a client's hello among them) would
    // wait as long once more.
    if (MutterDisplayConfig::unanswered(error)) {
      log("🖥 mutter nie odpowiada — układ ekranów bez zmian (" + error + ")");
      return false;
    }
    // A layout read before someone else's change carries an old serial: read again and retry once.
    if (attempt == 1) log("🖥 mutter odrzucił układ ekranów: " + error);
  }
  return false;
}

void MutterDisplaySystem::becomeMuttersFallback(const MonitorsConfigPlan& plan) {
  // Mutter lays its monitors out anew a moment after a virtual monitor's new mode (an idle rebuild of
  // its virtual monitors), and then takes the layout it had before its current one when that still
  // fits. Once, that was its own (the physical monitors on): applied twice, the host's layout is the
  // one before, and mutter keeps it. Otherwise the monitors it switched on go again when the host's
  // layout comes back, after GNOME Shell drew them, and the shell lays out a background for a monitor
  // that is not there (criticals in the user's journal).
  const MutterDisplayState now = config_.state(true);
  std::string error;
  if (!now.monitors.empty() && !config_.apply(now.serial, plan, &error)) {
    log(MutterDisplayConfig::unanswered(error) ? "🖥 mutter nie odpowiada — układ ekranów nie powtórzony (" + error + ")"
                                               : "🖥 mutter nie przyjął układu ekranów po raz drugi: " + error);
  }
}

void MutterDisplaySystem::noteHeld(const std::vector<std::pair<DisplayId, bool>>& switched, DisplayId primary) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, enabled] : switched) {
    if (enabled) {
      heldOff_.erase(id);
    } else {
      heldOff_.insert(id);
    }
  }
  if (primary) heldPrimary_ = primary;
}

HeldMonitorLayout MutterDisplaySystem::heldLayout(const MutterDisplayState& state) const {
  std::set<DisplayId> off;
  DisplayId primary = 0;
  HeldMonitorLayout held;
  {
    std::lock_guard lock(mutex_);
    off = heldOff_;
    primary = heldPrimary_;
    for (const auto& [id, display] : virtual_) {
      if (!display.connector.empty() && display.scale > 0) held.scales[display.connector] = display.scale;
    }
  }
  for (DisplayId id : off) {
    if (std::string connector = connectorOf(state, id); !connector.empty()) held.off.insert(connector);
  }
  if (primary) held.primary = connectorOf(state, primary);
  return held;
}

bool MutterDisplaySystem::isVirtualConnector(const std::string& connector) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, display] : virtual_) {
    if (display.connector == connector) return true;
  }
  return false;
}

bool MutterDisplaySystem::putHeldLayoutBack(const MutterDisplayState& state, bool alsoAsFallback) {
  const auto changes = changesToHold(state, heldLayout(state));
  if (changes.empty()) return true;
  return configureOn(changes, &state, alsoAsFallback);
}

void MutterDisplaySystem::layoutChanged() {
  {
    std::lock_guard lock(mutex_);
    if (holdPosted_) return;
    holdPosted_ = true;
  }
  queue_.post([this] {
    {
      std::lock_guard lock(mutex_);
      holdPosted_ = false;
    }
    // mutter's own layout (a monitor plugged in or out, a virtual monitor it re-made): the host's goes
    // back in the same turn, before the physical monitors show anything for long.
    const MutterDisplayState state = config_.state(true);
    refreshVirtualConnectors(state);
    const auto changes = changesToHold(state, heldLayout(state));
    if (changes.empty()) return;
    log("🖥 mutter ułożył ekrany po swojemu — przywracam układ sesji");
    configureOn(changes, &state, true);
  });
}

}  // namespace tavlo
