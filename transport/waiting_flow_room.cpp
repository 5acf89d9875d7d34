#include "transport/waiting_flow_room.hpp"

#include <algorithm>

namespace vela {

WaitingFlowRoom::WaitingFlowRoom(size_t unclaimedCap, size_t claimableCap)
    : unclaimed_(unclaimedCap, perSlotCap), claimableCap_(std::max<size_t>(claimableCap, 1)) {}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::add(const std::shared_ptr<WaitingFlow>& waiting) {
  std::vector<std::shared_ptr<WaitingFlow>> displaced;
  if (waiting->claimable) {
    displaced = addClaimable(waiting);
    if (!displaced.empty() && displaced.back() == waiting) return displaced;  // refused: it never waited
  } else {
    // Over its address's share of the slot, a returning flow goes itself, and a fresh one pushes out the
    // oldest returning one before the list's cap would push out the address's oldest, maybe fresh.
    const auto held = unclaimedOfSlot(*waiting);
    if (held.size() >= perSlotCap) {
      if (waiting->returning) return {waiting};
      auto returning = std::find_if(held.begin(), held.end(), [](const auto& flow) { return flow->returning; });
      if (returning != held.end()) {
        displaced.push_back(*returning);
        erase(*returning);
      }
    }
    // The slot under the address: the per-address cap counts the flows of one address and slot.
    std::vector<std::string> filing = waiting->blocks;
    filing.push_back(slotName(waiting->slot));
    const auto pushedOut = unclaimed_.add(filing, waiting);
    for (const auto& old : pushedOut) erase(old);
    displaced.insert(displaced.end(), pushedOut.begin(), pushedOut.end());
  }
  byIp_[waiting->ip].push_back(waiting);
  waitingCount_ += 1;
  return displaced;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::unclaimedOfSlot(const WaitingFlow& waiting) const {
  std::vector<std::shared_ptr<WaitingFlow>> held;
  auto it = byIp_.find(waiting.ip);
  if (it == byIp_.end()) return held;
  for (const auto& flow : it->second)
    if (!flow->claimable && flow->slot == waiting.slot) held.push_back(flow);
  return held;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::addClaimable(const std::shared_ptr<WaitingFlow>& waiting) {
  std::vector<std::shared_ptr<WaitingFlow>> displaced;
  const size_t slot = static_cast<size_t>(waiting->slot);
  // Over its connection's share of the slot for its kind, fresh or returning, the oldest of that kind
  // goes (only its own address sent it): returning flows never push out a fresh one, nor fresh ones a
  // returning one (a client's port may be one its address sent from lately).
  const auto sameKind = [&](const auto& flow) { return flow->returning == waiting->returning; };
  for (auto it = byOwner_.find(waiting->owner); it != byOwner_.end(); it = byOwner_.find(waiting->owner)) {
    const auto& flows = it->second[slot];
    if (size_t(std::count_if(flows.begin(), flows.end(), sameKind)) < claimablePerSlotCap) break;
    const std::shared_ptr<WaitingFlow> old = *std::find_if(flows.begin(), flows.end(), sameKind);
    displaced.push_back(old);
    erase(old);
  }
  if (claimableCount_ >= claimableCap_) {
    // The room holds more than one entry per slot of each connection: the oldest flow of the slot
    // holding the most goes (its oldest returning one, if any). A slot's only flow is never pushed out:
    // with none fuller, the newcomer is refused (a slot of its own connection's already holds a flow, or
    // the room is full of lone flows).
    const std::vector<std::shared_ptr<WaitingFlow>>* fullest = nullptr;
    size_t most = 1;
    for (const auto& [owner, flows] : byOwner_) {
      for (const auto& slotFlows : flows) {
        if (slotFlows.size() > most ||
            (slotFlows.size() == most && most > 1 && slotFlows.front()->arrival < fullest->front()->arrival)) {
          most = slotFlows.size();
          fullest = &slotFlows;
        }
      }
    }
    if (!fullest) {
      displaced.push_back(waiting);
      return displaced;
    }
    auto returning = std::find_if(fullest->begin(), fullest->end(), [](const auto& flow) { return flow->returning; });
    const std::shared_ptr<WaitingFlow> oldest = returning != fullest->end() ? *returning : fullest->front();
    displaced.push_back(oldest);
    erase(oldest);
  }
  byOwner_[waiting->owner][slot].push_back(waiting);
  claimableCount_ += 1;
  return displaced;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::dropOwnedBy(uint64_t owner) {
  std::vector<std::shared_ptr<WaitingFlow>> dropped;
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return dropped;
  for (const auto& flows : it->second) dropped.insert(dropped.end(), flows.begin(), flows.end());
  std::sort(dropped.begin(), dropped.end(), [](const auto& a, const auto& b) { return a->arrival < b->arrival; });
  for (const auto& waiting : dropped) erase(waiting);
  return dropped;
}

bool WaitingFlowRoom::contains(const std::shared_ptr<WaitingFlow>& waiting) const {
  auto it = byIp_.find(waiting->ip);
  return it != byIp_.end() && std::find(it->second.begin(), it->second.end(), waiting) != it->second.end();
}

void WaitingFlowRoom::remove(const std::shared_ptr<WaitingFlow>& waiting) { erase(waiting); }

void WaitingFlowRoom::erase(const std::shared_ptr<WaitingFlow>& flow) {
  // A copy: the caller's reference may be the very entry erased below.
  const std::shared_ptr<WaitingFlow> waiting = flow;
  if (!waiting->claimable) {
    unclaimed_.forget(waiting);
  } else if (auto owned = byOwner_.find(waiting->owner); owned != byOwner_.end()) {
    auto& slotFlows = owned->second[static_cast<size_t>(waiting->slot)];
    const size_t before = slotFlows.size();
    std::erase(slotFlows, waiting);
    claimableCount_ -= before - slotFlows.size();
    if (std::all_of(owned->second.begin(), owned->second.end(), [](const auto& flows) { return flows.empty(); }))
      byOwner_.erase(owned);
  }
  auto it = byIp_.find(waiting->ip);
  if (it == byIp_.end()) return;
  const size_t before = it->second.size();
  std::erase(it->second, waiting);
  waitingCount_ -= before - it->second.size();
  if (it->second.empty()) byIp_.erase(it);
}

WaitingFlowRoom::Taken WaitingFlowRoom::takeAfter(const std::string& ip, uint64_t arrival, size_t perSlot) {
  Taken taken;
  auto it = byIp_.find(ip);
  if (it == byIp_.end()) return taken;
  std::vector<std::shared_ptr<WaitingFlow>> after;
  for (const auto& waiting : it->second)
    if (waiting->arrival > arrival) after.push_back(waiting);
  for (const auto& waiting : after) {
    erase(waiting);
    taken.bySlot[static_cast<size_t>(waiting->slot)].push_back(waiting);
  }
  for (auto& flows : taken.bySlot) keepPreferred(flows, perSlot, taken.surplus);
  return taken;
}

WaitingFlowRoom::Taken WaitingFlowRoom::shareAfter(const std::string& ip, uint64_t arrival, size_t perSlot) const {
  Taken shared;
  auto it = byIp_.find(ip);
  if (it == byIp_.end()) return shared;
  for (const auto& waiting : it->second)
    if (waiting->arrival > arrival) shared.bySlot[static_cast<size_t>(waiting->slot)].push_back(waiting);
  for (auto& flows : shared.bySlot) keepPreferred(flows, perSlot, shared.surplus);
  return shared;
}

void WaitingFlowRoom::keepPreferred(std::vector<std::shared_ptr<WaitingFlow>>& flows, size_t perSlot,
                                    std::vector<std::shared_ptr<WaitingFlow>>& surplus) {
  std::sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) { return a->arrival < b->arrival; });
  std::array<std::vector<std::shared_ptr<WaitingFlow>>, 2> kinds;  // returning, fresh
  for (auto& flow : flows) kinds[flow->returning ? 0 : 1].push_back(std::move(flow));
  flows.clear();
  for (auto& kind : kinds) {
    const size_t over = kind.size() > perSlot ? kind.size() - perSlot : 0;
    surplus.insert(surplus.end(), kind.begin(), kind.begin() + ptrdiff_t(over));
    flows.insert(flows.end(), kind.begin() + ptrdiff_t(over), kind.end());
  }
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::takeBefore(const std::string& ip, uint64_t arrival) {
  std::vector<std::shared_ptr<WaitingFlow>> before;
  auto it = byIp_.find(ip);
  if (it == byIp_.end()) return before;
  for (const auto& waiting : it->second)
    if (waiting->arrival < arrival) before.push_back(waiting);
  for (const auto& waiting : before) erase(waiting);
  return before;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::all() const {
  std::vector<std::shared_ptr<WaitingFlow>> flows;
  for (const auto& [ip, waiting] : byIp_) flows.insert(flows.end(), waiting.begin(), waiting.end());
  return flows;
}

}  // namespace vela
