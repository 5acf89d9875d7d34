#pragma once
// The address blocks (an IPv4 /24, an IPv6 /48, a relayed peer's key) whose keyed connections named a
// device the owner has not admitted. Every handshake reply carries the host's key, so whoever saw one can
// make fresh hellos that pass the gate, and each costs the host a key agreement, a signature and a
// session transport before its sealed ClientHello names the device. A block refused once keys again
// only at a slow pace (keyBurst at once, then one every keyIntervalUs); over it the listener closes its
// hellos unanswered at their first packet. A block none of whose devices was refused (an admitted
// client's) is never slowed, and a new device asking from a slowed block still gets its question: its
// hello is answered at the block's pace.
//
// A block is forgotten forgetAfterUs after its last refusal, and at most `capacity` are held, the one
// refused longest ago going first. The listener's thread asks, the handshake gate's worker tells: one
// mutex, held for the table only.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavlo {

class RefusedDeviceBlocks {
 public:
  static constexpr size_t defaultCapacity = 4096;
  static constexpr uint32_t keyBurst = 4;
  static constexpr uint64_t keyIntervalUs = 2'000'000;
  static constexpr uint64_t forgetAfterUs = 600'000'000;
  // The line of a hello closed over its block's pace, followed by the peer.
  static constexpr const char* pacedLine = "🚫 za dużo uzgodnień klucza z bloku adresów odrzuconych urządzeń — zamykam: ";

  explicit RefusedDeviceBlocks(size_t capacity = defaultCapacity) : capacity_(capacity) {}

  // The keyed connection from `remote` named a device that was refused.
  void noteRefused(const std::string& remote, uint64_t nowUs);
  // Whether a hello from `remote` that passed the gate may be keyed now; a yes spends one of its block's
  // key agreements.
  bool mayKey(const std::string& remote, uint64_t nowUs);
  size_t size() const;

 private:
  struct Block {
    std::string key;
    uint64_t refusedUs = 0;
    // When the block's pace allows its next key agreement (the theoretical arrival time of a generic
    // cell-rate check): one is allowed while this is at most (keyBurst - 1) * keyIntervalUs ahead of now.
    uint64_t paceUs = 0;
  };
  using Order = std::list<Block>;  // the one refused longest ago first

  const size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byKey_;
};

}  // namespace tavlo
