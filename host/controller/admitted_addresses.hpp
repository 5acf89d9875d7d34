#pragma once
// The addresses from which a device the owner admitted was accepted. Anyone who saw one handshake reply
// holds the host's key, and on a home network that includes a guest or a gadget on the owner's own /24:
// the keying budget (KeyingBudget) gives these addresses, and the other addresses of their blocks, an
// allowance of their own, which strangers' refusals do not slow, and a room of their own for keyed
// connections waiting for their hello.
// An address says nothing of who dials from it: it only spares the owner's device a stranger's pace.
//
// Kept for keptForS after its last acceptance, at most `capacity` of them (the one accepted longest ago
// going first), in a file of the host's private data folder (keepIn) so a restart forgets nothing: a
// new address, or one last written longer ago than rewriteAfterS, writes the file anew. A relayed peer is
// kept by the address the relay names for it ("relay/klient/<address>"), apart from the same address
// dialling directly; a relay that names none stands for everyone it brings, and is never kept. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/controller/admitted_addresses_file.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

class AdmittedAddresses {
 public:
  static constexpr size_t defaultCapacity = 256;
  static constexpr uint64_t keptForS = 30 * 24 * 3600;
  static constexpr uint64_t rewriteAfterS = 3600;
  static constexpr const char* fileName = "admitted-addresses";
  // The Unix time now, in seconds.
  using WallClock = std::function<uint64_t()>;
  static uint64_t systemSeconds();

  explicit AdmittedAddresses(size_t capacity = defaultCapacity, WallClock wallClock = systemSeconds);

  // A device the owner admitted was accepted from `remote` (an endpoint's description).
  void noteAccepted(const std::string& remote);
  // Whether `remote` is at an address kept.
  bool holds(const std::string& remote) const;
  // Whether another address of the narrowest block of `remote` (an IPv4 /24, an IPv6 /64) is kept: a device
  // that came back on a new lease or a new privacy address of its network.
  bool holdsBlockOf(const std::string& remote) const;
  size_t size() const;

  // Keeps the addresses in `file` as well: reads what it holds now (a file that cannot be read whole
  // gives what it held intact, and a line to `onLog`) and writes it anew (0600 in a 0700 folder).
  void keepIn(std::filesystem::path file, LogSink onLog);
  // The file in the host's private data folder; none without one.
  static std::optional<std::filesystem::path> defaultPath();

 private:
  // The address `remote` is kept under; none for a relayed peer the relay named no address for, or one
  // that cannot be kept.
  static std::optional<std::string> addressOf(const std::string& remote);
  // The narrowest block of `address` as kept; empty for an address that is its own only block.
  static std::string narrowestBlockOf(const std::string& address);
  // Drops what is older than keptForS and over the capacity, and finds the blocks of what is left; mutex_ held.
  void trim(uint64_t nowS);
  // Writes `snapshot` (the entries at `version`) as the whole file, unless a later one was written;
  // logs a failure once, until a write succeeds again.
  void write(const std::vector<AdmittedAddress>& snapshot, uint64_t version);

  const size_t capacity_;
  const WallClock wallClock_;
  mutable std::mutex mutex_;  // the entries
  std::vector<AdmittedAddress> oldestFirst_;
  std::vector<std::string> blocks_;  // the narrowest block of each entry of oldestFirst_, in its order
  uint64_t version_ = 0;      // counts the snapshots taken to be written
  uint64_t lastWriteS_ = 0;   // when the last snapshot to be written was taken (Unix time)
  std::mutex fileMutex_;      // the fields below, and each write of the file
  uint64_t writtenVersion_ = 0;
  std::optional<std::filesystem::path> file_;
  LogSink onLog_;
  bool writeFailed_ = false;
};

}  // namespace tavlo
