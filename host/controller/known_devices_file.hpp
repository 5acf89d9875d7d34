#pragma once
// The known devices' file on disk: reading it with the reason and the remedy when it is not believed,
// writing it, and the lock every writer holds while it reads and writes, so that two changes made at
// once both land. Readers never take the lock: the file is replaced by a rename, whole.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/controller/known_devices.hpp"
#include "platform/runtime/bytes.hpp"

namespace tavlo {

struct DevicesFileRead {
  std::vector<KnownDevice> devices;
  // Why the file (or its folder) is not believed, and what the user does about it; no device is known.
  std::optional<std::string> refusal;
  // Entries over the cap that were left out at this read (the ones allowed longest ago).
  size_t leftOut = 0;
};

// A missing file is an empty list.
DevicesFileRead readDevicesFile(const std::filesystem::path& path);
// The file's bytes as read from `path` (named in the reasons): a list, or why it is none.
DevicesFileRead parseDevicesFile(ByteView bytes, const std::filesystem::path& path);
std::string serializeDevices(const std::vector<KnownDevice>& devices);

// An exclusive flock on "known-devices.lock" beside the file, released when the object goes.
class DevicesFileLock {
 public:
  // `wait`: block until the holder lets go (a command); else fail at once when it is held (the host,
  // whose thread must not wait). Creates the private folder when it does not exist yet.
  static DevicesFileLock take(const std::filesystem::path& file, bool wait);
  DevicesFileLock(DevicesFileLock&& other) noexcept;
  DevicesFileLock& operator=(DevicesFileLock&&) = delete;
  DevicesFileLock(const DevicesFileLock&) = delete;
  ~DevicesFileLock();

  // Why it is not held, when it is not.
  const std::optional<std::string>& error() const { return error_; }

 private:
  DevicesFileLock() = default;
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace tavlo
