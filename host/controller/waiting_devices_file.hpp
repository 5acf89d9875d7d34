#pragma once
// The devices a running host is waiting to ask the user about, in the host's private data folder
// ($XDG_DATA_HOME/tavlo/waiting-devices.json), so that `tavlo-host --list-devices` shows them to a user
// without a tray: what decides whether such a user can admit a device is this list, never a log line's
// budget. Written whole when the devices or their paths change (a device dialling again from the same
// address writes nothing), emptied when the host starts listening and as it ends. The writes run on a
// thread of the file's own, the latest list only: a stranger's hellos never hold the main thread on a disk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/controller/device_admission.hpp"
#include "platform/runtime/bytes.hpp"
#include "platform/runtime/serial_executor.hpp"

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
  // At most one write in this time; the list written is always the latest handed over.
  static constexpr std::chrono::milliseconds writeSpacing{250};
  static std::optional<std::filesystem::path> defaultPath();

  // Without a path nothing is written.
  explicit WaitingDevicesFile(std::optional<std::filesystem::path> path);
  // The last list handed over is written before the object goes.
  ~WaitingDevicesFile();
  WaitingDevicesFile(const WaitingDevicesFile&) = delete;
  WaitingDevicesFile& operator=(const WaitingDevicesFile&) = delete;

  // Hands over the questions on screen and those waiting (`nowUs` on the clock their askedAtUs are on)
  // when they differ from the last ones handed over; returns at once.
  void write(const std::vector<DevicePrompt>& shown, const std::vector<DevicePrompt>& waiting, uint64_t nowUs);
  // Why a write failed, once until one succeeds again.
  std::optional<std::string> takeError();
  // Waits until what was handed over is written (tests).
  bool drain(std::chrono::milliseconds within);

  // What a file holds; nothing of a file that is not such a list (any fault).
  static std::vector<WaitingDevice> parse(ByteView bytes);
  static std::string serialize(const std::vector<WaitingDevice>& devices);

 private:
  // What the writer's thread shares: the latest text not yet written, and the last write's failure.
  struct Pending {
    std::mutex mutex;
    std::optional<std::string> text;
    bool queued = false;
    std::optional<std::string> error;
    bool failing = false;
  };
  std::optional<std::filesystem::path> path_;
  std::optional<std::vector<WaitingDevice>> written_;  // handed over last
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::unique_ptr<SerialExecutor> writer_;  // made with a path
  std::map<DeviceId, int64_t> askedAtUnix_;  // the wall time each device's first hello was put at
};

}  // namespace tavlo
