#pragma once
// Why mutter ended the remote sessions behind the host's virtual displays, as mutter itself shows it.
// GNOME takes them away in three ways (mutter 43, gnome-shell 43):
// - the lock screen and the idle shield inhibit remote access: mutter closes every remote-desktop and
//   screen-cast session and refuses new ones until they are lifted;
// - the top bar's screen-sharing indicator stops them when the user presses "Stop": mutter closes the
//   session and takes new ones;
// - the compositor leaves the bus (a crash, the shell restarted): the sessions go with it.
// A session mutter closed on its own is told apart by asking mutter for a new session at once, on a
// connection of the probe's own: refused as inhibited, it was the shield; taken, it was the user (the
// probe's session is stopped before it starts, so no indicator shows it and nothing of it is left).
// Mutter's owner of its RemoteDesktop name is followed: when it goes, every watched display was taken
// with it.
//
// Thread-safe. Closings are classified on a queue of their own, never on the bus's dispatch thread.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/display/display_system.hpp"
#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/runtime/serial_executor.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

// What mutter answers a new remote-desktop session now.
enum class MutterWelcome {
  accepts,
  inhibited,  // its lock screen or idle shield
  absent,     // nobody owns its RemoteDesktop name
};

// Asks mutter for a session on a bus connection of its own. `why` gets mutter's answer when it is not a
// session.
MutterWelcome askMutterForSession(std::string* why = nullptr);
// The same on `bus`. GNOME Shell inhibits mutter's screen cast and remote desktop together, so the
// question is a screen-cast session, stopped at once: mutter lets only a screen cast's own session be
// stopped before it started (a remote desktop's would stay until the connection goes, and mutter's
// journal then says a client with active sessions vanished).
MutterWelcome askMutterForSession(BusConnection& bus, std::string* why = nullptr);

class MutterSessionEnds : public std::enable_shared_from_this<MutterSessionEnds> {
 public:
  using Probe = std::function<MutterWelcome()>;

  // Made by std::make_shared (its callbacks hold it weakly). `probe` is askMutterForSession unless a
  // test gives another.
  MutterSessionEnds(std::shared_ptr<BusConnection> bus, LogSink log, Probe probe = {});
  ~MutterSessionEnds();
  MutterSessionEnds(const MutterSessionEnds&) = delete;
  MutterSessionEnds& operator=(const MutterSessionEnds&) = delete;

  // Starts following mutter's owner; once, right after construction.
  void start();
  // Watches the session behind display `id` from now on; forget() when the host releases the display.
  void watch(DisplayId id, MutterRemoteSession& session);
  void forget(DisplayId id);
  // The verdict on `id`, waiting up to `wait` for one; unexplained when none came. A closing mutter
  // announced within `wait` is waited for until mutter has answered why (up to askBound more): a shell
  // slow to answer under load still gets its reason heard. A verdict stays until forget().
  DisplayLoss lossOf(DisplayId id, std::chrono::milliseconds wait);
  // The longest the question after a closing takes: a connection of its own and one call.
  static constexpr std::chrono::milliseconds askBound{BusConnection::kCallTimeoutMs + 3000};
  // Whether mutter refuses new remote sessions now (asks it).
  bool refusesSessions();
  // Gets each verdict as it is reached (on the classifying queue, or on the bus's thread when mutter
  // leaves it), whatever the host is doing with the display then.
  void setOnLoss(DisplaySystem::LossHandler handler);

 private:
  void closedByMutter(DisplayId id);
  void ownerChanged(const std::string& owner);
  void record(DisplayId id, DisplayLoss loss);

  const std::shared_ptr<BusConnection> bus_;
  const LogSink log_;
  const Probe probe_;
  uint64_t ownerSubscription_ = 0;

  std::mutex mutex_;  // guards the fields below
  std::condition_variable decided_;
  std::set<DisplayId> watched_;
  std::map<DisplayId, DisplayLoss> losses_;
  std::set<DisplayId> asking_;  // closed by mutter, its reason being asked
  std::shared_ptr<const DisplaySystem::LossHandler> onLoss_;

  SerialExecutor queue_;  // last: stops before the fields its jobs use go
};

}  // namespace tavlo
