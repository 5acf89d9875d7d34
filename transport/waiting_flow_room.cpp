#include "transport/waiting_flow_room.hpp"

#include <algorithm>

namespace vela {

WaitingFlowRoom::WaitingFlowRoom(size_t unclaimedCap, size_t claimableCap)
    : unclaimed_(unclaimedCap, perSlotCap), claimable_(claimableCap, claimablePerSlotCap) {}

tavlo::CappedWaitingList<WaitingFlow>& WaitingFlowRoom::roomOf(const WaitingFlow& waiting) {
  return waiting.claimable ? claimable_ : unclaimed_;
}

std::vector<std::shared_ptr<WaitingFlow>> WaitingFlowRoom::add(const std::shared_ptr<WaitingFlow>& waiting) {
  // The slot under the address: the per-address cap counts the flows of one address and slot.
  std::vector<std::string> filing = waiting->blocks;
  filing.push_back(slotName(waiting->slot));
  std::vector<std::shared_ptr<WaitingFlow>> displaced = roomOf(*waiting).add(filing, waiting);
  for (const auto& old : displaced) erase(old);
  byIp_[waiting->ip].push_back(waiting);
  waitingCount_ += 1;
  return displaced;
}

bool WaitingFlowRoom::contains(const std::shared_ptr<WaitingFlow>& waiting) const {
  auto it = byIp_.find(waiting->ip);
  return it != byIp_.end() && std::find(it->second.begin(), it->second.end(), waiting) != it->second.end();
}

void WaitingFlowRoom::remove(const std::shared_ptr<WaitingFlow>& waiting) { erase(waiting); }

void WaitingFlowRoom::erase(const std::shared_ptr<WaitingFlow>& flow) {
  // A copy: the caller's reference may be the very entry erased below.
  const std::shared_ptr<WaitingFlow> waiting = flow;
  roomOf(*waiting).forget(waiting);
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
