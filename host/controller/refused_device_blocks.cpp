#include "host/controller/refused_device_blocks.hpp"

#include <algorithm>
#include <utility>

#include "transport/peer_address_key.hpp"

namespace tavlo {

RefusedDeviceBlocks::RefusedDeviceBlocks(std::shared_ptr<AdmittedAddresses> admitted, size_t capacity)
    : admitted_(admitted ? std::move(admitted) : std::make_shared<AdmittedAddresses>()), capacity_(capacity) {}

RefusedDeviceBlocks::Entry* RefusedDeviceBlocks::touch(const std::string& key, uint64_t nowUs) {
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    found->second->refusedUs = nowUs;
    order_.splice(order_.end(), order_, found->second);
    return &*found->second;
  }
  if (capacity_ == 0) return nullptr;
  if (order_.size() >= capacity_) {
    byKey_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, nowUs, nowUs, {}, false});
  byKey_.emplace(key, std::prev(order_.end()));
  return &order_.back();
}

void RefusedDeviceBlocks::noteRefused(const std::string& remote, uint64_t nowUs) {
  // Its address, then its blocks narrowest first: each block learns of the address.
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  const std::string& address = levels.back();
  std::lock_guard guard(mutex_);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    Entry* entry = touch(*level, nowUs);
    if (!entry) return;
    if (level == levels.rbegin()) {
      entry->paced = true;
      continue;
    }
    auto& addresses = entry->addresses;
    if (addresses.size() < addressesToPaceBlock && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
    entry->paced = addresses.size() >= addressesToPaceBlock;
  }
}

void RefusedDeviceBlocks::noteAdmitted(const std::string& remote) { admitted_->noteAccepted(remote); }

bool RefusedDeviceBlocks::isAdmittedAddress(const std::string& remote) const { return admitted_->holds(remote); }

RefusedDeviceBlocks::Entry* RefusedDeviceBlocks::pacedAt(const std::string& key, uint64_t nowUs) {
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  if (nowUs - std::min(nowUs, found->second->refusedUs) >= forgetAfterUs) {
    order_.erase(found->second);
    byKey_.erase(found);
    return nullptr;
  }
  return found->second->paced ? &*found->second : nullptr;
}

bool RefusedDeviceBlocks::allows(const Entry& entry, uint64_t nowUs) {
  const uint64_t pace = std::max(entry.paceUs, nowUs);
  return pace - nowUs <= uint64_t(keyBurst - 1) * keyIntervalUs;
}

bool RefusedDeviceBlocks::mayKey(const std::string& remote, uint64_t nowUs) {
  if (admitted_->holds(remote)) return true;
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  std::lock_guard guard(mutex_);
  std::vector<Entry*> paced;
  for (const std::string& level : levels) {
    if (Entry* entry = pacedAt(level, nowUs)) {
      if (!allows(*entry, nowUs)) return false;
      paced.push_back(entry);
    }
  }
  for (Entry* entry : paced) entry->paceUs = std::max(entry->paceUs, nowUs) + keyIntervalUs;
  return true;
}

size_t RefusedDeviceBlocks::size() const {
  std::lock_guard guard(mutex_);
  return order_.size();
}

}  // namespace tavlo
