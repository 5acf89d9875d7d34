#pragma once
// Keeping a GNOME session awake for a client that only watches, in GNOME's own terms. GNOME Shell's idle
// shield (and after it the lock, and gnome-settings-daemon's blanking) follow gnome-session's idle
// presence, which logind's idle inhibitor does not hold back: gnome-session's own inhibitor with the idle
// flag does. Waking is mutter's: its monitors' power-save mode set back to on (what blanking switched
// off); a lock or the shield is not lifted, which would unlock the screen.
//
// The inhibitor is held from hold(true) to hold(false), and goes with the bus connection when the host
// ends without letting it go (gnome-session drops a vanished caller's inhibitors). The calls run on a
// queue of their own, in order: nothing here waits on the bus on the caller's thread. A refusal is
// logged. Thread-safe.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gnome/bus_connection.hpp"
#include "platform/runtime/serial_executor.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

namespace gnome {
inline constexpr const char* kSessionManagerName = "org.gnome.SessionManager";
inline constexpr const char* kSessionManagerPath = "/org/gnome/SessionManager";
// gnome-session's inhibitor flags: 8 holds the session from going idle.
inline constexpr uint32_t kInhibitIdle = 8;
}  // namespace gnome

class GnomeSessionAwake {
 public:
  GnomeSessionAwake(std::shared_ptr<BusConnection> bus, LogSink log);
  ~GnomeSessionAwake();  // lets the inhibitor go (waits for the queue)
  GnomeSessionAwake(const GnomeSessionAwake&) = delete;
  GnomeSessionAwake& operator=(const GnomeSessionAwake&) = delete;

  // Takes or lets go gnome-session's idle inhibitor.
  void hold(bool awake);
  // Switches mutter's monitors on (power-save mode "on").
  void wake();
  // Waits until the calls asked for before have been answered (tests).
  void settle();

 private:
  void holdOnQueue(bool awake);

  const std::shared_ptr<BusConnection> bus_;
  const LogSink log_;
  std::optional<uint32_t> cookie_;  // on the queue only
  SerialExecutor queue_;            // last: stops before the fields its jobs use go
};

}  // namespace tavlo
