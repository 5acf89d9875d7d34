#include "tools/relay/relay_connection_room.hpp"

#include <limits>

namespace tavlo::relay {

RelayConnectionRoom::RelayConnectionRoom(Caps caps)
    : caps_(caps),
      unpaired_(CappedWaitingList<Entry>::Caps{std::numeric_limits<size_t>::max(), caps.unpairedPerAddress,
                                                std::numeric_limits<size_t>::max(), caps.unpairedSparedForUs}) {}

RelayConnectionRoom::Admission RelayConnectionRoom::accepted(ConnectionId id, const std::string& address,
                                                             uint64_t nowUs) {
  Admission out;
  // The total is the last resort, for peers of many addresses: a newcomer to a full service waits outside.
  if (held_.size() >= caps_.total) return out;
  auto entry = std::make_shared<Entry>(Entry{id});
  for (const auto& old : unpaired_.add(std::vector<std::string>{address}, entry, nowUs)) {
    if (old == entry) return out;  // the one it would push out is too young
    out.displaced.push_back(old->id);
    held_.erase(old->id);
  }
  held_[id] = Held{std::move(entry), address};
  out.held = true;
  return out;
}

bool RelayConnectionRoom::maySettle(ConnectionId id) const {
  auto found = held_.find(id);
  if (found == held_.end()) return false;
  if (!found->second.entry) return true;  // settled already
  return settled(found->second.address) < caps_.settledPerAddress;
}

bool RelayConnectionRoom::settle(ConnectionId id) {
  if (!maySettle(id)) return false;
  Held& held = held_.at(id);
  if (!held.entry) return true;
  unpaired_.forget(held.entry);
  held.entry.reset();
  settledPerAddress_[held.address] += 1;
  return true;
}

void RelayConnectionRoom::closed(ConnectionId id) {
  auto found = held_.find(id);
  if (found == held_.end()) return;
  if (found->second.entry) {
    unpaired_.forget(found->second.entry);
  } else if (auto count = settledPerAddress_.find(found->second.address);
             count != settledPerAddress_.end() && --count->second == 0) {
    settledPerAddress_.erase(count);
  }
  held_.erase(found);
}

size_t RelayConnectionRoom::unpaired(const std::string& address) const {
  size_t count = 0;
  for (const auto& [id, held] : held_)
    if (held.entry && held.address == address) ++count;
  return count;
}

size_t RelayConnectionRoom::settled(const std::string& address) const {
  auto found = settledPerAddress_.find(address);
  return found == settledPerAddress_.end() ? 0 : found->second;
}

}  // namespace tavlo::relay
