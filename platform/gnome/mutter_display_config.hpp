#pragma once
// Mutter's org.gnome.Mutter.DisplayConfig as the display system uses it: the current layout, read
// again only after mutter said it changed (MonitorsChanged) or after our own changes, so that the
// per-frame questions of isolation cost no round trip; and complete layouts applied for this login
// session only (the "temporary" method: mutter's saved configuration is never touched).
//
// Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/monitors_config_plan.hpp"
#include "platform/gnome/mutter_display_state.hpp"

namespace tavlo {

class MutterDisplayConfig {
 public:
  explicit MutterDisplayConfig(std::shared_ptr<BusConnection> bus);
  ~MutterDisplayConfig();
  MutterDisplayConfig(const MutterDisplayConfig&) = delete;
  MutterDisplayConfig& operator=(const MutterDisplayConfig&) = delete;

  // The layout as last read; read now when it may have changed since. `fresh` reads it in any case.
  // An empty state (and `error`) when mutter does not answer.
  MutterDisplayState state(bool fresh = false, std::string* error = nullptr);
  // Mutter applies a layout of the host's monitors well within this, busy cores included; a call it
  // has not answered by then is one it does not answer (a stalled or vanishing shell). A client's hello
  // that makes its monitor the main one waits for the call: the bus's own 5 s, taken twice, outlasted
  // what a client waits for its answer.
  static constexpr int kApplyTimeoutMs = 3000;

  // Applies a complete layout for this login session; false with mutter's answer in `error`.
  bool apply(uint32_t serial, const MonitorsConfigPlan& plan, std::string* error = nullptr);
  // Whether a call's `error` says mutter gave no answer (the call timed out), rather than refused it.
  static bool unanswered(const std::string& error);

  // How many times mutter said its layout changed; and a wait until it says so after `seen` of them,
  // or `limit` passed. Who waits for mutter to show a change reads the layout as soon as it is there.
  uint64_t changeCount() const;
  void awaitChange(uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  const std::shared_ptr<BusConnection> bus_;
  uint64_t subscription_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  mutable std::condition_variable changed_;
  uint64_t changes_ = 0;
  MutterDisplayState cached_;
  uint64_t changeStamp_ = 1;  // counts the changes signalled or made
  uint64_t cachedStamp_ = 0;  // the count when the read behind cached_ began
  uint64_t readsBegun_ = 0;  // reads of the state, numbered as they begin
  uint64_t readStored_ = 0;  // the read whose state is cached_
};

}  // namespace tavlo
