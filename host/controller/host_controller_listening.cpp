// Listening and accepting: the port block, the listener, the identity publication, the reachability
// steps and the accept loop, then the path check and the encrypting wrapper for every transport.
#include <system_error>
#include <utility>

#include "e2e/e2e_host_handshake.hpp"
#include "e2e/e2e_trust.hpp"
#include "e2e/encrypted_transport.hpp"
#include "host/controller/host_controller.hpp"
#include "transport/host_listener.hpp"
#include "transport/transport_error.hpp"

namespace tavlo {

void HostController::startListening() {
  if (listener_ || portSearchTimer_.isArmed()) return;
  startResourceMonitor();
  watchKnownDevicesFile();
  refreshKnownDevices();
  // What an earlier run left waiting is no longer asked about.
  publishDevicePrompts();

  const HostControllerSeams& seams = deps_.seams;
  if (seams.setDisplayLogSink) {
    std::weak_ptr<HostController> weak = weak_from_this();
    MainExecutor* main = &deps_.main;
    // The display controller's lines go to the file only.
    seams.setDisplayLogSink([weak, main](const std::string& message) {
      main->post([weak, message] {
        if (auto self = weak.lock()) self->fileLog("🖥️ " + message);
      });
    });
  }
  // The lock watch starts before the port search, which can hold start-up for 40 s: a lock meanwhile
  // is not missed. It reads the lock state off this executor and reports when it has it; without a
  // watch the state is asked for here.
  if (seams.watchScreen) {
    watchScreen();
  } else {
    checkLockedAtStart();
  }

  searchPortBlock(0);
}

void HostController::searchPortBlock(int pauses) {
  // A busy preferred block is waited for on timers: the main executor goes on meanwhile.
  if (exiting_ || listener_) return;
  std::optional<PortBlockSearch::Result> found = PortBlockSearch(deps_.portProbe).test(deps_.preferredPort, pauses);
  if (!found) {
    std::weak_ptr<HostController> weak = weak_from_this();
    MainExecutor* main = &deps_.main;
    auto id = deps_.scheduler.after(PortBlockSearch::retryPauseUs, [weak, main, pauses] {
      onMain(*main, weak, [pauses](HostController& self) { self.searchPortBlock(pauses + 1); });
    });
    portSearchTimer_ = ScopedTimer(deps_.scheduler, id);
    return;
  }
  portSearchTimer_.cancel();
  listenOn(*found);
}

void HostController::listenOn(const PortBlockSearch::Result& found) {
  portScanDiag_ = found.note;
  if (!startListener(found.base)) return;
  if (!portScanDiag_.empty()) {
    log("🔢 wybór portu: " + portScanDiag_);
    portScanDiag_.clear();
  }
  startReachability(found.base);

  // Each connection goes from the loop's thread straight to the gate, never through this executor: a
  // flood would wake it for every one and a busy one would hold them all. The loop is stopped before
  // this controller's fields go (the destructor).
  acceptLoop_ = std::make_unique<AcceptLoop>(
      listener_, [this, gate = handshakeGate(), sink = logSink()](std::shared_ptr<vela::SessionTransport> transport) {
        admitOnPath(std::move(transport), *gate, sink);
      });
}

bool HostController::startListener(uint16_t base) {
  std::shared_ptr<vela::TransportListener> listener;
  if (deps_.makeListener) {
    listener = deps_.makeListener(logSink());
  } else {
    auto direct = vela::HostListener::create(&deps_.scheduler);
    direct->setOnLog(logSink());
    // A connection gets its flows only once its first packet is a hello that passes this host's gate:
    // a flood of connections that never speak then never holds a client's flows.
    if (!identity_) identity_ = deps_.identity();
    // A copy of a hello the host answered proves nothing either, nor after a restart.
    if (!std::exchange(answeredHellosKept_, true)) {
      if (deps_.answeredHellosPath) answeredHellos_->keepIn(*deps_.answeredHellosPath, logSink());
      if (deps_.admittedAddressesPath) admittedAddresses_->keepIn(*deps_.admittedAddressesPath, logSink());
    }
    // And a hello over its source's keying budget (a stranger's flood, a refused device's address) is
    // closed unanswered, before any key agreement, signature or session transport.
    direct->setProofCheck([identity = identity_, answered = answeredHellos_, budget = keyingBudget_,
                           clock = &deps_.scheduler.clock()](ByteView packet, const std::string& remote) {
      using Gate = vela::E2EHostHandshake::GateVerdict;
      const Gate verdict = vela::E2EHostHandshake::checkGate(*identity, packet, answered.get());
      vela::HostListener::FirstPacketVerdict result;
      if (verdict == Gate::passed && !budget->mayKey(remote, clock->nowUs())) {
        result.refusalLine = KeyingBudget::pacedLine + remote;
        return result;
      }
      result.proved = verdict == Gate::passed;
      if (verdict == Gate::refused) result.refusalLine = vela::E2EHostHandshake::refusedLine;
      if (verdict == Gate::replayed) result.refusalLine = vela::E2EHostHandshake::replayedLine;
      return result;
    });
    listener = direct;
  }
  std::string description;
  std::string text;
  try {
    listener->start(base);
  } catch (const vela::TransportError& e) {
    description = e.describe();
    text = e.what();
  } catch (const std::exception& e) {
    description = e.what();
    text = e.what();
  }
  if (!text.empty()) {
    status.set("Listen error: " + description);
    log("❌ start nasłuchu: " + text);
    return false;
  }
  listener_ = std::move(listener);
  controlPortInUse_ = base;  // first: observers of isListening read it
  isListening.set(true);
  status.set("Listening on port " + std::to_string(base));
  log("host nasłuchuje (control " + std::to_string(base) + ", video " + std::to_string(base + 1) + ", audio " +
      std::to_string(base + 2) + ", input " + std::to_string(base + 3) + ")");
  return true;
}

void HostController::startReachability(uint16_t base) {
  const HostControllerSeams& seams = deps_.seams;
  identity_ = deps_.identity();
  const Uuid hostID = identity_->hostID();

  if (seams.startProbeResponder) {
    std::weak_ptr<HostController> weak = weak_from_this();
    // Asked on the responder's own thread: the classification and the policy need only the defaults
    // store and the subnet cache, both safe there.
    auto allowPeer = [weak](const std::string& peer) {
      auto self = weak.lock();
      return self && self->isPathAllowed(self->pathKind(peer));
    };
    stopProbeResponder_ = seams.startProbeResponder(static_cast<uint16_t>(base + 4), hostID, allowPeer, logSink());
  }

  vela::E2ETrust::publishHost(deps_.keyValueStore, *identity_, deps_.hostName, std::nullopt);
  log("🔐 tożsamość hosta " + hostID.uuidString().substr(0, 8) + "… (Ed25519; pub → lokalny plik klucz-wartość)");

  if (seams.startRelayLink) seams.startRelayLink();

  if (!allowNAT.get()) {
    log(std::string("🌐 NAT wyłączony przez użytkownika — pomijam mapowanie (zostaje ") +
        (relayConfigured() ? "LAN + relay)" : "LAN)"));
  } else if (mapsOnDemand()) {
    log("🌐 NAT na żądanie — port zamknięty do pierwszego żądania sesji przez relay (wejście relayem, potem MbB → "
        "NAT)");
    purgeStaleNAT();
  } else {
    startNATMapping();
  }

  if (allowLAN.get() && seams.startBonjour) stopBonjour_ = seams.startBonjour(base, hostID, deps_.hostName, logSink());
}

HostController::PathKind HostController::pathKind(const std::string& remote) {
  return tavlo::pathKind(remote, [this] { return localSubnets_.current(); });
}

bool HostController::isPathAllowed(PathKind kind) const { return tavlo::isPathAllowed(kind, deps_.settings); }

void HostController::acceptTransport(std::shared_ptr<vela::SessionTransport> transport) {
  admitOnPath(std::move(transport), *handshakeGate(), [this](const std::string& line) { log(line); });
}

namespace {

// A transport on a path the user switched off is closed (its line within the budget); any other goes to
// the gate. Safe from any thread.
void admitIfPathAllowed(std::shared_ptr<vela::SessionTransport> transport, PathKind kind, const JsonStore& settings,
                        vela::LockedLogRateLimiter& refusedLines, const Clock& clock, HandshakeGate& gate,
                        const LogSink& sink) {
  if (!isPathAllowed(kind, settings)) {
    if (auto end = refusedLines.admit(clock.nowUs())) {
      sink(std::string("🚫 odrzucam sesję (tor ") + pathKindName(kind) + " wyłączony): " +
           transport->remoteDescription() + *end);
    }
    transport->close();
    return;
  }
  gate.admit(std::move(transport));
}

}  // namespace

void HostController::admitOnPath(std::shared_ptr<vela::SessionTransport> transport, HandshakeGate& gate,
                                 const LogSink& sink) {
  const PathKind kind = pathKind(transport->remoteDescription());
  admitIfPathAllowed(std::move(transport), kind, deps_.settings, *refusedPathLines_, deps_.scheduler.clock(), gate,
                     sink);
}

std::function<void(std::shared_ptr<vela::SessionTransport>)> HostController::relayedAdmission() {
  // A relayed connection's path is told by its description alone ("relay/…"): no subnet is asked. The
  // settings and the clock are the program's, as the link's log sink and scheduler are.
  return [gate = handshakeGate(), lines = refusedPathLines_, settings = &deps_.settings,
          clock = &deps_.scheduler.clock(), sink = logSink()](std::shared_ptr<vela::SessionTransport> transport) {
    const PathKind kind = tavlo::pathKind(transport->remoteDescription(), nullptr);
    admitIfPathAllowed(std::move(transport), kind, *settings, *lines, *clock, *gate, sink);
  };
}

std::shared_ptr<HandshakeGate> HostController::handshakeGate() {
  if (handshakeGate_) return handshakeGate_;
  if (!identity_) identity_ = deps_.identity();
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  HandshakeGate::Options options;
  options.identity = identity_;
  options.answered = answeredHellos_;
  options.keyingBudget = keyingBudget_;
  options.scheduler = &deps_.scheduler;
  options.onLog = logSink();
  // An unknown device is refused at the gate, before any thread or session of its own.
  options.admitsDevice = [weak, known = deps_.knownDevices](const vela::DeviceAsking& asking) {
    return deviceGate(weak, known, asking);
  };
  // A second path goes on only to the session it names while that one runs, asked without waiting for
  // this executor; a refused one is answered busy at the gate, its line within the second paths' budget.
  secondPaths_->setEnabled(mbbEnabled.get());
  mbbEnabled.observe([check = secondPaths_](bool on) { check->setEnabled(on); });
  options.attachesSession = [check = secondPaths_, lines = secondPathLines_, sink = logSink(),
                             clock = &deps_.scheduler.clock()](const vela::MbbAttach& attach) {
    const SecondPathCheck::Verdict verdict = check->check(attach.sessionId);
    if (verdict == SecondPathCheck::Verdict::attach) return true;
    if (auto end = lines->admit(clock->nowUs())) sink(SecondPathCheck::refusalLine(verdict, attach.sessionId) + *end);
    return false;
  };
  options.hostName = deps_.hostName.empty() ? "Mac" : deps_.hostName;
  // On the gate's worker: the session is built on the main executor, as every transport's was.
  options.onKeyed = [weak, main](std::shared_ptr<vela::EncryptedTransport> wrapper) {
    const bool posted = main->post([weak, wrapper] {
      if (auto self = weak.lock()) {
        self->startKeyedSession(wrapper);
      } else {
        wrapper->close();
      }
    });
    if (!posted) wrapper->close();
  };
  handshakeGate_ = HandshakeGate::create(std::move(options));
  return handshakeGate_;
}

void HostController::startKeyedSession(const std::shared_ptr<vela::EncryptedTransport>& wrapper) {
  // A client that came through the relay moves to the router's port once its session runs: the port
  // opens for a hello that passed the gate, never for the relay's notice alone (the connect line that
  // brings it is the same every time, so anyone who saw one can send it again).
  if (natOnDemand_ && vela::isRelayedDescription(wrapper->remoteDescription())) {
    armNATOnDemand(relaySessionReason);
  }
  // The session starts threads; when the system refuses one (a flood of connections, a thread limit)
  // only this connection is lost: the host keeps listening and its live session goes on.
  try {
    handleSession(wrapper);
  } catch (const std::system_error& e) {
    log(std::string("⚠️ brak zasobów na nowe połączenie (") + e.what() + ") — zamykam je: " +
        wrapper->remoteDescription());
    wrapper->close();
  }
}

}  // namespace tavlo
