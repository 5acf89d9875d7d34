// Admission of a client whose hello arrived (busy, locked screen, boomerang, automatic reconnect, warm
// resume, takeover), what acceptance switches on, and the lock-screen unlock flow.
#include <future>

#include "host/controller/host_controller.hpp"
#include "hostcore/session/client_hello_facts.hpp"
#include "protocol/path_messages.hpp"

namespace tavlo {

void HostController::approveTakeover(const std::string& devKey, bool userInitiated,
                                     std::shared_ptr<ControlledSession> newSession, AdmissionDone done) {
  admit(devKey, std::nullopt, userInitiated, std::move(newSession), std::move(done));
}

void HostController::approveDevice(const DeviceId& device, bool userInitiated,
                                   std::shared_ptr<ControlledSession> newSession, AdmissionDone done) {
  admit(device.key, device, userInitiated, std::move(newSession), std::move(done));
}

void HostController::admit(const std::string& devKey, std::optional<DeviceId> checked, bool userInitiated,
                           std::shared_ptr<ControlledSession> newSession, AdmissionDone done) {
  if (hostLocked_ && !userInitiated && !newSession->clientSupportsUnlock()) {
    log("⛔ host zablokowany — odrzucam auto-HELLO klienta bez odblokowania (ręczne przechodzi)");
    done(false);
    return;
  }
  if (takeoverBusy_) {
    log("⛔ przejęcie w toku — odrzucam równoległe HELLO (busy)");
    done(false);
    return;
  }
  // From here every way out clears it: a second hello meanwhile is refused as busy.
  takeoverBusy_ = true;
  if (displayWorkInFlight_ > 0) {
    // The physical displays are still being switched back on: the client's display waits for them.
    log("🖥 ekrany fizyczne jeszcze wracają — przyjmę klienta, gdy skończą");
    std::weak_ptr<HostController> weak = weak_from_this();
    admissionAfterDisplayWork_ = [weak, devKey, checked, userInitiated, newSession = std::move(newSession),
                                  done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->admitAfterChecks(devKey, checked, userInitiated, std::move(newSession), std::move(done));
    };
    return;
  }
  admitAfterChecks(devKey, checked, userInitiated, std::move(newSession), std::move(done));
}

void HostController::admitAfterChecks(const std::string& devKey, const std::optional<DeviceId>& checked,
                                      bool userInitiated, std::shared_ptr<ControlledSession> newSession,
                                      AdmissionDone done) {
  if (std::shared_ptr<ControlledSession> parked = std::exchange(parkedSession_, nullptr)) {
    admission_.parkedGone();
    std::optional<vela::WarmEngineBundle> bundle;
    // The key the parked session was admitted with: the session's own device key also names the
    // client's network interface, so it never equals the key of a new hello.
    if (std::exchange(parkedDeviceKey_, std::nullopt) == devKey) {
      bundle = parked->surrenderEngines(newSession->pendingHelloW(), newSession->pendingHelloH());
    }
    if (bundle) {
      newSession->setPendingWarmBundle(std::move(bundle));
      log("♨️ warm resume: ciepłe silniki → nowa sesja [" + vela::shortKey(devKey) + "…]");
      // Closing the emptied session leaves the surrendered engines running; it need not hold admission.
      deps_.main.post([parked] { parked->close(); });
    } else {
      log("🅿️ park niekompatybilny — zatrzymuję zaparkowane silniki");
      parked->close();
    }
  }
  admitAfterWarmCheck(devKey, checked, userInitiated, std::move(newSession), std::move(done));
}

void HostController::admitAfterWarmCheck(const std::string& devKey, const std::optional<DeviceId>& checked,
                                         bool userInitiated, std::shared_ptr<ControlledSession> newSession,
                                         AdmissionDone done) {
  if (!session_ || session_ == newSession) {
    done(accept(devKey, checked, newSession));
    return;
  }
  const uint64_t now = deps_.scheduler.clock().nowUs();
  if (lastTakeoverAtUs_ && now - *lastTakeoverAtUs_ < boomerangWindowUs && displacedDeviceKey_ == devKey) {
    log("⛔ boomerang wypartego klienta <3s po przejęciu — odrzucam (anty-ping-pong)");
    takeoverBusy_ = false;
    done(false);
    return;
  }
  const bool sameDevice = connectedDeviceKey_ == devKey;
  if (!userInitiated && !sameDevice) {
    log("⛔ auto-reconnect innego urządzenia przy aktywnej sesji — odrzucam (busy)");
    takeoverBusy_ = false;
    done(false);
    return;
  }
  if (!sameDevice) {
    lastTakeoverAtUs_ = now;
    displacedDeviceKey_ = connectedDeviceKey_;
  }

  log("↻ nowy klient przejmuje — rozłączam poprzedniego (BYE, bez wznawiania)");
  std::shared_ptr<ControlledSession> old = session_;
  old->sendBye();
  setSession(nullptr);
  // The pause lets the goodbye leave before the transport goes; the old session is not parked.
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto resume = [weak, old, devKey, checked, newSession, done = std::move(done)]() mutable {
    old->cancelTransportNow();
    old->close();
    auto self = weak.lock();
    if (!self) {
      done(false);
      return;
    }
    const bool accepted = self->accept(devKey, checked, newSession);
    // Refused after all: the display the displaced session left goes, as at any end without a return.
    if (!accepted && !self->session_ && !self->parkedSession_) self->cleanUpDisplay();
    done(accepted);
  };
  auto id = deps_.scheduler.after(takeoverPauseUs, [main, resume = std::move(resume)]() mutable {
    main->post(std::move(resume));
  });
  takeoverPauseTimer_ = ScopedTimer(deps_.scheduler, id);
}

bool HostController::accept(const std::string& devKey, const std::optional<DeviceId>& checked,
                            const std::shared_ptr<ControlledSession>& newSession) {
  const HostControllerSeams& seams = deps_.seams;
  // The file is asked again: a forget that landed since the hello passed the device check (in the
  // takeover's pause, while the physical displays came back) refuses the device now.
  if (checked && !admission_.admits(*checked)) {
    log("🔒 urządzenie [" + vela::shortKey(checked->key) + "…] nie jest już przyjęte — odrzucam jego połączenie");
    takeoverBusy_ = false;
    return false;
  }
  connectedDeviceKey_ = devKey;
  // A client is back: the port mapping stays, and the display a vanished client left is this one's.
  natReleaseTimer_.cancel();
  displayReserveTimer_.cancel();
  setSession(newSession);
  clientConnected.set(true);
  status.set("Client connected");
  admission_.sessionRunning(checked);
  watchAdmittedSessions();
  newSession->sendForcePath(vela::ForcePath::codeForSetting(clientForcePath.get()));
  if (seams.engageDefaultInput) seams.engageDefaultInput();
  if (seams.declareUserActivity) seams.declareUserActivity();
  if (seams.startTextFocusWatching) seams.startTextFocusWatching();
  if (!releaseDisplaySleep_ && seams.preventDisplaySleep) {
    releaseDisplaySleep_ = seams.preventDisplaySleep();
    if (releaseDisplaySleep_) log("☕️ asercja zasilania WŁĄCZONA (ekrany hosta nie usną z bezczynności)");
  }

  std::optional<HostControllerSeams::FocusInfo> focus;
  if (seams.lastTextFocus) focus = seams.lastTextFocus();
  const bool isText = focus && focus->isText;
  newSession->sendTextFocus(isText, focus ? focus->frame : std::nullopt);
  log(std::string("⌨️ stan początkowy fokusu → TEXT_FOCUS(") + (isText ? "on" : "off") + ") przy akcepcie");

  std::weak_ptr<HostController> weakController = weak_from_this();
  std::weak_ptr<ControlledSession> weakSession = newSession;
  MainExecutor* main = &deps_.main;
  newSession->updateCallbacks([main, weakController, weakSession](vela::SessionCallbacks& c) {
    c.onLoginReceived = [main, weakController, weakSession] {
      onMain(*main, weakController, [weakSession](HostController& self) { self.loginReceived(weakSession); });
    };
  });
  if (hostLocked_) newSession->sendLockState(true, deps_.remoteUnlock && newSession->isTransportEncrypted());
  takeoverBusy_ = false;
  return true;
}

bool HostController::takeoverGate(std::weak_ptr<HostController> controller, std::weak_ptr<ControlledSession> session,
                                  const DeviceId& device, bool userInitiated) {
  auto self = controller.lock();
  if (!self || !session.lock()) return false;
  MainExecutor& main = self->deps_.main;
  // Waiting on the executor's own thread would never end.
  if (main.isCurrent()) return false;
  self.reset();  // the wait must not keep the controller alive

  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> decision = answer->get_future();
  const bool posted = main.post([controller, session, device, userInitiated, answer] {
    auto self = controller.lock();
    auto newSession = session.lock();
    if (!self || !newSession) {
      answer->set_value(false);
      return;
    }
    self->approveDevice(device, userInitiated, std::move(newSession),
                        [answer](bool admitted) { answer->set_value(admitted); });
  });
  if (!posted) return false;
  try {
    // A decision dropped unanswered (the controller or its executor went away) breaks the promise.
    return decision.get();
  } catch (const std::future_error&) {
    return false;
  }
}

void HostController::loginReceived(const std::weak_ptr<ControlledSession>& weakSession) {
  auto session = weakSession.lock();
  if (!session) return;
  const HostControllerSeams& seams = deps_.seams;
  if (!(seams.isScreenLocked && seams.isScreenLocked())) {
    log("🔓 hasło odebrane, ale ekran NIE zablokowany — tylko zapamiętuję, nic nie wpisuję");
    return;
  }
  if (!session->attemptUnlock()) return;
  unlockVerifyPending_ = true;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.after(unlockVerifyUs, [main, weak] {
    onMain(*main, weak, [](HostController& self) { self.verifyUnlock(); });
  });
  unlockVerifyTimer_ = ScopedTimer(deps_.scheduler, id);
}

void HostController::verifyUnlock() {
  // The unlocked screen's report clears the flag first when the password went through; no retry.
  if (!unlockVerifyPending_) return;
  unlockVerifyPending_ = false;
  log("🔓❌ NIE odblokowano w 3 s — mur loginwindow albo złe hasło; BEZ retry");
  if (session_) session_->sendLockState(true, true);
}

}  // namespace tavlo
