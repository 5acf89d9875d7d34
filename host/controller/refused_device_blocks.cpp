#include "host/controller/refused_device_blocks.hpp"

#include <algorithm>

#include "transport/peer_address_key.hpp"

namespace tavlo {

namespace {
// The widest block the peer counts under: its /24, its /48, or a relayed peer's key.
std::string blockOf(const std::string& remote) { return vela::peerAddressBlocks(remote).front(); }
}  // namespace

void RefusedDeviceBlocks::noteRefused(const std::string& remote, uint64_t nowUs) {
  const std::string key = blockOf(remote);
  std::lock_guard guard(mutex_);
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    found->second->refusedUs = nowUs;
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  if (capacity_ == 0) return;
  if (order_.size() >= capacity_) {
    byKey_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Block{key, nowUs, nowUs});
  byKey_.emplace(key, std::prev(order_.end()));
}

bool RefusedDeviceBlocks::mayKey(const std::string& remote, uint64_t nowUs) {
  const std::string key = blockOf(remote);
  std::lock_guard guard(mutex_);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return true;
  Block& block = *found->second;
  if (nowUs - std::min(nowUs, block.refusedUs) >= forgetAfterUs) {
    order_.erase(found->second);
    byKey_.erase(found);
    return true;
  }
  const uint64_t pace = std::max(block.paceUs, nowUs);
  if (pace - nowUs > uint64_t(keyBurst - 1) * keyIntervalUs) return false;
  block.paceUs = pace + keyIntervalUs;
  return true;
}

size_t RefusedDeviceBlocks::size() const {
  std::lock_guard guard(mutex_);
  return order_.size();
}

}  // namespace tavlo
