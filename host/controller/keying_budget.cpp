#include "host/controller/keying_budget.hpp"

#include <algorithm>
#include <utility>

#include "transport/peer_address_key.hpp"

namespace tavlo {

namespace {

constexpr uint64_t intervalFor(uint32_t perSecond) { return 1'000'000 / perSecond; }

}  // namespace

bool KeyingBudget::Pace::allows(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const {
  return std::max(dueUs, nowUs) - nowUs <= uint64_t(burst - 1) * intervalUs;
}

bool KeyingBudget::Pace::loaded(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const {
  return std::max(dueUs, nowUs) - nowUs > uint64_t(burst / 2) * intervalUs;
}

double KeyingBudget::Pace::leftOfSecondHalf(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const {
  const uint64_t whole = uint64_t(burst) * intervalUs;
  const uint64_t half = uint64_t(burst / 2) * intervalUs;
  const uint64_t spent = std::max(dueUs, nowUs) - nowUs;
  if (spent <= half) return 1;
  if (spent >= whole) return 0;
  return double(whole - spent) / double(whole - half);
}

void KeyingBudget::Pace::spend(uint64_t nowUs, uint64_t intervalUs) { dueUs = std::max(dueUs, nowUs) + intervalUs; }

KeyingBudget::KeyingBudget(std::shared_ptr<AdmittedAddresses> admitted, size_t capacity, uint64_t seed)
    : admitted_(admitted ? std::move(admitted) : std::make_shared<AdmittedAddresses>()),
      capacity_(capacity),
      chance_(seed) {}

uint64_t KeyingBudget::freshSeed() { return (uint64_t(std::random_device{}()) << 32) ^ std::random_device{}(); }

KeyingBudget::Entry* KeyingBudget::find(const std::string& key, uint64_t nowUs) {
  auto found = byKey_.find(key);
  if (found == byKey_.end()) return nullptr;
  if (nowUs - std::min(nowUs, found->second->touchedUs) >= forgetAfterUs) {
    order_.erase(found->second);
    byKey_.erase(found);
    return nullptr;
  }
  return &*found->second;
}

KeyingBudget::Entry* KeyingBudget::touch(const std::string& key, uint64_t nowUs) {
  if (Entry* entry = find(key, nowUs)) {
    entry->touchedUs = nowUs;
    auto at = byKey_.at(key);
    order_.splice(order_.end(), order_, at);
    return entry;
  }
  if (capacity_ == 0) return nullptr;
  if (order_.size() >= capacity_) {
    byKey_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{key, nowUs, {}, {}, {}, {}, false});
  byKey_.emplace(key, std::prev(order_.end()));
  return &order_.back();
}

KeyingBudget::Standing KeyingBudget::standingOf(const std::string& remote) const {
  if (admitted_->holds(remote)) return Standing::admittedAddress;
  if (admitted_->holdsBlockOf(remote)) return Standing::admittedBlock;
  return Standing::stranger;
}

bool KeyingBudget::mayKey(const std::string& remote, uint64_t nowUs) {
  const Standing standing = standingOf(remote);
  // Its blocks widest first, then its address.
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  std::lock_guard guard(mutex_);
  if (standing == Standing::admittedAddress) {
    // Its own allowance, whatever strangers there were refused; past half of it, by chance (the header).
    constexpr uint64_t interval = intervalFor(admittedAddressKeysPerSecond);
    Entry* address = touch(levels.back(), nowUs);
    if (!address) return true;
    if (!address->sharePace.allows(nowUs, admittedAddressKeysPerSecond, interval)) return false;
    const double odds = address->sharePace.leftOfSecondHalf(nowUs, admittedAddressKeysPerSecond, interval);
    if (odds < 1 && std::uniform_real_distribution<double>(0, 1)(chance_) >= odds) return false;
    address->sharePace.spend(nowUs, interval);
    return true;
  }
  if (standing == Standing::admittedBlock) {
    // The block's allowance, its refusals aside; an address of it that was refused keeps its own pace.
    constexpr uint64_t interval = intervalFor(admittedBlockKeysPerSecond);
    Entry* address = find(levels.back(), nowUs);
    if (address && address->refused && !address->refusedPace.allows(nowUs, refusedBurst, refusedIntervalUs))
      return false;
    Entry* block = touch(levels[levels.size() - 2], nowUs);
    if (!block) return true;
    if (!block->sharePace.allows(nowUs, admittedBlockKeysPerSecond, interval)) return false;
    block->sharePace.spend(nowUs, interval);
    if (address && address->refused) address->refusedPace.spend(nowUs, refusedIntervalUs);
    return true;
  }
  // A stranger: the refused paces of its levels, its widest block's share under load, and the total.
  std::vector<Entry*> refused;
  for (const std::string& level : levels) {
    Entry* entry = find(level, nowUs);
    if (!entry || !entry->refused) continue;
    if (!entry->refusedPace.allows(nowUs, refusedBurst, refusedIntervalUs)) return false;
    refused.push_back(entry);
  }
  constexpr uint64_t totalInterval = intervalFor(strangerKeysPerSecond);
  constexpr uint64_t shareInterval = intervalFor(strangerBlockKeysPerSecondUnderLoad);
  if (!strangers_.allows(nowUs, strangerKeysPerSecond, totalInterval)) return false;
  Entry* widest = touch(levels.front(), nowUs);
  if (widest && strangers_.loaded(nowUs, strangerKeysPerSecond, totalInterval) &&
      !widest->sharePace.allows(nowUs, strangerBlockKeysPerSecondUnderLoad, shareInterval))
    return false;
  for (Entry* entry : refused) entry->refusedPace.spend(nowUs, refusedIntervalUs);
  if (widest) widest->sharePace.spend(nowUs, shareInterval);
  strangers_.spend(nowUs, totalInterval);
  return true;
}

void KeyingBudget::noteRefused(const std::string& remote, uint64_t nowUs) {
  // Whoever is refused at an admitted device's address is not told from the device: it spends the
  // address's allowance as it keys, never the device's standing.
  const bool admittedAddress = standingOf(remote) == Standing::admittedAddress;
  // Its address, then its blocks narrowest first: each block learns of the address.
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  const std::string& address = levels.back();
  std::lock_guard guard(mutex_);
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    Entry* entry = touch(*level, nowUs);
    if (!entry) return;
    if (level == levels.rbegin()) {
      if (admittedAddress) return;
      entry->refused = true;
      continue;
    }
    auto& addresses = entry->addresses;
    if (addresses.size() < addressesToPaceBlock && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
    entry->refused = addresses.size() >= addressesToPaceBlock;
  }
}

void KeyingBudget::noteAdmitted(const std::string& remote) { admitted_->noteAccepted(remote); }

bool KeyingBudget::mayCheckAttach(const std::string& remote, uint64_t nowUs) {
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  std::lock_guard guard(mutex_);
  for (const std::string& level : levels) {
    const Entry* entry = find(level, nowUs);
    if (entry && !entry->attachPace.allows(nowUs, attachBurst, attachIntervalUs)) return false;
  }
  return true;
}

void KeyingBudget::noteWrongAttach(const std::string& remote, uint64_t nowUs) {
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  std::lock_guard guard(mutex_);
  for (const std::string& level : levels)
    if (Entry* entry = touch(level, nowUs)) entry->attachPace.spend(nowUs, attachIntervalUs);
}

size_t KeyingBudget::size() const {
  std::lock_guard guard(mutex_);
  return order_.size();
}

}  // namespace tavlo
