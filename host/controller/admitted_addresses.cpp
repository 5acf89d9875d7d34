#include "host/controller/admitted_addresses.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/runtime/private_files.hpp"
#include "protocol/transport_interfaces.hpp"
#include "transport/peer_address_key.hpp"

namespace tavlo {

uint64_t AdmittedAddresses::systemSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

AdmittedAddresses::AdmittedAddresses(size_t capacity, WallClock wallClock)
    : capacity_(capacity), wallClock_(std::move(wallClock)) {}

std::optional<std::string> AdmittedAddresses::addressOf(const std::string& remote) {
  std::string address = vela::peerAddressBlocks(remote).back();
  // A relayed peer's key is "relay/klient/<address>"; without an address it stands for everyone relayed.
  if (vela::isRelayedDescription(remote) && (address.find('/') == address.rfind('/') || address.back() == '/'))
    return std::nullopt;
  if (!isKeepableAddress(address)) return std::nullopt;
  return address;
}

void AdmittedAddresses::trim(uint64_t nowS) {
  std::erase_if(oldestFirst_, [&](const AdmittedAddress& entry) { return entry.acceptedAtS + keptForS <= nowS; });
  if (oldestFirst_.size() > capacity_)
    oldestFirst_.erase(oldestFirst_.begin(), oldestFirst_.end() - static_cast<std::ptrdiff_t>(capacity_));
  blocks_.clear();
  for (const AdmittedAddress& entry : oldestFirst_) blocks_.push_back(narrowestBlockOf(entry.address));
}

std::string AdmittedAddresses::narrowestBlockOf(const std::string& address) {
  if (vela::isRelayedDescription(address)) return {};
  const std::vector<std::string> levels = vela::peerAddressBlocks(address);
  return levels.size() < 2 ? std::string() : levels[levels.size() - 2];
}

bool AdmittedAddresses::holdsBlockOf(const std::string& remote) const {
  if (vela::isRelayedDescription(remote)) return false;
  const std::vector<std::string> levels = vela::peerAddressBlocks(remote);
  if (levels.size() < 2) return false;
  const std::string& block = levels[levels.size() - 2];
  const uint64_t nowS = wallClock_();
  std::lock_guard guard(mutex_);
  for (size_t i = 0; i < oldestFirst_.size() && i < blocks_.size(); ++i)
    if (blocks_[i] == block && oldestFirst_[i].acceptedAtS + keptForS > nowS) return true;
  return false;
}

void AdmittedAddresses::noteAccepted(const std::string& remote) {
  const std::optional<std::string> address = addressOf(remote);
  if (!address || capacity_ == 0) return;
  const uint64_t nowS = wallClock_();
  std::vector<AdmittedAddress> snapshot;
  uint64_t version = 0;
  {
    std::lock_guard guard(mutex_);
    auto found = std::find_if(oldestFirst_.begin(), oldestFirst_.end(),
                              [&](const AdmittedAddress& entry) { return entry.address == *address; });
    // Written again only when new, or when the file was last written long ago: a device that dials often
    // costs no write each time, and the times the file holds are never older than rewriteAfterS.
    const bool due = found == oldestFirst_.end() || lastWriteS_ + rewriteAfterS <= nowS;
    if (found != oldestFirst_.end()) oldestFirst_.erase(found);
    oldestFirst_.push_back(AdmittedAddress{*address, nowS});
    trim(nowS);
    if (!due) return;
    lastWriteS_ = nowS;
    snapshot = oldestFirst_;
    version = ++version_;
  }
  write(snapshot, version);
}

bool AdmittedAddresses::holds(const std::string& remote) const {
  const std::optional<std::string> address = addressOf(remote);
  if (!address) return false;
  const uint64_t nowS = wallClock_();
  std::lock_guard guard(mutex_);
  return std::any_of(oldestFirst_.begin(), oldestFirst_.end(), [&](const AdmittedAddress& entry) {
    return entry.address == *address && entry.acceptedAtS + keptForS > nowS;
  });
}

size_t AdmittedAddresses::size() const {
  std::lock_guard guard(mutex_);
  return oldestFirst_.size();
}

std::optional<std::filesystem::path> AdmittedAddresses::defaultPath() {
  auto folder = dataDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

void AdmittedAddresses::keepIn(std::filesystem::path file, LogSink onLog) {
  const std::string prefix = "🔐 pamięć adresów przyjętych urządzeń (" + file.string() + "): ";
  std::optional<std::string> fault;
  PrivateRead read = readPrivateFile(file);
  std::vector<AdmittedAddress> snapshot;
  uint64_t version = 0;
  {
    std::lock_guard guard(mutex_);
    if (read.refusal) {
      fault = *read.refusal + " — zaczynam od pustej";
    } else if (read.bytes) {
      DecodedAdmittedAddresses decoded = decodeAdmittedAddresses(*read.bytes, capacity_);
      if (decoded.fault)
        fault = *decoded.fault + " — wczytano " + std::to_string(decoded.oldestFirst.size()) + " wpisów";
      for (AdmittedAddress& entry : decoded.oldestFirst) {
        std::erase_if(oldestFirst_, [&](const AdmittedAddress& held) { return held.address == entry.address; });
        oldestFirst_.push_back(std::move(entry));
      }
      std::stable_sort(oldestFirst_.begin(), oldestFirst_.end(),
                       [](const AdmittedAddress& a, const AdmittedAddress& b) { return a.acceptedAtS < b.acceptedAtS; });
      trim(wallClock_());
    }
    lastWriteS_ = wallClock_();
    snapshot = oldestFirst_;
    version = ++version_;
  }
  if (fault && onLog) onLog(prefix + *fault);
  {
    std::lock_guard guard(fileMutex_);
    file_ = std::move(file);
    onLog_ = std::move(onLog);
  }
  write(snapshot, version);
}

void AdmittedAddresses::write(const std::vector<AdmittedAddress>& snapshot, uint64_t version) {
  std::string line;
  LogSink onLog;
  {
    std::lock_guard guard(fileMutex_);
    if (!file_ || version <= writtenVersion_) return;
    writtenVersion_ = version;
    std::optional<std::string> error = ensurePrivateDirectory(file_->parent_path());
    if (!error) error = writeFileAtomically(*file_, encodeAdmittedAddresses(snapshot), 0600);
    // One line for a run of failures, and again only after the file was written once more.
    if (!error) writeFailed_ = false;
    if (error && !std::exchange(writeFailed_, true))
      line = "🔐 pamięć adresów przyjętych urządzeń: nie mogę zapisać " + file_->string() + " (" + *error + ")";
    onLog = onLog_;
  }
  if (!line.empty() && onLog) onLog(line);
}

}  // namespace tavlo
