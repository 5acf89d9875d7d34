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
    // The slot under the address: the per-address cap counts the flows of one address and slot.
    std::vector<std::string> filing = waiting->blocks;
    filing.push_back(slotName(waiting->slot));
    displaced = unclaimed_.add(filing, waiting);
    for (const auto& old : displaced) erase(old);
  }
  byIp_[waiting->ip].push_back(waiting);
  waitingCount_ += 1;
  return displaced;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::addClaimable(const std::shared_ptr<WaitingFlow>& waiting) {
  std::vector<std::shared_ptr<WaitingFlow>> displaced;
  const size_t slot = static_cast<size_t>(waiting->slot);
  // Over its connection's share of the slot, the oldest of them goes: only its own address sent it.
  if (auto it = byOwner_.find(waiting->owner); it != byOwner_.end()) {
    while (it->second[slot].size() >= claimablePerSlotCap) {
      displaced.push_back(it->second[slot].front());
      erase(displaced.back());
      it = byOwner_.find(waiting->owner);
      if (it == byOwner_.end()) break;
    }
  }
  if (claimableCount_ >= claimableCap_) {
    // The room holds more than one entry per slot of each connection: the oldest flow of the slot
    // holding the most goes. A slot's only flow is never pushed out: with none fuller, the newcomer is
    // refused (a slot of its own connection's already holds a flow, or the room is full of lone flows).
    std::shared_ptr<WaitingFlow> oldest;
    size_t most = 1;
    for (const auto& [owner, flows] : byOwner_) {
      for (const auto& slotFlows : flows) {
        if (slotFlows.size() > most ||
            (slotFlows.size() == most && most > 1 && slotFlows.front()->arrival < oldest->arrival)) {
          most = slotFlows.size();
          oldest = slotFlows.front();
        }
      }
    }
    if (!oldest) {
      displaced.push_back(waiting);
      return displaced;
    }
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
    auto& slot = taken.bySlot[static_cast<size_t>(waiting->slot)];
    slot.push_back(waiting);
    if (slot.size() > perSlot) {
      taken.surplus.push_back(slot.front());
      slot.erase(slot.begin());
    }
  }
  return taken;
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
