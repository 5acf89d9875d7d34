#include "host/controller/device_admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/controller/device_names.hpp"
#include "hostcore/session/client_hello_facts.hpp"
#include "transport/peer_address_key.hpp"

namespace tavlo {

namespace {

constexpr size_t newRow = std::numeric_limits<size_t>::max();

std::string blockOf(const std::string& peer) { return vela::peerAddressBlocks(peer).front(); }

DevicePrompt promptOf(const vela::DeviceAsking& asking, uint64_t nowUs) {
  DevicePrompt prompt;
  prompt.key = asking.clientKey;
  prompt.keyText = vela::printableText(asking.clientKey);
  prompt.name = vela::printableText(asking.deviceName);
  prompt.nameRead = nameAsRead(asking.deviceName);
  prompt.platform = vela::deviceLabel(asking.platform);
  prompt.byName = asking.byName;
  prompt.peer = asking.peer;
  prompt.askedAtUs = nowUs;
  return prompt;
}

size_t countOfBlock(const std::vector<DevicePrompt>& list, const std::string& block) {
  return size_t(std::count_if(list.begin(), list.end(), [&](const DevicePrompt& p) { return blockOf(p.peer) == block; }));
}

// Where a new device's question goes: appended (shown.size()), in place of the row returned, or to no
// row for now. Over its block's cap it takes its block's oldest row; over the cap of all, the oldest row
// of the block holding the most; either only once that row was shown promptHeldUs.
std::optional<size_t> rowFor(const std::vector<DevicePrompt>& shown, const std::string& block, uint64_t nowUs) {
  std::map<std::string, size_t> perBlock;
  for (const DevicePrompt& p : shown) perBlock[blockOf(p.peer)] += 1;
  std::string closing = block;
  if (perBlock[block] < DeviceAdmission::promptsPerBlock) {
    if (shown.size() < DeviceAdmission::promptsShown) return shown.size();
    for (const DevicePrompt& p : shown) {
      if (perBlock[blockOf(p.peer)] > perBlock[closing]) closing = blockOf(p.peer);
    }
  }
  auto oldest = std::find_if(shown.begin(), shown.end(), [&](const DevicePrompt& p) { return blockOf(p.peer) == closing; });
  if (oldest == shown.end() || nowUs - oldest->askedAtUs < DeviceAdmission::promptHeldUs) return std::nullopt;
  return static_cast<size_t>(oldest - shown.begin());
}

}  // namespace

DeviceAdmission::DeviceAdmission(std::shared_ptr<KnownDevices> known, const Clock& clock)
    : known_(std::move(known)), clock_(clock) {}

DevicePrompt* DeviceAdmission::find(std::vector<DevicePrompt>& list, const DeviceId& device) {
  auto it = std::find_if(list.begin(), list.end(), [&](const DevicePrompt& p) { return p.id() == device; });
  return it == list.end() ? nullptr : &*it;
}

std::optional<std::string> DeviceAdmission::lineBudget(const std::string& block, uint64_t nowUs) {
  auto it = lineBlocks_.find(block);
  if (it == lineBlocks_.end()) {
    if (lineBlocks_.size() >= lineBlocksKept) {
      auto stalest = std::min_element(lineBlocks_.begin(), lineBlocks_.end(),
                                      [](const auto& a, const auto& b) { return a.second.lastUs < b.second.lastUs; });
      lineBlocks_.erase(stalest);
    }
    it = lineBlocks_.emplace(block, BlockLines{}).first;
  }
  it->second.lastUs = nowUs;
  auto end = it->second.budget.admit(nowUs);
  if (!end) return std::nullopt;
  // The budget of all holds back only what a crowd of blocks says; the count goes with the block's line.
  if (!allLines_.admit(nowUs)) return std::nullopt;
  return end;
}

void DeviceAdmission::place(DevicePrompt prompt, size_t row, uint64_t nowUs) {
  // The question closed for it is no denial: that device is asked about again at its next hello.
  if (row < shown_.size()) {
    shown_.erase(shown_.begin() + std::ptrdiff_t(row));
    shownRow_.erase(shownRow_.begin() + std::ptrdiff_t(row));
  }
  shown_.push_back(std::move(prompt));
  shownRow_.push_back(newRow);
  placeRows(nowUs);
}

DeviceAdmission::Asked DeviceAdmission::asked(const vela::DeviceAsking& asking) {
  const uint64_t now = clock_.nowUs();
  const bool expired = expire();
  Asked out;
  out.changed = true;
  const DeviceId device{asking.clientKey, asking.byName};
  // The same device again (a client dials anew after a refusal) joins its question. Only an address of
  // its own moves it; a new port of the same address changes nothing the user reads.
  auto join = [&](DevicePrompt& open) {
    open.asks += 1;
    const bool moved = vela::peerAddressKey(open.peer) != vela::peerAddressKey(asking.peer);
    if (moved) open.peer = asking.peer;
    return moved;
  };
  if (DevicePrompt* open = find(shown_, device)) {
    if (join(*open)) {
      shownRow_[size_t(open - shown_.data())] = newRow;
      placeRows(now);
    }
    return out;
  }
  if (DevicePrompt* open = find(waiting_, device)) {
    join(*open);
    // Dialling again, it takes a row when there is room for it now.
    if (std::optional<size_t> row = rowFor(shown_, blockOf(open->peer), now)) {
      DevicePrompt prompt = std::move(*open);
      prompt.askedAtUs = now;
      waiting_.erase(waiting_.begin() + (open - waiting_.data()));
      place(std::move(prompt), *row, now);
    }
    return out;
  }
  if (denied_.contains(device)) {
    Asked held;
    held.changed = expired;
    return held;
  }
  DevicePrompt prompt = promptOf(asking, now);
  const std::string block = blockOf(prompt.peer);
  out.firstAsk = true;
  out.lineEnd = lineBudget(block, now);
  out.prompt = prompt;
  if (std::optional<size_t> row = rowFor(shown_, block, now)) {
    place(std::move(prompt), *row, now);
    out.shown = true;
    return out;
  }
  // No row for now: it waits, within caps of its own, and comes to a row as one frees.
  if (countOfBlock(waiting_, block) >= waitingPerBlock) {
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const DevicePrompt& p) { return blockOf(p.peer) == block; }));
  } else if (waiting_.size() >= waitingKept) {
    waiting_.erase(waiting_.begin());
  }
  waiting_.push_back(std::move(prompt));
  return out;
}

void DeviceAdmission::fillRows(uint64_t nowUs) {
  for (auto it = waiting_.begin(); it != waiting_.end() && shown_.size() < promptsShown;) {
    if (countOfBlock(shown_, blockOf(it->peer)) >= promptsPerBlock) {
      ++it;
      continue;
    }
    // Its question is open from now: its two minutes, and the time it is held in its row, start here.
    it->askedAtUs = nowUs;
    shown_.push_back(std::move(*it));
    shownRow_.push_back(newRow);
    it = waiting_.erase(it);
  }
  placeRows(nowUs);
}

void DeviceAdmission::placeRows(uint64_t nowUs) {
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (shownRow_[i] == i) continue;
    shownRow_[i] = i;
    shown_[i].settled = false;
    settleAtUs_[shown_[i].id()] = nowUs + settleUs;
  }
  std::erase_if(settleAtUs_, [&](const auto& entry) { return !find(shown_, entry.first); });
}

bool DeviceAdmission::settle() {
  const uint64_t now = clock_.nowUs();
  bool changed = false;
  for (DevicePrompt& p : shown_) {
    auto at = settleAtUs_.find(p.id());
    const bool settled = at == settleAtUs_.end() || now >= at->second;
    if (settled != p.settled) {
      p.settled = settled;
      changed = true;
    }
  }
  return changed;
}

std::optional<uint64_t> DeviceAdmission::nextSettleAtUs() const {
  std::optional<uint64_t> next;
  for (const DevicePrompt& p : shown_) {
    if (p.settled) continue;
    auto at = settleAtUs_.find(p.id());
    if (at != settleAtUs_.end() && (!next || at->second < *next)) next = at->second;
  }
  return next;
}

DeviceAdmission::Allowed DeviceAdmission::allow(const DeviceId& id) {
  Allowed out;
  out.device.key = id.key;
  out.device.byName = id.byName;
  DevicePrompt* open = find(shown_, id);
  if (!open) open = find(waiting_, id);
  if (open) {
    out.device.name = open->name;
    out.device.platform = open->platform;
  }
  out.error = known_->allow(out.device);
  if (out.error) {
    // Nothing was admitted: the question stays, saying why.
    if (open) open->failure = *out.error;
    return out;
  }
  denied_.erase(id);
  closeAdmitted(id);
  return out;
}

DeviceAdmission::Denial DeviceAdmission::deny(const DeviceId& id, DevicePrompt* prompt) {
  DevicePrompt* open = find(shown_, id);
  if (!open) open = find(waiting_, id);
  if (!open) return Denial::notAsked;
  if (prompt) *prompt = *open;
  if (known_->contains(id.key, id.byName)) {
    closeAdmitted(id);
    return Denial::admittedMeanwhile;
  }
  holdDenial(id, clock_.nowUs());
  closeAdmitted(id);
  return Denial::denied;
}

bool DeviceAdmission::closeAdmitted(const DeviceId& id) {
  bool closed = false;
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i].id() != id) continue;
    shown_.erase(shown_.begin() + std::ptrdiff_t(i));
    shownRow_.erase(shownRow_.begin() + std::ptrdiff_t(i));
    closed = true;
    break;
  }
  closed = std::erase_if(waiting_, [&](const DevicePrompt& p) { return p.id() == id; }) > 0 || closed;
  if (closed) fillRows(clock_.nowUs());
  return closed;
}

void DeviceAdmission::holdDenial(const DeviceId& device, uint64_t nowUs) {
  denied_.erase(device);
  while (denied_.size() >= deniedKept) {
    auto oldest = std::min_element(denied_.begin(), denied_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    denied_.erase(oldest);
  }
  denied_[device] = nowUs;
}

bool DeviceAdmission::expire() {
  const uint64_t now = clock_.nowUs();
  std::erase_if(denied_, [&](const auto& entry) { return now - entry.second >= promptUs; });
  std::erase_if(waiting_, [&](const DevicePrompt& p) { return now - p.askedAtUs >= promptUs; });
  bool changed = false;
  for (size_t i = shown_.size(); i-- > 0;) {
    if (now - shown_[i].askedAtUs < promptUs) continue;
    shown_.erase(shown_.begin() + std::ptrdiff_t(i));
    shownRow_.erase(shownRow_.begin() + std::ptrdiff_t(i));
    changed = true;
  }
  if (changed) fillRows(now);
  return changed;
}

void DeviceAdmission::sessionEnded(bool parked) {
  if (parked) parked_ = running_;
  running_.reset();
}

DeviceAdmission::Forgotten DeviceAdmission::forgotten() {
  Forgotten out;
  if (!watching() || known_->refusal()) return out;
  if (running_ && !admits(*running_)) out.running = std::exchange(running_, std::nullopt);
  if (parked_ && !admits(*parked_)) out.parked = std::exchange(parked_, std::nullopt);
  return out;
}

}  // namespace tavlo
