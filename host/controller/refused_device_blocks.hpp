#pragma once
// The pace of key agreements for addresses whose keyed connections named a device the owner has not
// admitted, or ended without naming any. Every handshake reply carries the host's key, so whoever saw one
// can make fresh hellos that pass the gate, and each costs the host a key agreement, a signature and a
// session transport before its sealed ClientHello names the device (or never does). An address refused
// once keys again only at a slow pace (keyBurst at once, then one every keyIntervalUs); over it the
// listener closes its hellos unanswered at their first packet.
//
// The pace falls on the address that was refused, not on its neighbours: a stranger on the owner's own
// network (the same IPv4 /24, IPv6 /64 or /48) must not spend the owner's device's pace. A wider block
// (an IPv4 /24; an IPv6 /64, then its /48) is paced as a whole only once addressesToPaceBlock of its
// addresses were refused: a block that floods from many addresses. And an address from which a device
// the owner admitted was accepted (AdmittedAddresses) is never paced at all. A new device asking from a
// paced address still gets its question: its hello is answered at the pace.
//
// An entry is forgotten forgetAfterUs after its last refusal, and at most `capacity` are held, the one
// refused longest ago going first. The listener's thread asks, the handshake gate's worker tells: one
// mutex, held for the table only.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/controller/admitted_addresses.hpp"

namespace tavlo {

class RefusedDeviceBlocks {
 public:
  static constexpr size_t defaultCapacity = 4096;
  static constexpr uint32_t keyBurst = 4;
  static constexpr uint64_t keyIntervalUs = 2'000'000;
  static constexpr uint64_t forgetAfterUs = 600'000'000;
  // Refused addresses of a block before the block as a whole is paced.
  static constexpr size_t addressesToPaceBlock = 4;
  // The line of a hello closed over its block's pace, followed by the peer.
  static constexpr const char* pacedLine = "🚫 za dużo uzgodnień klucza z bloku adresów odrzuconych urządzeń — zamykam: ";

  // Without `admitted`, a memory of its own that no file keeps.
  explicit RefusedDeviceBlocks(std::shared_ptr<AdmittedAddresses> admitted = nullptr,
                               size_t capacity = defaultCapacity);

  // The keyed connection from `remote` named a device that was refused, or ended without naming one.
  void noteRefused(const std::string& remote, uint64_t nowUs);
  // A device the owner admitted was accepted from `remote`: its address is never paced.
  void noteAdmitted(const std::string& remote);
  // Whether `remote` is at an address from which an admitted device was accepted.
  bool isAdmittedAddress(const std::string& remote) const;
  // Whether a hello from `remote` that passed the gate may be keyed now; a yes spends one of the pace of
  // its address and of each of its paced blocks.
  bool mayKey(const std::string& remote, uint64_t nowUs);
  // Addresses and blocks held.
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    uint64_t refusedUs = 0;
    // When the entry's pace allows its next key agreement (the theoretical arrival time of a generic
    // cell-rate check): one is allowed while this is at most (keyBurst - 1) * keyIntervalUs ahead of now.
    uint64_t paceUs = 0;
    // A block's refused addresses, up to addressesToPaceBlock; an address is paced at once.
    std::vector<std::string> addresses;
    bool paced = false;
  };
  using Order = std::list<Entry>;  // the one refused longest ago first

  // The entry of `key`, made (the table trimmed to its capacity) when there is none; mutex_ held.
  Entry* touch(const std::string& key, uint64_t nowUs);
  // The paced entry of `key` still remembered at `nowUs`, or null; a forgotten one is dropped. mutex_ held.
  Entry* pacedAt(const std::string& key, uint64_t nowUs);
  static bool allows(const Entry& entry, uint64_t nowUs);

  const std::shared_ptr<AdmittedAddresses> admitted_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byKey_;
};

}  // namespace tavlo
