#pragma once
// The client devices the user admitted, kept in the host's private data folder
// ($XDG_DATA_HOME/tavlo/known-devices.json, 0600 in a 0700 folder). The host's signing key is no secret
// (every handshake reply carries it), so knowing it lets a client agree a key but not in: what an
// observer of the handshake never sees is the device's own identifier, sealed in its hello. A device is
// admitted only once the user accepted it, at the tray's prompt or with `tavlo-host --allow-device`.
//
// The running host and that command both change the file: every read looks at the file again when it
// changed, so a device allowed from a terminal is admitted at its next hello without a restart. A file
// that is not the user's alone (a link, another owner, open to others) is not believed: no device is
// known then. Guarded by its own mutex: read on the sessions' threads, changed on the main executor.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavlo {

struct KnownDevice {
  // The device key a session admits under: the client's `deviceId`, or for a client that sends none its
  // platform and name ("iPad-Studio"), which any client can claim: the weaker kind.
  std::string key;
  std::string name;
  std::string platform;        // "iPad", "Mac"…; empty when not known (allowed from a terminal)
  bool byName = false;         // the client sent no deviceId
  int64_t allowedAtUnix = 0;   // seconds since the epoch
};

class KnownDevices {
 public:
  // More than this and the device allowed longest ago is forgotten: the file stays small.
  static constexpr size_t maxDevices = 64;
  // A key longer than this is no client's (a hello's string is at most 255 bytes).
  static constexpr size_t maxKeyBytes = 255;

  // $XDG_DATA_HOME/tavlo/known-devices.json; absent without a private data folder.
  static std::optional<std::filesystem::path> defaultPath();

  // Without a path: in memory only (tests, a user without a home).
  explicit KnownDevices(std::optional<std::filesystem::path> path);

  bool contains(const std::string& key);
  std::vector<KnownDevice> list();
  // Remembers `device` (replacing an entry of its key), forgetting the oldest over the cap; an error
  // text when the file could not be written (the device is still known to this process).
  std::optional<std::string> allow(KnownDevice device);
  // False when no device has that key.
  bool forget(const std::string& key, std::optional<std::string>* error = nullptr);
  // Why the file on disk was not believed at the last read, if it was not.
  std::optional<std::string> refusal();

 private:
  void reloadIfChanged();  // under mutex_
  std::optional<std::string> save();  // under mutex_

  const std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::vector<KnownDevice> devices_;
  // What the file was at the last read: its change time, size and inode (nothing: no file).
  std::optional<std::tuple<int64_t, int64_t, uint64_t>> seen_;
  bool read_ = false;
  std::optional<std::string> refusal_;
};

}  // namespace tavlo
