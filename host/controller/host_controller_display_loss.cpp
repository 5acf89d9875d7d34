// A display the window system took away under the active session: GNOME's lock screen and idle shield,
// the user's "Stop" in its top bar, the compositor gone. The session ends in order with the reason the
// client can show, the display is forgotten (a later hello makes a new one), and nothing is made again
// behind the user's back.
#include <chrono>

#include "host/controller/host_controller.hpp"

namespace tavlo {

namespace {

// How long the desktop may take to say why it took the display (its signals can trail the stream's end).
constexpr std::chrono::milliseconds lossVerdictWait{2000};

const char* lossLine(DisplayLoss loss) {
  switch (loss) {
    case DisplayLoss::shielded:
      return "🔒 pulpit zablokowany (blokada ekranu lub osłona bezczynności) — kończę sesję: stan blokady "
             "(bez odblokowania z klienta) i BYE";
    case DisplayLoss::stoppedByUser:
      return "⏹ użytkownik zatrzymał udostępnianie ekranu („Zatrzymaj”) — kończę sesję (BYE); nowy ekran "
             "dopiero na nowe HELLO klienta";
    case DisplayLoss::compositorGone:
      return "💥 kompozytor pulpitu zniknął (mutter/GNOME Shell) — kończę sesję klienta (BYE)";
    case DisplayLoss::unexplained:
      break;
  }
  return "🖥❌ system zabrał ekran sesji — kończę sesję klienta (BYE)";
}

}  // namespace

void HostController::displayLost(const std::shared_ptr<ControlledSession>& session, uint32_t displayID,
                                 const std::string& why) {
  if (!session || session != session_) return;  // ended meanwhile: its end took care of the display
  log("🖥❌ ekran klienta zniknął (" + why + ") — pytam pulpit dlaczego");
  std::shared_ptr<vela::DisplayProviding> display = deps_.sharedDisplay;
  if (!display) {
    endForLostDisplay(session, DisplayLoss::unexplained);
    return;
  }
  // The desktop's answer may take a moment: it is display work, and a hello meanwhile waits for it.
  std::weak_ptr<HostController> weak = weak_from_this();
  std::weak_ptr<ControlledSession> lost = session;
  MainExecutor* main = &deps_.main;
  displayWork([display, displayID, main, weak, lost] {
    const DisplayLoss loss = display->explainLoss(displayID, lossVerdictWait);
    onMain(*main, weak, [lost, loss](HostController& self) { self.endForLostDisplay(lost.lock(), loss); });
  });
}

void HostController::watchDisplayLosses() {
  if (!deps_.sharedDisplay) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  deps_.sharedDisplay->setOnLoss([main, weak](uint32_t displayID, DisplayLoss loss) {
    onMain(*main, weak, [displayID, loss](HostController& self) { self.desktopTookDisplay(displayID, loss); });
  });
}

void HostController::desktopTookDisplay(uint32_t displayID, DisplayLoss loss) {
  // Without an active session the display waits for nobody's stream: the next hello makes a new one.
  if (!session_) return;
  // A streaming session hears it from its capture, whose stop the session's end then follows in order;
  // one whose capture is not there to stop (a resize under way, a start right after the hello) is ended
  // from here once that had its time.
  std::weak_ptr<HostController> weak = weak_from_this();
  std::weak_ptr<ControlledSession> taken = session_;
  MainExecutor* main = &deps_.main;
  deps_.scheduler.after(captureLossGraceUs, [main, weak, taken, displayID, loss] {
    onMain(*main, weak, [taken, displayID, loss](HostController& self) {
      auto session = taken.lock();
      if (!session || session != self.session_) return;  // ended meanwhile, its capture's way or another
      self.log("🖥❌ pulpit zabrał ekran klienta (" + std::to_string(displayID) + "), a przechwytywanie o tym nie "
               "powiedziało — kończę sesję");
      self.endForLostDisplay(session, loss);
    });
  });
}

void HostController::endForLostDisplay(const std::shared_ptr<ControlledSession>& session, DisplayLoss loss) {
  if (!session || session != session_) return;
  log(lossLine(loss));
  if (loss == DisplayLoss::shielded) session->sendLockState(true, deps_.remoteUnlock && session->isTransportEncrypted());
  session->sendBye();
  clearClientState();
  setSession(nullptr);
  // The pause lets the goodbye leave before the session closes its transport.
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  deps_.scheduler.after(disconnectCloseDelayUs, [main, weak, session] {
    onMain(*main, weak, [session](HostController&) { session->close(); });
  });
  cleanUpDisplay();
  if (auto end = readyLines_.admit(deps_.scheduler.clock().nowUs())) log(std::string("gotowy na kolejnego klienta") + *end);
}

void HostController::desktopSessionEnded() {
  if (exiting_) return;
  log("❌ magistrala sesji pulpitu zniknęła — sesja użytkownika się skończyła; kończę (BYE do klienta)");
  if (!session_) {
    endProgram(HostExit::desktopSessionEnded);
    return;
  }
  session_->sendBye();
  // The pause lets the goodbye leave; the program's end closes the session.
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  deps_.scheduler.after(disconnectCloseDelayUs, [main, weak] {
    onMain(*main, weak, [](HostController& self) { self.endProgram(HostExit::desktopSessionEnded); });
  });
}

bool HostController::sayGoodbyeForWindowSystemLoss() {
  if (!session_) return false;
  log("❌ pulpit zniknął (serwer okien zasobnika) — sesja użytkownika się skończyła; kończę (BYE do klienta)");
  session_->sendBye();
  return true;
}

}  // namespace tavlo
