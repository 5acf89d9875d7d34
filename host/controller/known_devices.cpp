#include "host/controller/known_devices.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "host/controller/known_devices_file.hpp"
#include "platform/runtime/private_files.hpp"

namespace tavlo {

namespace {

constexpr const char* fileName = "known-devices.json";

int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// What lstat says of the file and of its folder: a change of content, mode or owner of either (a chmod,
// a chown, a file renamed over it) changes it.
KnownDevices::Stamp stampOf(const std::filesystem::path& path) {
  KnownDevices::Stamp stamp;
  for (const auto& [target, into] : {std::pair{path, &stamp.file}, std::pair{path.parent_path(), &stamp.folder}}) {
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) continue;
    *into = {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), int64_t(st.st_size), uint64_t(st.st_ino),
             uint32_t(st.st_mode), uint32_t(st.st_uid)};
  }
  return stamp;
}

bool sameDevice(const KnownDevice& a, const std::string& key, bool byName) {
  return a.key == key && a.byName == byName;
}

}  // namespace

std::optional<std::filesystem::path> KnownDevices::defaultPath() {
  auto folder = dataDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

KnownDevices::KnownDevices(std::optional<std::filesystem::path> path, Writer writer)
    : path_(std::move(path)), writer_(writer) {}

void KnownDevices::onStateChanged(std::function<void(const DevicesFileState&)> callback) {
  std::lock_guard guard(mutex_);
  onStateChanged_ = std::move(callback);
  // The next read is a first one again: what is wrong with the file already is said to the callback.
  read_ = false;
}

bool KnownDevices::reloadIfChanged(bool force) {
  if (!path_) return false;
  auto now = stampOf(*path_);
  if (read_ && now == seen_ && !force) return false;
  const bool first = !read_;
  read_ = true;
  seen_ = now;
  DevicesFileRead got = readDevicesFile(*path_);
  devices_ = std::move(got.devices);
  DevicesFileState state{std::move(got.refusal), got.leftOut};
  const bool changed = first ? state != DevicesFileState{} : state != state_;
  state_ = std::move(state);
  return changed;
}

void KnownDevices::announce(bool changed) {
  if (!changed) return;
  std::function<void(const DevicesFileState&)> callback;
  DevicesFileState state;
  {
    std::lock_guard guard(mutex_);
    callback = onStateChanged_;
    state = state_;
  }
  if (callback) callback(state);
}

std::optional<std::string> KnownDevices::save() {
  if (!path_) return std::nullopt;
  const std::string text = serializeDevices(devices_);
  std::optional<std::string> error = ensurePrivateDirectory(path_->parent_path());
  if (!error) error = writeFileAtomically(*path_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // What was written is what this process holds: the next read need not read it back.
  if (!error) seen_ = stampOf(*path_);
  return error;
}

bool KnownDevices::settledBySave(const std::optional<std::string>& error) {
  // The file just written holds no more than the cap: nothing is left out any more.
  if (error || state_.leftOut == 0) return false;
  state_.leftOut = 0;
  return true;
}

bool KnownDevices::contains(const std::string& key, bool byName) {
  bool changed = false;
  bool found = false;
  {
    std::lock_guard guard(mutex_);
    changed = reloadIfChanged();
    found = std::any_of(devices_.begin(), devices_.end(), [&](const KnownDevice& d) { return sameDevice(d, key, byName); });
  }
  announce(changed);
  return found;
}

std::vector<KnownDevice> KnownDevices::list() {
  bool changed = false;
  std::vector<KnownDevice> devices;
  {
    std::lock_guard guard(mutex_);
    changed = reloadIfChanged();
    devices = devices_;
  }
  announce(changed);
  return devices;
}

std::optional<std::string> KnownDevices::allow(KnownDevice device) {
  if (device.key.empty() || device.key.size() > maxKeyBytes) return "a device key has 1 to 255 bytes";
  if (device.allowedAtUnix == 0) device.allowedAtUnix = int64_t(std::time(nullptr));
  std::optional<DevicesFileLock> lock;
  if (path_) lock.emplace(DevicesFileLock::take(*path_, writer_ == Writer::command));
  if (lock && lock->error()) return lock->error();
  bool changed = false;
  std::optional<std::string> error;
  {
    std::lock_guard guard(mutex_);
    // Read afresh under the lock: what another writer just wrote is kept.
    changed = reloadIfChanged(/*force=*/true);
    if (state_.refusal) {
      error = "the known devices' file is not used: " + *state_.refusal;
    } else {
      // What the file holds, kept: an Allow that could not be saved admits nothing, here either.
      std::vector<KnownDevice> before = devices_;
      std::erase_if(devices_, [&](const KnownDevice& d) { return sameDevice(d, device.key, device.byName); });
      devices_.push_back(std::move(device));
      if (devices_.size() > maxDevices) {
        auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const KnownDevice& a, const KnownDevice& b) {
          return a.allowedAtUnix < b.allowedAtUnix;
        });
        devices_.erase(oldest);
      }
      error = save();
      if (error) devices_ = std::move(before);
      changed = settledBySave(error) || changed;
    }
  }
  announce(changed);
  return error;
}

bool KnownDevices::forget(const std::string& key, std::optional<std::string>* error) {
  std::optional<DevicesFileLock> lock;
  if (path_) lock.emplace(DevicesFileLock::take(*path_, writer_ == Writer::command));
  if (lock && lock->error()) {
    if (error) *error = lock->error();
    return false;
  }
  bool changed = false;
  bool found = false;
  {
    std::lock_guard guard(mutex_);
    changed = reloadIfChanged(/*force=*/true);
    if (state_.refusal) {
      if (error) *error = "the known devices' file is not used: " + *state_.refusal;
    } else if (std::erase_if(devices_, [&](const KnownDevice& d) { return d.key == key; }) > 0) {
      found = true;
      std::optional<std::string> failed = save();
      changed = settledBySave(failed) || changed;
      if (error) *error = failed;
    }
  }
  announce(changed);
  return found;
}

std::optional<std::string> KnownDevices::refusal() {
  bool changed = false;
  std::optional<std::string> refusal;
  {
    std::lock_guard guard(mutex_);
    changed = reloadIfChanged();
    refusal = state_.refusal;
  }
  announce(changed);
  return refusal;
}

}  // namespace tavlo
