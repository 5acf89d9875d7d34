#pragma once
// Who of the client devices gets in: the devices' file the user's answers land in, the questions an
// unknown device opens (the window's rows, or a line without one), the denials that hold a device off,
// and the watch over the sessions it let in, running or parked, so that a forget ends them whatever
// phase they are in. Every device is named by its key and its kind together: a client whose device ID is
// "iPad-Studio" is never the name-only device "iPad-Studio".
//
// The controller asks it and does what it says (logs, publishes, ends sessions); it owns no thread and no
// timer. Main executor only, except admits(), which the sessions' threads ask.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/controller/known_devices.hpp"
#include "hostcore/session/session_callbacks.hpp"
#include "platform/runtime/clock.hpp"
#include "transport/log_rate_limiter.hpp"

namespace tavlo {

// A device as admission knows it: its key and the key's kind.
struct DeviceId {
  std::string key;
  bool byName = false;  // the key is the platform and the name, which any client can claim
  auto operator<=>(const DeviceId&) const = default;
};

// One question: a device that asked to come in and is waiting for the user's answer.
struct DevicePrompt {
  std::string key;
  std::string keyText;   // the key as lines and the window show it (printableText)
  std::string name;      // as lines and the window show it (printableText)
  std::string nameRead;  // what the name reads as to a person (nameAsRead): equal ones are flagged
  std::string platform;  // "iPad", "Mac"…
  bool byName = false;   // no deviceId: known by its name and platform, which any client can claim
  std::string peer;      // the path it came by (its first endpoint from the address it dials from now)
  uint64_t askedAtUs = 0;  // the clock's: the first hello, or when it came to a row after waiting
  uint32_t asks = 1;       // hellos that joined the prompt
  // Whether an answer may land on this row now: not within a second of the row appearing, moving up, or
  // its device dialling from another address, so that no click meant for one device lands on another.
  bool settled = false;
  // Why the user's last Allow of it could not be kept; the question stays open.
  std::optional<std::string> failure;
  DeviceId id() const { return {key, byName}; }
  bool operator==(const DevicePrompt&) const = default;
};

class DeviceAdmission {
 public:
  // How long a question stays open, and a denial holds, without an answer.
  static constexpr uint64_t promptUs = 120'000'000;
  // Questions shown at once, and from one address block (an IPv4 /24, an IPv6 /48): a new device over
  // either cap takes the row of the oldest question of its own block, or over the first the oldest of
  // the fullest block, once that one was shown this long. Before that it waits off-screen (waiting()),
  // and comes to a row as one frees.
  static constexpr size_t promptsShown = 4;
  static constexpr size_t promptsPerBlock = 2;
  static constexpr uint64_t promptHeldUs = 10'000'000;
  // Devices waiting off-screen at most (the oldest goes first), and from one block.
  static constexpr size_t waitingKept = 32;
  static constexpr size_t waitingPerBlock = 8;
  // How long a row waits for an answer after it appeared, moved or changed address.
  static constexpr uint64_t settleUs = 1'000'000;
  // Denials held at once: a stranger can name any number of new devices, so the oldest goes first.
  static constexpr size_t deniedKept = 256;
  // Lines about unknown devices, per address block as the questions are (the blocks tracked at most,
  // the one heard from longest ago going first), within a budget of all of them: strangers naming new
  // devices from three blocks spend three quarters of it, so the user's own block still gets its line,
  // and twelve lines in ten seconds keep a flood's log, with the gate's own lines, within 60 KiB a minute.
  static constexpr uint64_t linesWindowUs = 10'000'000;
  static constexpr uint32_t linesPerBlock = 3;
  static constexpr uint32_t linesOfAll = 12;
  static constexpr size_t lineBlocksKept = 64;

  DeviceAdmission(std::shared_ptr<KnownDevices> known, const Clock& clock);

  KnownDevices& known() { return *known_; }
  const std::shared_ptr<KnownDevices>& knownShared() const { return known_; }
  // Whether the devices' file admits `device` (any thread).
  bool admits(const DeviceId& device) { return known_->contains(device.key, device.byName); }

  // What an unknown device's hello did.
  struct Asked {
    bool changed = false;     // the questions on screen or waiting changed
    bool firstAsk = false;    // a device not asked about before (or its question closed since)
    bool shown = false;       // it has a row
    std::optional<DevicePrompt> prompt;  // its question (when firstAsk)
    std::optional<std::string> lineEnd;  // its line is within the budget: the text that ends it
  };
  Asked asked(const vela::DeviceAsking& asking);

  // The user allowed `device` (the window's row or any caller). An error leaves its question open,
  // marked with the failure, and nothing admitted.
  struct Allowed {
    KnownDevice device;
    std::optional<std::string> error;
  };
  Allowed allow(const DeviceId& device);
  enum class Denial { notAsked, admittedMeanwhile, denied };
  // The user denied the device of an open question: held off for promptUs. `prompt` gets its question.
  Denial deny(const DeviceId& device, DevicePrompt* prompt = nullptr);
  // A device admitted by another route (a terminal): its question has nothing left to ask.
  bool closeAdmitted(const DeviceId& device);
  // Questions and denials past promptUs go; true when the questions changed.
  bool expire();
  // Rows whose second passed become answerable; true when one did.
  bool settle();
  // When the next row becomes answerable, if one waits to.
  std::optional<uint64_t> nextSettleAtUs() const;
  bool idle() const { return shown_.empty() && waiting_.empty() && denied_.empty(); }

  const std::vector<DevicePrompt>& prompts() const { return shown_; }
  // Devices asked about but without a row yet, oldest first.
  const std::vector<DevicePrompt>& waiting() const { return waiting_; }

  // The watch. The session admitted under `device` runs now (none: it was let in without the device check
  // and is not watched); it ended, parked or not; the parked one went.
  void sessionRunning(std::optional<DeviceId> device) { running_ = std::move(device); }
  void sessionEnded(bool parked);
  void parkedGone() { parked_.reset(); }
  const std::optional<DeviceId>& running() const { return running_; }
  const std::optional<DeviceId>& parked() const { return parked_; }
  bool watching() const { return running_ || parked_; }
  // Which watched sessions' devices the file no longer admits; those are no longer watched. A file the
  // host does not believe (open to others, say) forgets nobody.
  struct Forgotten {
    std::optional<DeviceId> running;
    std::optional<DeviceId> parked;
  };
  Forgotten forgotten();

 private:
  DevicePrompt* find(std::vector<DevicePrompt>& list, const DeviceId& device);
  // Puts `prompt` in a row: appended, or in place of the question at `row`, which closes.
  void place(DevicePrompt prompt, size_t row, uint64_t nowUs);
  // Moves waiting devices to rows that are free, under the caps.
  void fillRows(uint64_t nowUs);
  // Every row that is new or changed place (or address) waits settleUs from now.
  void placeRows(uint64_t nowUs);
  std::optional<std::string> lineBudget(const std::string& block, uint64_t nowUs);
  void holdDenial(const DeviceId& device, uint64_t nowUs);

  const std::shared_ptr<KnownDevices> known_;
  const Clock& clock_;
  std::vector<DevicePrompt> shown_;
  std::vector<size_t> shownRow_;  // the row each shown question was placed at (SIZE_MAX: new or moved)
  std::map<DeviceId, uint64_t> settleAtUs_;  // when each shown row becomes answerable
  std::vector<DevicePrompt> waiting_;
  std::map<DeviceId, uint64_t> denied_;
  std::optional<DeviceId> running_;
  std::optional<DeviceId> parked_;
  struct BlockLines {
    vela::LogRateLimiter budget{linesWindowUs, linesPerBlock};
    uint64_t lastUs = 0;
  };
  std::map<std::string, BlockLines> lineBlocks_;
  vela::LogRateLimiter allLines_{linesWindowUs, linesOfAll};
};

}  // namespace tavlo
