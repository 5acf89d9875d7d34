#include "host/controller/known_devices.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "platform/runtime/json_value.hpp"
#include "platform/runtime/private_files.hpp"

namespace tavlo {

namespace {

constexpr const char* fileName = "known-devices.json";

std::vector<KnownDevice> parseDevices(const Bytes& bytes) {
  std::vector<KnownDevice> devices;
  JsonValue root = JsonValue::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array()) return devices;
  for (const JsonValue& entry : root["devices"]) {
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) continue;
    KnownDevice device;
    device.key = entry["key"].get<std::string>();
    if (device.key.empty() || device.key.size() > KnownDevices::maxKeyBytes) continue;
    if (entry.contains("name") && entry["name"].is_string()) device.name = entry["name"].get<std::string>();
    if (entry.contains("platform") && entry["platform"].is_string())
      device.platform = entry["platform"].get<std::string>();
    if (entry.contains("byName") && entry["byName"].is_boolean()) device.byName = entry["byName"].get<bool>();
    if (entry.contains("allowedAt") && entry["allowedAt"].is_number_integer())
      device.allowedAtUnix = entry["allowedAt"].get<int64_t>();
    if (std::none_of(devices.begin(), devices.end(), [&](const KnownDevice& d) { return d.key == device.key; }))
      devices.push_back(std::move(device));
    if (devices.size() == KnownDevices::maxDevices) break;
  }
  return devices;
}

std::string serialize(const std::vector<KnownDevice>& devices) {
  JsonValue list = JsonValue::array();
  for (const KnownDevice& d : devices) {
    list.push_back(JsonValue{{"key", d.key}, {"name", d.name}, {"platform", d.platform}, {"byName", d.byName},
                             {"allowedAt", d.allowedAtUnix}});
  }
  JsonValue root = JsonValue::object();
  root["devices"] = std::move(list);
  return root.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

std::optional<std::filesystem::path> KnownDevices::defaultPath() {
  auto folder = dataDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

KnownDevices::KnownDevices(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

void KnownDevices::reloadIfChanged() {
  if (!path_) return;
  std::optional<std::tuple<int64_t, int64_t, uint64_t>> now;
  if (struct stat st{}; ::lstat(path_->c_str(), &st) == 0) {
    now = std::make_tuple(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
                          uint64_t(st.st_ino));
  }
  if (read_ && now == seen_) return;
  read_ = true;
  seen_ = now;
  PrivateRead got = readPrivateFile(*path_);
  refusal_ = got.refusal;
  devices_ = got.bytes ? parseDevices(*got.bytes) : std::vector<KnownDevice>{};
}

std::optional<std::string> KnownDevices::save() {
  if (!path_) return std::nullopt;
  const std::string text = serialize(devices_);
  std::optional<std::string> error = ensurePrivateDirectory(path_->parent_path());
  if (!error) error = writeFileAtomically(*path_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // What was written is what this process holds: the next read need not read it back.
  if (struct stat st{}; !error && ::lstat(path_->c_str(), &st) == 0) {
    seen_ = std::make_tuple(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, int64_t(st.st_size),
                            uint64_t(st.st_ino));
    refusal_.reset();
  }
  return error;
}

bool KnownDevices::contains(const std::string& key) {
  std::lock_guard guard(mutex_);
  reloadIfChanged();
  return std::any_of(devices_.begin(), devices_.end(), [&](const KnownDevice& d) { return d.key == key; });
}

std::vector<KnownDevice> KnownDevices::list() {
  std::lock_guard guard(mutex_);
  reloadIfChanged();
  return devices_;
}

std::optional<std::string> KnownDevices::allow(KnownDevice device) {
  if (device.key.empty() || device.key.size() > maxKeyBytes) return "a device key has 1 to 255 bytes";
  if (device.allowedAtUnix == 0) device.allowedAtUnix = int64_t(std::time(nullptr));
  std::lock_guard guard(mutex_);
  reloadIfChanged();
  std::erase_if(devices_, [&](const KnownDevice& d) { return d.key == device.key; });
  devices_.push_back(std::move(device));
  if (devices_.size() > maxDevices) {
    auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const KnownDevice& a, const KnownDevice& b) {
      return a.allowedAtUnix < b.allowedAtUnix;
    });
    devices_.erase(oldest);
  }
  return save();
}

bool KnownDevices::forget(const std::string& key, std::optional<std::string>* error) {
  std::lock_guard guard(mutex_);
  reloadIfChanged();
  if (std::erase_if(devices_, [&](const KnownDevice& d) { return d.key == key; }) == 0) return false;
  std::optional<std::string> failed = save();
  if (error) *error = failed;
  return true;
}

std::optional<std::string> KnownDevices::refusal() {
  std::lock_guard guard(mutex_);
  reloadIfChanged();
  return refusal_;
}

}  // namespace tavlo
