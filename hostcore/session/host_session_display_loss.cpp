// The display taken away under the session: the window system stopped the capture on its own (GNOME's
// lock screen or idle shield, the user's "Stop", the compositor gone), or refused the hello's display
// while the desktop takes no remote session.
#include <string>

#include "hostcore/engines/capture_engine.hpp"
#include "hostcore/session/display_gate_lease.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"

namespace vela {

void HostSession::captureStoppedUnder(const std::string& why) {
  // Called on the platform's capture thread: the session's own thread takes it from here.
  runTask("vela.display.lost", [why](HostSession& session) { session.confirmDisplayLoss(why); });
}

void HostSession::confirmDisplayLoss(const std::string& why) {
  std::optional<uint32_t> displayID;
  {
    // A display change of the session's own (re-mode, re-creation, resume) releases the old display
    // before its capture restarts: it ends under the gate, and a capture restarted since is not lost.
    auto lease = takeDisplayGate("displayLost");
    if (!lease) return;
    std::shared_ptr<CaptureEngine> capture;
    {
      Locked locked(*this);
      if (locked->identity.disconnected || locked->path.transportCancelled) return;
      capture = locked->engines.capture;
      if (auto& provided = locked->engines.providedDisplay) displayID = provided->displayID;
    }
    if (!capture || !capture->stoppedByPlatform() || !displayID) return;
  }
  log("🖥❌ ekran sesji zniknął spod przechwytywania (" + why + ")");
  auto cb = callbacks();
  if (cb->onDisplayLost) {
    cb->onDisplayLost(*displayID, why);
  } else {
    endOnLostDisplay();
  }
}

void HostSession::refuseWhileShielded() {
  log("🔒 pulpit nie przyjmuje teraz sesji zdalnej (blokada ekranu) — klient dostaje odmowę, stan blokady i BYE");
  bool lockStateSent = false;
  {
    Locked locked(*this);
    lockStateSent = locked->identity.lockStateSent;
  }
  closeAfterRefusal("ekran zablokowany");
  sendRefusingHostHello();
  // No unlock to offer: the desktop takes no remote input on its lock screen.
  if (!lockStateSent) sendLockState(true, false);
  sendBye();
}

}  // namespace vela
