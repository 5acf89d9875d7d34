#include "host/controller/handshake_gate.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "e2e/e2e_envelope.hpp"
#include "e2e/e2e_host_handshake.hpp"
#include "hostcore/session/client_hello_facts.hpp"
#include "hostcore/session/decode_or_nothing.hpp"
#include "protocol/path_messages.hpp"
#include "protocol/session_messages.hpp"
#include "transport/peer_address_key.hpp"

namespace tavlo {

struct HandshakeGate::Waiting {
  std::shared_ptr<vela::SessionTransport> transport;
  std::string remote;
  // Set by the stream observers when a drain is queued, cleared by the drain: a burst queues one job.
  // Shared with the observers, which hold nothing else of the connection: a producer thread never ends
  // up destroying it from inside one of its own streams.
  const std::shared_ptr<std::atomic<bool>> drainQueued = std::make_shared<std::atomic<bool>>(false);
  // The worker's own fields.
  bool refusalLogged = false;
  ScopedTimer timeout;
  // Set once the hello is answered: the session key, and the control items read since (the first
  // sealed packets, handed on to the wrapper).
  std::optional<tavlo::crypto::SymmetricKey> key;
  std::vector<Bytes> earlyControl;
};

namespace {

// Every stream of a connection, the control stream first.
std::array<vela::PacketStream*, 5> streamsOf(vela::SessionTransport& transport) {
  return {&transport.control().incoming(), &transport.inputReliable().incoming(), &transport.video().incoming(),
          &transport.audio().incoming(), &transport.inputUnreliable().incoming()};
}

}  // namespace

std::shared_ptr<HandshakeGate> HandshakeGate::create(Options options) {
  if (!options.scheduler) throw std::invalid_argument("HandshakeGate: no scheduler");
  if (!options.answered) options.answered = std::make_shared<vela::AnsweredHellos>();
  return std::make_shared<HandshakeGate>(Private{}, std::move(options));
}

HandshakeGate::HandshakeGate(Private, Options options)
    : options_(std::move(options)),
      worker_(std::make_shared<SerialExecutor>(workerLabel)),
      list_(options_.totalCap, options_.perAddressCap),
      keyed_(CappedWaitingList<Waiting>::Caps{options_.keyedTotal, options_.keyedPerAddress, options_.keyedPerBlock,
                                              options_.keyedSparedFor}),
      admittedKeyed_(CappedWaitingList<Waiting>::Caps{options_.keyedAdmittedTotal, options_.keyedAdmittedTotal,
                                                      options_.keyedAdmittedTotal, options_.keyedAdmittedSparedFor}) {}

HandshakeGate::~HandshakeGate() {
  // Jobs still queued find the gate gone; once the worker has run them, its fields are this thread's.
  worker_->shutdown();
  closeAll();
}

void HandshakeGate::log(const std::string& line) const {
  if (options_.onLog) options_.onLog(line);
}

std::optional<std::string> HandshakeGate::admitPeerLine() {
  return peerLines_.admit(options_.scheduler->clock().nowUs());
}

void HandshakeGate::admit(std::shared_ptr<vela::SessionTransport> transport) {
  if (stopping_.load()) {
    transport->close();
    return;
  }
  // The worker is behind: the newcomer goes before any work is queued for it (counted for a line the
  // worker writes within the peers' budget).
  const size_t waiting = queuedTakes_.fetch_add(1);
  if (waiting >= takeBacklogCap || (waiting >= takeBacklogFloor && lastTakeDelayUs_.load() > takeDelayTargetUs)) {
    queuedTakes_.fetch_sub(1);
    closedOverBacklog_.fetch_add(1);
    transport->close();
    return;
  }
  std::weak_ptr<HandshakeGate> weak = weak_from_this();
  const uint64_t handedUs = options_.scheduler->clock().nowUs();
  const bool queued = worker_->post([weak, transport, handedUs] {
    if (auto self = weak.lock()) {
      self->queuedTakes_.fetch_sub(1);
      const uint64_t nowUs = self->options_.scheduler->clock().nowUs();
      self->lastTakeDelayUs_.store(nowUs > handedUs ? nowUs - handedUs : 0);
      self->take(transport);
    } else {
      transport->close();
    }
  });
  if (!queued) {
    queuedTakes_.fetch_sub(1);
    transport->close();
  }
}

void HandshakeGate::stop() {
  // First: the jobs queued before the one below find the gate stopped and do no key work.
  stopping_.store(true);
  std::weak_ptr<HandshakeGate> weak = weak_from_this();
  worker_->sync([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stopped_ = true;
    self->closeAll();
  });
}

void HandshakeGate::closeAll() {
  const std::set<std::shared_ptr<Waiting>> all = held_;  // release() erases from held_
  for (const auto& waiting : all) {
    release(waiting);
    waiting->transport->close();
  }
  closer_.cancel();
  for (Closing& refused : std::exchange(closing_, {})) refused.transport->close();
}

size_t HandshakeGate::waitingCount() {
  size_t count = 0;
  worker_->sync([this, &count] { count = held_.size(); });
  return count;
}

size_t HandshakeGate::keyedWaitingCount() {
  size_t count = 0;
  worker_->sync([this, &count] { count = keyed_.size() + admittedKeyed_.size(); });
  return count;
}

size_t HandshakeGate::closingCount() {
  size_t count = 0;
  worker_->sync([this, &count] { count = closing_.size(); });
  return count;
}

void HandshakeGate::waitIdle() { worker_->sync([] {}); }

void HandshakeGate::take(const std::shared_ptr<vela::SessionTransport>& transport) {
  if (stopped_ || stopping_.load()) {
    transport->close();
    return;
  }
  if (const uint64_t closed = closedOverBacklog_.exchange(0)) {
    if (auto end = admitPeerLine())
      log("🚫 obsługa uzgodnień klucza nie nadąża — zamknięto bez odpowiedzi nowe połączenia: " +
          std::to_string(closed) + *end);
  }
  auto waiting = std::make_shared<Waiting>();
  waiting->transport = transport;
  waiting->remote = transport->remoteDescription();
  for (const auto& displaced : list_.add(vela::peerAddressKey(waiting->remote), waiting)) {
    if (auto end = admitPeerLine())
      log("🚫 za dużo połączeń czekających na przyjęcie — zamykam najstarsze: " + displaced->remote + *end);
    release(displaced);
    displaced->transport->close();
  }
  held_.insert(waiting);
  watch(waiting);
}

void HandshakeGate::watch(const std::shared_ptr<Waiting>& waiting) {
  std::weak_ptr<HandshakeGate> weakGate = weak_from_this();
  std::weak_ptr<Waiting> weakWaiting = waiting;
  // The observers hold the worker, never the gate: a producer thread must not end up destroying it.
  auto wake = [worker = worker_, weakGate, weakWaiting, queued = waiting->drainQueued] {
    if (!queued->exchange(true)) queueDrain(*worker, weakGate, weakWaiting);
  };
  armTimeout(waiting);
  for (auto* stream : streamsOf(*waiting->transport)) stream->setObserver(wake);
  // What arrived before the observers were in place is drained now, before anything queued later.
  drain(waiting);
}

void HandshakeGate::drain(const std::shared_ptr<Waiting>& waiting) {
  waiting->drainQueued->store(false);
  // Once stopping, the job of stop() closes what is held: nothing more is keyed meanwhile.
  if (!held_.contains(waiting) || stopping_.load()) return;
  vela::SessionTransport& transport = *waiting->transport;
  auto streams = streamsOf(transport);
  // One peer that keeps writing must not hold the worker from the others: a drain takes at most
  // drainBudget items of each stream and queues itself again behind the rest.
  bool more = false;
  // Before the device is admitted nothing but the control stream's hellos counts: the rest goes now.
  for (size_t i = 1; i < streams.size(); ++i) {
    size_t taken = 0;
    while (taken < drainBudget && streams[i]->tryReceive()) ++taken;
    more = more || taken == drainBudget;
  }
  vela::PacketStream& control = *streams[0];
  if (waiting->key) {
    if (drainKeyed(waiting, control, more)) return;
  } else {
    for (size_t taken = 0;; ++taken) {
      if (taken == drainBudget) {
        more = true;
        break;
      }
      auto packet = control.tryReceive();
      if (!packet) break;
      if (vela::E2EEnvelope::isEnvelope(*packet)) continue;
      if (!key(waiting, *packet)) {
        if (!held_.contains(waiting)) return;  // closed at its block's pace
        continue;
      }
      // Keyed: the client's sealed packets follow, maybe in this very drain.
      if (drainKeyed(waiting, control, more)) return;
      break;
    }
  }
  // The peer went away (or the connection broke) before its handshake or its hello.
  if (control.isFinished() && held_.contains(waiting)) {
    closeUnnamed(waiting);
    return;
  }
  if (more && !waiting->drainQueued->exchange(true)) queueDrain(*worker_, weak_from_this(), waiting);
}

bool HandshakeGate::key(const std::shared_ptr<Waiting>& waiting, ByteView packet) {
  const vela::E2EIdentity& identity = *options_.identity;
  using Gate = vela::E2EHostHandshake::GateVerdict;
  // The room among the keyed connections is made before the key agreement and the signature, and only
  // for a hello that passes the gate: a bad or copied one pushes nobody out.
  const bool passes = vela::E2EHostHandshake::checkGate(identity, packet, options_.answered.get()) == Gate::passed;
  // A direct connection's block was paced at the listener's look; a relayed one's is paced here.
  if (passes && options_.keyingBudget && vela::isRelayedDescription(waiting->remote) &&
      !options_.keyingBudget->mayKey(waiting->remote, options_.scheduler->clock().nowUs())) {
    release(waiting);
    waiting->transport->close();
    if (auto end = admitPeerLine())
      log(KeyingBudget::pacedLine + waiting->remote + *end);
    return false;
  }
  if (passes && !makeKeyedRoom(waiting)) return false;
  auto outcome = vela::E2EHostHandshake::respond(identity, true, packet, options_.answered.get());
  if (!outcome.answer) {
    if (passes) {
      // A hello that passed the gate but could not be keyed (a bad ephemeral key) waits again.
      keyed_.forget(waiting);
      admittedKeyed_.forget(waiting);
      list_.add(vela::peerAddressKey(waiting->remote), waiting);
    }
    // A peer that keeps sending bad hellos is refused in silence each time, but logged once.
    if (outcome.logLine && !std::exchange(waiting->refusalLogged, true)) {
      if (auto end = admitPeerLine()) log(*outcome.logLine + *end);
    }
    return false;
  }
  waiting->key = outcome.answer->key;
  waiting->transport->control().send(outcome.answer->ackPacket);
  if (auto end = keyedLines_.admit(options_.scheduler->clock().nowUs()))
    log(vela::EncryptedTransport::keyedLine + *end);
  // The client's hello comes right after the answer: it has as long as a connection has for its handshake.
  armTimeout(waiting);
  return true;
}

bool HandshakeGate::makeKeyedRoom(const std::shared_ptr<Waiting>& waiting) {
  const uint64_t now = options_.scheduler->clock().nowUs();
  const bool admitted = options_.keyingBudget &&
                        options_.keyingBudget->standingOf(waiting->remote) != KeyingBudget::Standing::stranger;
  CappedWaitingList<Waiting>& room = admitted ? admittedKeyed_ : keyed_;
  list_.forget(waiting);
  std::vector<std::shared_ptr<Waiting>> displaced = room.add(vela::peerAddressBlocks(waiting->remote), waiting, now);
  const bool refused = !displaced.empty() && displaced.back() == waiting;
  if (refused) displaced.pop_back();
  for (const auto& old : displaced) {
    if (auto end = admitPeerLine())
      log("🚫 za dużo połączeń z kluczem czekających na CLIENT_HELLO — zamykam najstarsze: " + old->remote + *end);
    closeUnnamed(old);
  }
  if (!refused) return true;
  // Every entry it would push out is younger than a round trip: the newcomer goes, before its key agreement.
  if (auto end = admitPeerLine())
    log("🚫 za dużo świeżych połączeń z kluczem czekających na CLIENT_HELLO — zamykam nowe: " + waiting->remote + *end);
  release(waiting);
  waiting->transport->close();
  if (options_.keyingBudget) options_.keyingBudget->noteRefused(waiting->remote, now);
  return false;
}

void HandshakeGate::closeUnnamed(const std::shared_ptr<Waiting>& waiting) {
  release(waiting);
  waiting->transport->close();
  if (waiting->key && options_.keyingBudget)
    options_.keyingBudget->noteRefused(waiting->remote, options_.scheduler->clock().nowUs());
}

void HandshakeGate::armTimeout(const std::shared_ptr<Waiting>& waiting) {
  Scheduler& scheduler = *options_.scheduler;
  auto id = scheduler.after(options_.timeoutUs, [worker = worker_, weakGate = weak_from_this(),
                                                 weakWaiting = std::weak_ptr<Waiting>(waiting)] {
    worker->post([weakGate, weakWaiting] {
      auto self = weakGate.lock();
      auto held = weakWaiting.lock();
      if (self && held) self->expire(held);
    });
  });
  waiting->timeout = ScopedTimer(scheduler, id);
}

bool HandshakeGate::drainKeyed(const std::shared_ptr<Waiting>& waiting, vela::PacketStream& control, bool& more) {
  for (size_t taken = 0;; ++taken) {
    if (taken == drainBudget) {
      more = true;
      return false;
    }
    auto packet = control.tryReceive();
    if (!packet) return false;
    // Once keyed only sealed packets count, as in the wrapper.
    if (!vela::E2EEnvelope::isEnvelope(*packet)) continue;
    auto opened = vela::E2EEnvelope::open(*packet, *waiting->key);
    if (!opened) continue;
    waiting->earlyControl.push_back(std::move(*packet));
    std::optional<vela::RawPacket> raw;
    try {
      raw = vela::RawPacket::decode(*opened);
    } catch (const vela::WireError&) {
    }
    const bool control0 = raw && raw->header.channel == vela::Channel::control;
    if (control0 && raw->header.msgType == vela::ControlType::mbbAttach) {
      // A second path goes on only to the running session it names, which hands it over; anyone with the
      // key can send an attach, so any other is refused as an unknown device is. Each wrong one counts
      // against its address and blocks, whatever they are: guesses of a session id are checked at a pace.
      auto attach = vela::decodeOrNothing<vela::MbbAttach>(*raw);
      const uint64_t now = options_.scheduler->clock().nowUs();
      const bool checked = attach && (!options_.keyingBudget || options_.keyingBudget->mayCheckAttach(waiting->remote, now));
      if (checked && options_.attachesSession && options_.attachesSession(*attach)) {
        handOn(waiting);
        return true;
      }
      if (checked && options_.keyingBudget) options_.keyingBudget->noteWrongAttach(waiting->remote, now);
      refuseDevice(waiting);
      return true;
    }
    if (control0 && raw->header.msgType == vela::ControlType::clientHello) {
      if (auto hello = vela::decodeOrNothing<vela::ClientHello>(*raw)) {
        vela::DeviceAsking asking;
        asking.clientKey = vela::clientKeyOf(*hello);
        asking.deviceName = hello->deviceName;
        asking.platform = hello->platform;
        asking.byName = hello->deviceId.empty();
        asking.userInitiated = hello->userInitiated;
        asking.peer = waiting->remote;
        if (!options_.admitsDevice) {
          handOn(waiting);
        } else if (options_.admitsDevice(asking)) {
          // Its address is spared the pace and the room of strangers from now on.
          if (options_.keyingBudget) options_.keyingBudget->noteAdmitted(waiting->remote);
          handOn(waiting);
        } else {
          refuseDevice(waiting);
        }
        return true;
      }
    }
    if (waiting->earlyControl.size() >= earlyControlCap) {
      // A client says its hello first: this one holds a keyed connection with something else.
      closeUnnamed(waiting);
      if (auto end = admitPeerLine())
        log("🚫 połączenie z kluczem bez CLIENT_HELLO w pierwszych pakietach — zamykam: " + waiting->remote + *end);
      return true;
    }
  }
}

void HandshakeGate::handOn(const std::shared_ptr<Waiting>& waiting) {
  release(waiting);
  std::shared_ptr<vela::EncryptedTransport> wrapper;
  try {
    wrapper = vela::EncryptedTransport::hostKeyed(waiting->transport, options_.identity, *waiting->key, options_.onLog,
                                                  std::move(waiting->earlyControl));
  } catch (const std::system_error& e) {
    // The system refused the connection's threads: only this connection is lost.
    log(std::string("⚠️ brak zasobów na nowe połączenie (") + e.what() + ") — zamykam je: " + waiting->remote);
    waiting->transport->close();
    return;
  }
  if (options_.onKeyed) {
    options_.onKeyed(std::move(wrapper));
  } else {
    wrapper->close();
  }
}

void HandshakeGate::refuseDevice(const std::shared_ptr<Waiting>& waiting) {
  release(waiting);
  if (options_.keyingBudget) options_.keyingBudget->noteRefused(waiting->remote, options_.scheduler->clock().nowUs());
  // The owner's one line (budgeted) names the device: the refusal writes none of its own.
  const Bytes busy = vela::encodePacket(vela::HostHello::busyRefusal(options_.hostName), 0, 0);
  if (auto sealed = vela::E2EEnvelope::seal(busy, *waiting->key, refusalNonces_.next()))
    waiting->transport->control().send(*sealed);
  while (closing_.size() >= closingCap) {
    closing_.front().transport->close();
    closing_.pop_front();
  }
  closing_.push_back({waiting->transport, options_.scheduler->clock().nowUs() + refusalCloseDelayUs});
  if (!closer_.isArmed()) armCloser();
}

void HandshakeGate::armCloser() {
  if (closing_.empty()) return;
  Scheduler& scheduler = *options_.scheduler;
  const uint64_t now = scheduler.clock().nowUs();
  const uint64_t due = closing_.front().closeAtUs;
  std::weak_ptr<HandshakeGate> weak = weak_from_this();
  auto id = scheduler.after(due > now ? due - now : 0, [worker = worker_, weak] {
    worker->post([weak] {
      if (auto self = weak.lock()) self->closeDueRefusals();
    });
  });
  closer_ = ScopedTimer(scheduler, id);
}

void HandshakeGate::closeDueRefusals() {
  const uint64_t now = options_.scheduler->clock().nowUs();
  while (!closing_.empty() && closing_.front().closeAtUs <= now) {
    closing_.front().transport->close();
    closing_.pop_front();
  }
  closer_ = ScopedTimer();
  armCloser();
}

void HandshakeGate::queueDrain(SerialExecutor& worker, std::weak_ptr<HandshakeGate> gate,
                               std::weak_ptr<Waiting> waiting) {
  worker.post([gate = std::move(gate), waiting = std::move(waiting)] {
    auto self = gate.lock();
    auto held = waiting.lock();
    if (self && held) self->drain(held);
  });
}

void HandshakeGate::expire(const std::shared_ptr<Waiting>& waiting) {
  if (!held_.contains(waiting)) return;
  closeUnnamed(waiting);
  if (auto end = admitPeerLine()) {
    const std::string seconds = std::to_string(options_.timeoutUs / 1'000'000);
    log((waiting->key ? "⏱️ brak CLIENT_HELLO w " + seconds + " s" : "⏱️ brak uzgodnienia klucza E2E w " + seconds + " s") +
        " — zamykam wiszące połączenie: " + waiting->remote + *end);
  }
}

void HandshakeGate::release(const std::shared_ptr<Waiting>& waiting) {
  for (auto* stream : streamsOf(*waiting->transport)) stream->setObserver(nullptr);
  waiting->timeout.cancel();
  list_.forget(waiting);
  keyed_.forget(waiting);
  admittedKeyed_.forget(waiting);
  held_.erase(waiting);
}

}  // namespace tavlo
