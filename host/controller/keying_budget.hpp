#pragma once
// Who the host keys, and how fast. Every handshake reply carries the host's key, so whoever saw one can
// make fresh hellos that pass the gate, and before the key agreement nothing tells the owner's device from
// such a stranger: the E2E hello is an ephemeral key, a nonce and the gate MAC, and the device comes
// sealed in the ClientHello after it. No rule by address can spare the device from a stranger at its
// address; a budget can share the host fairly. So each hello that passed the gate asks mayKey() before
// any key agreement, signature or session transport, and one over the budget is closed unanswered.
//
// The budget, as WireGuard limits handshakes per source under load:
// - Strangers (sources no admitted device was accepted from) share strangerKeysPerSecond in all. While
//   less than half of it is spent any of them may key (nobody waits while the host is idle); under load
//   each widest block (an IPv4 /24, an IPv6 /48, a relay's named client) keys at most its share.
// - A source refused (its keyed connection named a device the owner has not admitted, none at all, or a
//   session that does not run) keys only at the slow refused pace (refusedBurst at once, then one every
//   refusedIntervalUs); a block is paced as a whole once addressesToPaceBlock of its addresses were.
// - An address an admitted device was accepted from (AdmittedAddresses, a relayed one by the address the
//   relay names) keys within an allowance of its own, admittedAddressKeysPerSecond, and the other
//   addresses of its narrowest block (its /24, its /64: a new lease, a new privacy address) within
//   admittedBlockKeysPerSecond. Strangers' refusals there do not slow them, and strangers elsewhere do
//   not spend them; a stranger at the device's own address shares its allowance. It is an allowance, not
//   an exemption: what such a stranger can make the host spend is bounded too. Shared fairly, hello by
//   hello: once more than half a second's worth is spent, each hello there is keyed by chance, the less
//   the less is left, so a flood over the allowance settles where each of its hellos is keyed with the odds
//   allowance / its rate, and the device's hello, arriving at any moment, has the same odds as each of the
//   stranger's. A plain pace would key the stranger's next hello as each key falls due, and the device's
//   would rarely find one. Dialling again at once, the device gets in within a few tries.
// - Every wrong MbbAttach counts against its address and each of its blocks, whatever they are: after
//   attachBurst wrong ones, attaches there are checked at most once every attachIntervalUs (mayCheckAttach);
//   the others are refused unchecked, as a wrong one is.
//
// An entry is forgotten forgetAfterUs after it was last touched, and at most `capacity` are held, the one
// touched longest ago going first. The listener's thread asks, the handshake gate's worker tells: one
// mutex, held for the table only.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/controller/admitted_addresses.hpp"

namespace tavlo {

class KeyingBudget {
 public:
  static constexpr size_t defaultCapacity = 4096;
  // The slow pace of refused sources.
  static constexpr uint32_t refusedBurst = 4;
  static constexpr uint64_t refusedIntervalUs = 2'000'000;
  // Refused addresses of a block before the block as a whole is paced.
  static constexpr size_t addressesToPaceBlock = 4;
  static constexpr uint64_t forgetAfterUs = 600'000'000;
  // Key agreements a second (each level may spend a second's worth at once).
  static constexpr uint32_t strangerKeysPerSecond = 400;
  static constexpr uint32_t strangerBlockKeysPerSecondUnderLoad = 40;
  // What the host keys a second where the device was accepted holds the dearest flood there (keyed
  // connections that then attach to no session, about 1 ms of a core each) under half a core.
  static constexpr uint32_t admittedAddressKeysPerSecond = 400;
  static constexpr uint32_t admittedBlockKeysPerSecond = 50;
  // Wrong attaches checked at once, then one each interval.
  static constexpr uint32_t attachBurst = 4;
  static constexpr uint64_t attachIntervalUs = 2'000'000;
  // The line of a hello closed over the budget, followed by the peer.
  static constexpr const char* pacedLine = "🚫 za dużo uzgodnień klucza z tego adresu lub bloku — zamykam: ";

  // What a source is to the budget.
  enum class Standing : uint8_t {
    stranger,
    admittedBlock,    // another address of the narrowest block of an admitted device's address
    admittedAddress,  // an address an admitted device was accepted from
  };

  // Without `admitted`, a memory of its own that no file keeps. `seed` drives the chance a hello is keyed
  // with over half the allowance spent (tests give their own; the host a fresh one).
  explicit KeyingBudget(std::shared_ptr<AdmittedAddresses> admitted = nullptr, size_t capacity = defaultCapacity,
                        uint64_t seed = freshSeed());
  static uint64_t freshSeed();

  Standing standingOf(const std::string& remote) const;
  // Whether a hello from `remote` that passed the gate may be keyed now; a yes spends the budget of its
  // standing.
  bool mayKey(const std::string& remote, uint64_t nowUs);
  // The keyed connection from `remote` named a device that was refused, or ended without naming one.
  void noteRefused(const std::string& remote, uint64_t nowUs);
  // A device the owner admitted was accepted from `remote`.
  void noteAdmitted(const std::string& remote);
  // Whether an MbbAttach from `remote` may be checked now (false: refuse it unchecked).
  bool mayCheckAttach(const std::string& remote, uint64_t nowUs);
  // A checked MbbAttach from `remote` named no session that runs: it counts against each of its levels.
  void noteWrongAttach(const std::string& remote, uint64_t nowUs);
  // Addresses and blocks held.
  size_t size() const;

 private:
  // A generic cell-rate check: `dueUs` is when the next one is allowed at the steady rate; one is allowed
  // while it is at most (burst - 1) intervals ahead of now.
  struct Pace {
    uint64_t dueUs = 0;
    bool allows(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const;
    // Whether more than half the burst is spent.
    bool loaded(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const;
    // The share of the burst's second half still unspent: 1 while at most half is spent, 0 when all is.
    double leftOfSecondHalf(uint64_t nowUs, uint32_t burst, uint64_t intervalUs) const;
    void spend(uint64_t nowUs, uint64_t intervalUs);
  };
  struct Entry {
    std::string key;
    uint64_t touchedUs = 0;
    Pace refusedPace;  // while `refused`
    Pace sharePace;    // a stranger block's share under load; an admitted source's allowance
    Pace attachPace;   // wrong attaches
    // A block's refused addresses, up to addressesToPaceBlock; an address is refused at once.
    std::vector<std::string> addresses;
    bool refused = false;
  };
  using Order = std::list<Entry>;  // the one touched longest ago first

  // The entry of `key`, made (the table trimmed to its capacity) when there is none, or forgotten when it
  // was touched too long ago; mutex_ held. Null only with no capacity.
  Entry* touch(const std::string& key, uint64_t nowUs);
  // The entry of `key` still remembered at `nowUs`, or null; mutex_ held.
  Entry* find(const std::string& key, uint64_t nowUs);

  const std::shared_ptr<AdmittedAddresses> admitted_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> byKey_;
  Pace strangers_;  // every stranger's key agreement, in all
  std::mt19937_64 chance_;
};

}  // namespace tavlo
