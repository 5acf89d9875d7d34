#pragma once
// The devices a running host is waiting to ask the user about, in the host's private data folder
// ($XDG_DATA_HOME/tavlo/waiting-devices.json), so that `tavlo-host --list-devices` shows them to a user
// without a tray: what decides whether such a user can admit a device is this list, never a log line's
// budget. Written whole when the devices or their paths change (a device dialling again from the same
// address writes nothing), emptied when the host starts listening.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/controller/device_admission.hpp"
#include "platform/runtime/bytes.hpp"

namespace tavlo {

struct WaitingDevice {
  std::string key;
  bool byName = false;
  std::string name;
  std::string platform;
  std::string peer;
  int64_t askedAtUnix = 0;
  bool operator==(const WaitingDevice&) const = default;
};

class WaitingDevicesFile {
 public:
  static constexpr const char* fileName = "waiting-devices.json";
  static std::optional<std::filesystem::path> defaultPath();

  // Without a path nothing is written.
  explicit WaitingDevicesFile(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  // Writes the questions on screen and those waiting (`nowUs` on the clock their askedAtUs are on), when
  // they differ from what was written last; an error text when the file could not be written.
  std::optional<std::string> write(const std::vector<DevicePrompt>& shown, const std::vector<DevicePrompt>& waiting,
                                   uint64_t nowUs);

  // What a file holds; nothing of a file that is not such a list (any fault).
  static std::vector<WaitingDevice> parse(ByteView bytes);
  static std::string serialize(const std::vector<WaitingDevice>& devices);

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<std::vector<WaitingDevice>> written_;
  std::map<DeviceId, int64_t> askedAtUnix_;  // the wall time each device's first hello was put at
};

}  // namespace tavlo
