#pragma once
// The client devices the user admitted, kept in the host's private data folder
// ($XDG_DATA_HOME/tavlo/known-devices.json, 0600 in a 0700 folder). The host's signing key is no secret
// (every handshake reply carries it), so knowing it lets a client agree a key but not in: what an
// observer of the handshake never sees is the device's own identifier, sealed in its hello. A device is
// admitted only once the user accepted it, at the tray's prompt or with `tavlo-host --allow-device`.
//
// The running host and that command both change the file: every read looks at the file again when it
// changed, so a device allowed from a terminal is admitted at its next hello without a restart. Every
// change holds the file's lock while it reads the file afresh and writes it, so two changes at once both
// land. A file that is not the user's alone (a link, another owner, open to others), or that cannot be
// read as a list of devices, is not believed: no device is known then, nothing is written over it, and
// the reason says what to fix. Guarded by its own mutex: read on the sessions' threads, changed on the
// main executor.
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // The kind of key: a name-only entry admits only a client that sends no deviceId, and an ID entry only
  // a client that sends that deviceId, though the two texts may be the same.
  bool byName = false;
  int64_t allowedAtUnix = 0;   // seconds since the epoch
};

// What the last read of the file found wrong with it, if anything.
struct DevicesFileState {
  std::optional<std::string> refusal;  // the file is not believed: why, and what to do
  size_t leftOut = 0;                  // entries over the cap left out (those allowed longest ago)
  bool operator==(const DevicesFileState&) const = default;
};

class KnownDevices {
 public:
  // More than this and the device allowed longest ago is forgotten: the file stays small.
  static constexpr size_t maxDevices = 64;
  // A key longer than this is no client's (a hello's string is at most 255 bytes).
  static constexpr size_t maxKeyBytes = 255;

  // $XDG_DATA_HOME/tavlo/known-devices.json; absent without a private data folder.
  static std::optional<std::filesystem::path> defaultPath();

  // How a change waits for another writer: a command waits its turn; the host, whose thread must not
  // wait, gives up at once and says so.
  enum class Writer { host, command };

  // Without a path: in memory only (tests, a user without a home).
  explicit KnownDevices(std::optional<std::filesystem::path> path, Writer writer = Writer::host);

  // Whether a device of this key and kind is admitted.
  bool contains(const std::string& key, bool byName);
  std::vector<KnownDevice> list();
  // Remembers `device` (replacing an entry of its key and kind), forgetting the oldest over the cap; an
  // error text when the file could not be changed (a file not believed is left as it is, its lock held
  // elsewhere or a write that failed leaves it as it was): nothing is remembered then.
  std::optional<std::string> allow(KnownDevice device);
  // Forgets every entry of that key, of either kind. False when none has it; `error` says why the file
  // could not be changed.
  bool forget(const std::string& key, std::optional<std::string>* error = nullptr);
  // Why the file on disk was not believed at the last read, if it was not.
  std::optional<std::string> refusal();

  // What lstat said of the file and its folder (each nothing when absent): any change is read again.
  struct Stamp {
    using Entry = std::tuple<int64_t, int64_t, int64_t, uint64_t, uint32_t, uint32_t>;  // mtime, ctime, size, inode, mode, uid
    std::optional<Entry> file;
    std::optional<Entry> folder;
    bool operator==(const Stamp&) const = default;
  };
  // Called, after the read that saw it and outside the lock, whenever the file's state differs from the
  // one last seen. The read after this call counts as a first one: what is wrong already is said to it.
  void onStateChanged(std::function<void(const DevicesFileState&)> callback);

 private:
  bool reloadIfChanged(bool force = false);  // under mutex_; whether the file's state changed
  std::optional<std::string> save();  // under mutex_
  bool settledBySave(const std::optional<std::string>& error);  // under mutex_; whether the state changed
  void announce(bool changed);  // after unlocking

  const std::optional<std::filesystem::path> path_;
  const Writer writer_;
  std::function<void(const DevicesFileState&)> onStateChanged_;
  std::mutex mutex_;
  std::vector<KnownDevice> devices_;
  // What the file and its folder were at the last read.
  Stamp seen_;
  bool read_ = false;
  DevicesFileState state_;
};

}  // namespace tavlo
