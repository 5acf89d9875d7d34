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
  // An address at its unpaired cap makes its own room (or is refused) below; any other newcomer to a full
  // service needs a place another address gives up.
  if (held_.size() >= caps_.total && unpaired(address) < caps_.unpairedPerAddress) {
    out.sharedOut = fairShareOut(address);
    if (!out.sharedOut) return out;
    release(held_.find(*out.sharedOut));
  }
  auto entry = std::make_shared<Entry>(Entry{id});
  for (const auto& old : unpaired_.add(std::vector<std::string>{address}, entry, nowUs)) {
    if (old == entry) return out;  // the one it would push out is too young
    out.displaced.push_back(old->id);
    release(held_.find(old->id));
  }
  hold(id, Held{std::move(entry), address});
  out.held = true;
  return out;
}

std::optional<RelayConnectionRoom::ConnectionId> RelayConnectionRoom::fairShareOut(const std::string& address) const {
  if (holders_.empty()) return std::nullopt;
  const auto& [most, biggest] = *holders_.rbegin();
  if (held(address) + 1 >= most) return std::nullopt;
  // Its unpaired connections wait for nothing it has proved; a settled one is a host's or a session's.
  const std::set<ConnectionId>& ids = byAddress_.at(biggest);
  for (ConnectionId old : ids)
    if (held_.at(old).entry) return old;
  return *ids.begin();
}

void RelayConnectionRoom::hold(ConnectionId id, Held held) {
  const size_t before = this->held(held.address);
  if (before > 0) holders_.erase({before, held.address});
  holders_.insert({before + 1, held.address});
  byAddress_[held.address].insert(id);
  held_[id] = std::move(held);
}

void RelayConnectionRoom::release(std::map<ConnectionId, Held>::iterator found) {
  if (found == held_.end()) return;
  const std::string& address = found->second.address;
  if (found->second.entry) {
    unpaired_.forget(found->second.entry);
  } else if (auto count = settledPerAddress_.find(address); count != settledPerAddress_.end() && --count->second == 0) {
    settledPerAddress_.erase(count);
  }
  auto ids = byAddress_.find(address);
  const size_t before = ids->second.size();
  holders_.erase({before, address});
  ids->second.erase(found->first);
  if (ids->second.empty()) {
    byAddress_.erase(ids);
  } else {
    holders_.insert({before - 1, address});
  }
  held_.erase(found);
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

void RelayConnectionRoom::closed(ConnectionId id) { release(held_.find(id)); }

size_t RelayConnectionRoom::held(const std::string& address) const {
  auto found = byAddress_.find(address);
  return found == byAddress_.end() ? 0 : found->second.size();
}

size_t RelayConnectionRoom::unpaired(const std::string& address) const { return held(address) - settled(address); }

size_t RelayConnectionRoom::settled(const std::string& address) const {
  auto found = settledPerAddress_.find(address);
  return found == settledPerAddress_.end() ? 0 : found->second;
}

}  // namespace tavlo::relay
