// The listener's UDP side: the flows a connection takes once it proved itself, which connection a flow
// belongs to, the late checks of the flows that wait, and the assembly of a proved connection and its
// flows into a transport.
#include <algorithm>
#include <utility>

#include "transport/host_listener.hpp"
#include "transport/peer_address_key.hpp"

namespace vela {

void HostListener::prove(const std::shared_ptr<PendingConnection>& pending) {
  std::vector<std::shared_ptr<PendingConnection>> displaced;
  std::vector<std::shared_ptr<WaitingFlow>> closing;  // flows that go: older than it, or past its share of a slot
  std::vector<tavlo::Scheduler::JobId> taken;          // the late checks of the flows it took
  {
    std::lock_guard guard(mutex_);
    if (pending->readFirst && !removePendingLocked(pending)) return;  // displaced or expired meanwhile
    pending->proved = true;
    // Over a cap, the oldest proved connection of this address (or of the fullest block) goes, with its
    // flows and check; a connection that has not proved itself never pushes out one that has.
    displaced = provedCaps_.add(pending->blocks, pending);
    for (const auto& old : displaced) std::erase(proved_, old);
    proved_.push_back(pending);
    // The flows of its address that came after it: of each slot the newest few, oldest first.
    const size_t perSlot = flowsPerSlotLocked();
    if (proofCheck_) {
      // Shared: each stays in the room while a connection of the address that came before it has yet to
      // prove the gate, and leaves it now when none has.
      WaitingFlowRoom::Taken mine = waitingFlows_.shareAfter(pending->ip, pending->arrival, perSlot);
      for (const auto& flows : mine.bySlot) {
        for (const auto& flow : flows) {
          shareLocked(flow);
          if (earlierUnprovedLocked(flow->ip, flow->arrival)) continue;
          waitingFlows_.remove(flow);
          if (flow->lateCheck) taken.push_back(*std::exchange(flow->lateCheck, std::nullopt));
        }
      }
      pending->flows = std::move(mine.bySlot);
    } else {
      WaitingFlowRoom::Taken mine = waitingFlows_.takeAfter(pending->ip, pending->arrival, perSlot);
      closing = std::move(mine.surplus);
      for (const auto& flows : mine.bySlot)
        for (const auto& flow : flows)
          if (flow->lateCheck) taken.push_back(*std::exchange(flow->lateCheck, std::nullopt));
      pending->flows = std::move(mine.bySlot);
    }
    // Flows of its address that came before it, and before every other connection of the address still
    // waiting, are its client's earlier ones: a client opens its flows only once its connection is up.
    uint64_t claimedFrom = pending->arrival;
    if (auto it = unprovedArrivalsByIp_.find(pending->ip); it != unprovedArrivalsByIp_.end() && !it->second.empty())
      claimedFrom = std::min(claimedFrom, *it->second.begin());
    for (const auto& other : proved_)
      if (other->ip == pending->ip) claimedFrom = std::min(claimedFrom, other->arrival);
    for (auto& flow : waitingFlows_.takeBefore(pending->ip, claimedFrom)) closing.push_back(std::move(flow));
  }
  for (const auto& old : displaced) discard(old);
  for (auto id : taken) cancelCheck(id);
  for (const auto& waiting : closing) discard(waiting);
  if (pending->readFirst) {
    // Proved, it waits for its flows on a timer of its own, for what is left of its time.
    const uint64_t waitedUs = clock_.nowUs() - pending->arrivalUs;
    std::weak_ptr<PendingConnection> weakPending = pending;
    auto check = scheduleCheck(pendingConnectionTimeoutUs - std::min(waitedUs, pendingConnectionTimeoutUs),
                               [weakPending](HostListener& self) {
                                 if (auto waiting = weakPending.lock()) self.expirePending(waiting);
                               });
    bool stillWaiting;
    {
      std::lock_guard guard(mutex_);
      stillWaiting = std::find(proved_.begin(), proved_.end(), pending) != proved_.end();
      if (stillWaiting) pending->expiry = check;
    }
    if (!stillWaiting) cancelCheck(check);
  }
  tryAssemble(pending);
}

void HostListener::shareLocked(const std::shared_ptr<WaitingFlow>& waiting) {
  if (waiting->shared) return;
  waiting->shared = SharedFlow::create(waiting->flow, unprovenFlowHoldLimit);
  std::weak_ptr<HostListener> weak = weak_from_this();
  std::weak_ptr<WaitingFlow> weakWaiting = waiting;
  waiting->shared->setOnClaimed([weak, weakWaiting] {
    auto self = weak.lock();
    auto claimed = weakWaiting.lock();
    if (self && claimed) self->flowClaimed(claimed);
  });
}

void HostListener::flowClaimed(const std::shared_ptr<WaitingFlow>& waiting) {
  std::optional<tavlo::Scheduler::JobId> check;
  {
    std::lock_guard guard(mutex_);
    if (waitingFlows_.contains(waiting)) {
      waitingFlows_.remove(waiting);
      check = std::exchange(waiting->lateCheck, std::nullopt);
    }
    for (const auto& pending : proved_) std::erase(pending->flows[static_cast<size_t>(waiting->slot)], waiting);
  }
  if (check) cancelCheck(*check);
}

std::vector<std::shared_ptr<HostListener::PendingConnection>> HostListener::shareWithKeyedLocked(
    const std::shared_ptr<WaitingFlow>& waiting) {
  std::vector<std::shared_ptr<PendingConnection>> joined;
  std::vector<std::shared_ptr<WaitingFlow>> surplus;  // past a connection's share of the slot: only out of its list
  const size_t slot = static_cast<size_t>(waiting->slot);
  for (const auto& pending : proved_) {
    if (pending->ip != waiting->ip || pending->arrival > waiting->arrival) continue;
    auto& flows = pending->flows[slot];
    // A returning flow is no new socket of its client's: it would be the slot's only flow, and get all of it.
    if (waiting->returning && flows.empty()) continue;
    flows.push_back(waiting);
    WaitingFlowRoom::keepPreferred(flows, flowsPerSlotLocked(), surplus);
    joined.push_back(pending);
  }
  if (!joined.empty()) shareLocked(waiting);
  return joined;
}

std::shared_ptr<HostListener::PendingConnection> HostListener::provedLackingLocked(const std::string& ip, Slot slot,
                                                                                   uint64_t before) const {
  for (auto it = proved_.rbegin(); it != proved_.rend(); ++it) {
    const auto& pending = *it;
    if (pending->ip == ip && pending->arrival < before && pending->flows[static_cast<size_t>(slot)].empty())
      return pending;
  }
  return nullptr;
}

void HostListener::handlePeer(Slot slot, std::shared_ptr<tavlo::UdpLink> link) {
  // A connection the kernel has already established came before this flow, even when its readiness
  // event is handled after the flow's: take it first, or the flow would find no connection of its own.
  std::shared_ptr<tavlo::TcpListenSocket> tcp;
  {
    std::lock_guard guard(mutex_);
    tcp = tcpListener_;
  }
  if (tcp) tcp->acceptWaiting();
  auto waiting = std::make_shared<WaitingFlow>();
  waiting->remote = link->remoteDescription();
  waiting->ip = ipPart(waiting->remote);
  waiting->blocks = peerAddressBlocks(waiting->remote);
  waiting->slot = slot;
  waiting->flow = std::make_shared<UDPFlow>(std::move(link), slotName(slot), unprovenFlowHoldLimit);
  waiting->flow->start([](bool) {});  // its datagrams wait in the flow until the transport takes them
  std::vector<std::shared_ptr<WaitingFlow>> displaced;
  std::shared_ptr<PendingConnection> joined;
  std::vector<std::shared_ptr<PendingConnection>> sharing;
  bool shared = false;  // and not waiting in the room
  {
    std::lock_guard guard(mutex_);
    flowsTaken_ += 1;
    waiting->arrival = ++arrivals_;
    waiting->sinceUs = clock_.nowUs();
    waiting->returning = returningSources_.noteFlow(waiting->remote, static_cast<size_t>(slot), waiting->sinceUs);
    // With a proof check, every keyed connection of its address waiting that came before it shares it.
    // Without, the connection it belongs to is the newest of its address: when that one lacks the slot,
    // the flow is its own; else it waits for its late check. A returning flow is no new socket of its
    // client's: it would be the slot's only flow, and get all of it.
    if (proofCheck_) {
      sharing = shareWithKeyedLocked(waiting);
    } else {
      joined = waiting->returning ? nullptr : provedLackingLocked(waiting->ip, slot, waiting->arrival);
    }
    if (joined) {
      joined->flows[static_cast<size_t>(slot)].push_back(waiting);
    } else if (!sharing.empty() && !earlierUnprovedLocked(waiting->ip, waiting->arrival)) {
      // Shared, and no connection that could still take it waits: it need not wait in the room.
      shared = true;
    } else {
      // It belongs to the newest connection of its address waiting, if any: it counts against that one.
      uint64_t owner = 0;
      if (auto it = unprovedArrivalsByIp_.find(waiting->ip); it != unprovedArrivalsByIp_.end() && !it->second.empty())
        owner = *it->second.rbegin();
      for (const auto& pending : proved_)
        if (pending->ip == waiting->ip) owner = std::max(owner, pending->arrival);
      waiting->claimable = owner != 0;
      waiting->owner = owner;
      displaced = waitingFlows_.add(waiting);
    }
    forgetClosedLocked();
  }
  // What was pushed out goes at once, with what it holds: neither its check nor anything else keeps it.
  const bool refused = std::find(displaced.begin(), displaced.end(), waiting) != displaced.end();
  for (const auto& old : displaced) discard(old);
  displaced.clear();
  if (joined) return tryAssemble(joined);
  for (const auto& pending : sharing) tryAssemble(pending);
  if (!refused && !shared) scheduleLateCheck(waiting);
}

void HostListener::scheduleLateCheck(const std::shared_ptr<WaitingFlow>& waiting) {
  std::weak_ptr<WaitingFlow> weakWaiting = waiting;
  auto check = scheduleCheck(lateChildDelayUs, [weakWaiting](HostListener& self) {
    if (auto held = weakWaiting.lock()) self.lateChildCheck(held);
  });
  bool stillWaiting;
  {
    std::lock_guard guard(mutex_);
    stillWaiting = waitingFlows_.contains(waiting);
    if (stillWaiting) waiting->lateCheck = check;
  }
  if (!stillWaiting) cancelCheck(check);
}

void HostListener::waitIdle() { q_->sync([] {}); }

void HostListener::lateChildCheck(const std::shared_ptr<WaitingFlow>& waiting) {
  enum class Next { wait, join, adopt, refuse, drop, leave } next;
  std::shared_ptr<DirectSessionTransport> target;
  std::shared_ptr<PendingConnection> joined;
  std::optional<std::string> lineEnd;
  {
    std::lock_guard guard(mutex_);
    forgetClosedLocked();
    // A proved connection of its address took it, or it was pushed out.
    if (!waitingFlows_.contains(waiting)) return;
    waiting->lateCheck.reset();  // this one, running now
    const bool expired = clock_.nowUs() - waiting->sinceUs >= pendingConnectionTimeoutUs;
    for (auto live = liveTransports_.rbegin(); live != liveTransports_.rend() && !target; ++live)
      if (ipPart((*live)->remoteDescription()) == waiting->ip) target = *live;
    // Another address's session can take it only once it has its key: one still at the handshake (a
    // flood's connection, maybe) would refuse it, and the client that moved address would lose it.
    for (auto live = liveTransports_.rbegin(); live != liveTransports_.rend() && !target; ++live)
      if ((*live)->adoptsFlows(waiting->slot)) target = *live;
    joined = waiting->returning ? nullptr : provedLackingLocked(waiting->ip, waiting->slot, waiting->arrival);
    if (waiting->shared) {
      // Keyed connections of its address share it: it waits in the room only while one that came before
      // it has yet to prove the gate; its shares keep it after.
      next = !expired && earlierUnprovedLocked(waiting->ip, waiting->arrival) ? Next::wait : Next::leave;
    } else if (expired) {
      next = Next::drop;
    } else if (joined) {
      // A connection of its address that proved itself still lacks the slot: the flow came late, and
      // a newer connection of the address that has not proved itself in all this time is not its client's.
      next = Next::join;
    } else if (earlierUnprovedLocked(waiting->ip, waiting->arrival) || !target) {
      // Its own connection may still prove itself (a client 100 ms away speaks after its flows), or
      // there is no session to offer it to yet.
      next = Next::wait;
    } else if (!target->adoptsFlows(waiting->slot)) {
      // Its address's session has no key yet (it waits at the handshake gate, as a flood's keyed
      // connections do): refused here, its line under the listener's one budget, not each flow's.
      next = Next::refuse;
    } else {
      next = Next::adopt;
    }
    if (next != Next::wait) waitingFlows_.remove(waiting);
    if (next == Next::join) joined->flows[static_cast<size_t>(waiting->slot)].push_back(waiting);
    if (next == Next::adopt || next == Next::refuse) lineEnd = lateFlowLog_.admit(clock_.nowUs());
  }
  if (next == Next::wait) return scheduleLateCheck(waiting);
  if (next == Next::leave) return;
  if (next == Next::drop) return waiting->flow->close();
  if (next == Next::join) return tryAssemble(joined);
  if (next == Next::refuse) {
    waiting->flow->close();
    const auto& box = waiting->slot == Slot::video   ? target->videoBox()
                      : waiting->slot == Slot::audio ? target->audioBox()
                                                     : target->inputBox();
    if (lineEnd && box)
      log("🔁 " + box->label() + ": spóźnione dziecko " + waiting->remote +
          " odrzucone — brak weryfikatora (sesja bez E2E)" + *lineEnd);
    return;
  }
  if (lineEnd) {
    log(std::string("🔁 listener: spóźnione dziecko ") + slotName(waiting->slot) + " od " + waiting->remote +
        " → kandydat adopcji w żywej sesji" + *lineEnd);
  }
  target->adopt(waiting->slot, waiting->flow, waiting->remote);
}

void HostListener::tryAssemble(const std::shared_ptr<PendingConnection>& pending) {
  std::shared_ptr<DirectSessionTransport> transport;
  std::optional<tavlo::Scheduler::JobId> connectionCheck;
  {
    std::lock_guard guard(mutex_);
    if (std::find(proved_.begin(), proved_.end(), pending) == proved_.end()) return;
    for (const auto& flows : pending->flows)
      if (flows.empty()) return;
    removePendingLocked(pending);
    connectionCheck = std::exchange(pending->expiry, std::nullopt);
    std::array<PendingConnection::Flows, 3> flows = std::exchange(pending->flows, {});

    const tavlo::Clock& clock = clock_;
    // Of several flows of a slot, the session keeps the one whose datagram first opens under its key.
    auto box = [&](Slot slot, const char* label) {
      std::vector<RebindableUDPFlow::Source> sources;
      for (const auto& waiting : flows[static_cast<size_t>(slot)]) {
        std::shared_ptr<ForwardableFlow> flow = waiting->shared ? waiting->shared->share() : waiting->flow;
        sources.push_back(
            RebindableUDPFlow::Source{std::move(flow), waiting->flow->remoteEndpointDescription(), waiting->returning});
      }
      return RebindableUDPFlow::create(std::move(sources), label, clock);
    };
    auto inputBox = box(Slot::inputUnreliable, "input");
    auto videoBox = box(Slot::video, "video");
    auto audioBox = box(Slot::audio, "audio");
    for (auto* box : {&inputBox, &videoBox, &audioBox}) (*box)->setOnLog(onLog_);
    DirectSessionTransport::Parts parts;
    parts.mux = pending->mux;
    parts.video = videoBox;
    parts.audio = audioBox;
    parts.videoBox = videoBox;
    parts.audioBox = audioBox;
    parts.inputBox = inputBox;
    parts.remoteDescription = pending->remote;
    transport = std::make_shared<DirectSessionTransport>(std::move(parts));

    forgetClosedLocked();
    liveTransports_.push_back(transport);
    while (liveTransports_.size() > maxLiveTransports) liveTransports_.erase(liveTransports_.begin());
  }
  if (connectionCheck) cancelCheck(*connectionCheck);
  if (pending->readFirst) {
    pending->mux->startAlreadyReady(pending->firstBytes);  // the first packet is the stream's first frame
    pending->firstBytes = {};
  } else {
    pending->mux->start([](bool) {});
  }
  sessions_.send(transport);
}

}  // namespace vela
