#include "host/controller/known_devices_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <set>
#include <utility>

#include "platform/runtime/json_value.hpp"
#include "platform/runtime/private_files.hpp"

namespace tavlo {
namespace fs = std::filesystem;

namespace {

constexpr const char* lockName = "known-devices.lock";
// What readPrivateFile takes at most; a list of 64 devices is a few dozen KiB.
constexpr off_t largestFileBytes = 1 << 20;
constexpr const char* allowAgain = "move it away and allow your devices again";
// Entries a file may hold: far more than the devices kept (an earlier build, a hand-edited list), far
// fewer than the 1 MiB a file may have, so that reading one costs no more than a moment.
constexpr size_t largestEntryCount = 4096;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", unsigned(mode & 0777));
  return text;
}

// What is wrong with `path` (the folder with `folder`) as the user's own, and the remedy; nullopt when
// nothing lstat can see is.
std::optional<std::string> remedyFor(const fs::path& path, bool folder) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string p = path.string();
  if (S_ISLNK(st.st_mode)) {
    return p + " is a symbolic link, which is not believed: put the " + (folder ? "folder" : "file") +
           " itself there (or remove the link and allow your devices again)";
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return p + " is not a " + (folder ? "folder" : "regular file") + ": " + allowAgain;
  }
  if (st.st_uid != ::geteuid()) {
    return p + " belongs to uid " + std::to_string(st.st_uid) + ", not to you: " + allowAgain;
  }
  if (st.st_mode & 077) {
    return p + " is open to others (mode " + modeText(st.st_mode) + "): run chmod " + (folder ? "700 " : "600 ") + p;
  }
  if (!folder && st.st_size > largestFileBytes) {
    return p + " has " + std::to_string(st.st_size) + " bytes, more than a list of devices ever needs (1 MiB): " +
           allowAgain;
  }
  return std::nullopt;
}

std::string refusalOf(const fs::path& path, const std::string& readError) {
  if (auto folder = remedyFor(path.parent_path(), true)) return *folder;
  if (auto file = remedyFor(path, false)) return *file;
  return readError;
}

// A device ID an earlier build stored from a terminal, where the log proposed it for a device with no
// ID: the platform's case name, "-" and the device's name.
bool looksNameOnly(const std::string& key) {
  static constexpr std::array<const char*, 4> prefixes{"mac-", "iPhone-", "iPad-", "vision-"};
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return key.rfind(p, 0) == 0; });
}

// One entry, or why it is not one.
std::optional<std::string> parseEntry(const JsonValue& entry, KnownDevice& device) {
  if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) return "has no key";
  device.key = entry["key"].get<std::string>();
  if (device.key.empty() || device.key.size() > KnownDevices::maxKeyBytes) return "has a key not of 1 to 255 bytes";
  if (entry.contains("name") && entry["name"].is_string()) device.name = entry["name"].get<std::string>();
  if (entry.contains("platform") && entry["platform"].is_string()) device.platform = entry["platform"].get<std::string>();
  if (entry.contains("allowedAt") && entry["allowedAt"].is_number_integer())
    device.allowedAtUnix = entry["allowedAt"].get<int64_t>();
  if (entry.contains("kind")) {
    const JsonValue& kind = entry["kind"];
    if (kind != "deviceId" && kind != "name") return "has a kind neither \"deviceId\" nor \"name\"";
    device.byName = kind == "name";
  } else {
    // Written by an earlier build: it keeps admitting what it admitted then.
    const bool marked = entry.contains("byName") && entry["byName"].is_boolean() && entry["byName"].get<bool>();
    device.byName = marked || (device.platform.empty() && looksNameOnly(device.key));
  }
  return std::nullopt;
}

// The newest `maxDevices` (allowed most recently; of equal times the earlier in the file), in the file's
// order; how many were left out.
size_t keepNewest(std::vector<KnownDevice>& devices) {
  if (devices.size() <= KnownDevices::maxDevices) return 0;
  std::vector<size_t> order(devices.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return devices[a].allowedAtUnix > devices[b].allowedAtUnix; });
  std::vector<bool> kept(devices.size(), false);
  for (size_t i = 0; i < KnownDevices::maxDevices; ++i) kept[order[i]] = true;
  std::vector<KnownDevice> newest;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (kept[i]) newest.push_back(std::move(devices[i]));
  }
  const size_t leftOut = devices.size() - newest.size();
  devices = std::move(newest);
  return leftOut;
}

}  // namespace

DevicesFileRead parseDevicesFile(ByteView bytes, const fs::path& path) {
  DevicesFileRead out;
  const std::string remedy = ": mend it or " + std::string(allowAgain);
  JsonValue root;
  try {
    root = JsonValue::parse(bytes.begin(), bytes.end());
  } catch (const JsonValue::parse_error& e) {
    out.refusal = path.string() + " is not JSON (at byte " + std::to_string(e.byte) + ")" + remedy;
    return out;
  } catch (const JsonValue::exception& e) {
    // A number JSON cannot hold (1e999), say: the file is no list of devices, and says why.
    out.refusal = path.string() + " is not a list of devices (" + e.what() + ")" + remedy;
    return out;
  }
  if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array()) {
    out.refusal = path.string() + " holds no list of devices" + remedy;
    return out;
  }
  const JsonValue& entries = root["devices"];
  if (entries.size() > largestEntryCount) {
    out.refusal = path.string() + " has " + std::to_string(entries.size()) + " entries, more than a list of devices " +
                  "ever needs (" + std::to_string(largestEntryCount) + ")" + remedy;
    return out;
  }
  std::set<std::pair<std::string, bool>> seen;
  size_t index = 0;
  for (const JsonValue& entry : entries) {
    KnownDevice device;
    std::optional<std::string> fault;
    try {
      fault = parseEntry(entry, device);
    } catch (const JsonValue::exception& e) {
      fault = std::string("is not a device (") + e.what() + ")";
    }
    if (fault) {
      out.refusal = path.string() + ": entry " + std::to_string(index + 1) + " " + *fault + remedy;
      out.devices.clear();
      return out;
    }
    ++index;
    // The first entry of a key and kind counts; a later one of the same is left out.
    if (seen.emplace(device.key, device.byName).second) out.devices.push_back(std::move(device));
  }
  out.leftOut = keepNewest(out.devices);
  return out;
}

DevicesFileRead readDevicesFile(const fs::path& path) {
  PrivateRead got = readPrivateFile(path);
  if (got.refusal) {
    DevicesFileRead out;
    out.refusal = refusalOf(path, *got.refusal);
    return out;
  }
  if (!got.bytes) return {};
  return parseDevicesFile(ByteView(got.bytes->data(), got.bytes->size()), path);
}

std::string serializeDevices(const std::vector<KnownDevice>& devices) {
  JsonValue list = JsonValue::array();
  for (const KnownDevice& d : devices) {
    // "byName" stays for an earlier build reading the file; "kind" is what this one goes by.
    list.push_back(JsonValue{{"key", d.key},
                             {"kind", d.byName ? "name" : "deviceId"},
                             {"name", d.name},
                             {"platform", d.platform},
                             {"byName", d.byName},
                             {"allowedAt", d.allowedAtUnix}});
  }
  JsonValue root = JsonValue::object();
  root["devices"] = std::move(list);
  return root.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

DevicesFileLock DevicesFileLock::take(const fs::path& file, bool wait) {
  DevicesFileLock lock;
  const fs::path folder = file.parent_path();
  // A folder that exists is left as it is: the read that follows says what is wrong with it.
  if (struct stat st{}; ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto error = ensurePrivateDirectory(folder)) {
      lock.error_ = *error;
      return lock;
    }
  }
  const fs::path path = folder / lockName;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) {
    lock.error_ = "open " + path.string() + ": " + std::strerror(errno);
    return lock;
  }
  int rc;
  do {
    rc = ::flock(lock.fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    lock.error_ = errno == EWOULDBLOCK ? "a tavlo-host command is changing " + file.string() + " right now; try again"
                                       : "flock " + path.string() + ": " + std::strerror(errno);
  }
  return lock;
}

DevicesFileLock::DevicesFileLock(DevicesFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

DevicesFileLock::~DevicesFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavlo
