#include "host/controller/waiting_devices_file.hpp"

#include <ctime>
#include <thread>
#include <utility>

#include "platform/runtime/json_value.hpp"
#include "platform/runtime/private_files.hpp"

namespace tavlo {

std::optional<std::filesystem::path> WaitingDevicesFile::defaultPath() {
  auto folder = dataDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

WaitingDevicesFile::WaitingDevicesFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  if (path_) writer_ = std::make_unique<SerialExecutor>("tavlo.waiting");
}

WaitingDevicesFile::~WaitingDevicesFile() {
  if (writer_) writer_->shutdown();
}

std::optional<std::string> WaitingDevicesFile::takeError() {
  std::lock_guard guard(pending_->mutex);
  return std::exchange(pending_->error, std::nullopt);
}

bool WaitingDevicesFile::drain(std::chrono::milliseconds within) { return !writer_ || writer_->drainWithin(within); }

void WaitingDevicesFile::write(const std::vector<DevicePrompt>& shown, const std::vector<DevicePrompt>& waiting,
                               uint64_t nowUs) {
  if (!path_) return;
  const int64_t nowUnix = int64_t(std::time(nullptr));
  std::vector<WaitingDevice> devices;
  std::map<DeviceId, int64_t> askedAt;
  for (const auto* list : {&shown, &waiting}) {
    for (const DevicePrompt& p : *list) {
      auto known = askedAtUnix_.find(p.id());
      const int64_t at = known != askedAtUnix_.end() ? known->second
                                                     : nowUnix - int64_t((nowUs - std::min(nowUs, p.askedAtUs)) / 1'000'000);
      askedAt[p.id()] = at;
      devices.push_back(WaitingDevice{p.key, p.byName, p.name, p.platform, p.peer, at});
    }
  }
  askedAtUnix_ = std::move(askedAt);
  if (written_ == devices) return;
  {
    std::lock_guard guard(pending_->mutex);
    pending_->text = serialize(devices);
    written_ = std::move(devices);
    if (std::exchange(pending_->queued, true)) return;  // the job queued takes the latest text
  }
  writer_->post([pending = pending_, path = *path_] {
    // The latest list, then a pause in which further lists only replace the one to write: a stranger
    // naming a new device in every hello changes the list hundreds of times a second, and a file written
    // for each would cost this thread and the disk a core's share. The pause is this thread's own.
    for (;;) {
      std::string text;
      {
        std::lock_guard guard(pending->mutex);
        if (!pending->text) {
          pending->queued = false;
          return;
        }
        text = std::move(*pending->text);
        pending->text.reset();
      }
      std::optional<std::string> error = ensurePrivateDirectory(path.parent_path());
      if (!error) error = writeFileAtomically(path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      {
        std::lock_guard guard(pending->mutex);
        // Said once until a write succeeds again.
        if (error && !std::exchange(pending->failing, true)) pending->error = std::move(error);
        if (!error) pending->failing = false;
      }
      std::this_thread::sleep_for(writeSpacing);
    }
  });
}

std::string WaitingDevicesFile::serialize(const std::vector<WaitingDevice>& devices) {
  JsonValue list = JsonValue::array();
  for (const WaitingDevice& d : devices) {
    list.push_back(JsonValue{{"key", d.key},
                             {"kind", d.byName ? "name" : "deviceId"},
                             {"name", d.name},
                             {"platform", d.platform},
                             {"path", d.peer},
                             {"askedAt", d.askedAtUnix}});
  }
  JsonValue root = JsonValue::object();
  root["waiting"] = std::move(list);
  return root.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

std::vector<WaitingDevice> WaitingDevicesFile::parse(ByteView bytes) {
  std::vector<WaitingDevice> out;
  try {
    const JsonValue root = JsonValue::parse(bytes.begin(), bytes.end());
    if (!root.is_object() || !root.contains("waiting") || !root["waiting"].is_array()) return {};
    for (const JsonValue& entry : root["waiting"]) {
      if (!entry.is_object()) return {};
      WaitingDevice d;
      d.key = entry.value("key", std::string());
      d.byName = entry.value("kind", std::string()) == "name";
      d.name = entry.value("name", std::string());
      d.platform = entry.value("platform", std::string());
      d.peer = entry.value("path", std::string());
      if (entry.contains("askedAt") && entry["askedAt"].is_number_integer()) d.askedAtUnix = entry["askedAt"].get<int64_t>();
      if (d.key.empty()) return {};
      out.push_back(std::move(d));
      if (out.size() > DeviceAdmission::promptsShown + DeviceAdmission::waitingKept) return {};
    }
  } catch (const JsonValue::exception&) {
    return {};
  }
  return out;
}

}  // namespace tavlo
