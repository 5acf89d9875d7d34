#pragma once
// Which line connections the relay service holds, per peer address. A connection is unpaired from its
// accept until it settles: until its host registered with a signed challenge, or until its session
// was paired (the client's connection and the host's join, spliced). Until then anyone can hold it for
// nothing, so unpaired connections share a waiting room capped per address: a newcomer over its
// address's cap pushes out that address's oldest unpaired connection (a flood cannot keep its own alive,
// and a device sharing the flood's public address gets in on its retry), unless that one is younger
// than unpairedSparedForUs, a round trip of the host's join, in which case the newcomer is refused. So
// under a flood of R requests a second from its address, a newcomer gets in while R stays under
// unpairedPerAddress / unpairedSparedForUs (128 a second by default), and then waits at least
// unpairedPerAddress / R (0.64 s at a hundred a second) for its host, nowhere under the spared time.
// Past that rate the address's requests get in 64 each half second, as the oldest come of age, and each
// request, the device's among them, with the odds 128 / R: nothing tells the device's request from the
// stranger's (the same line from the same address), and letting more in would push each out before its
// host could join. The device, refused at once, dials again and gets in when the next places free.
//
// A settled connection leaves the room. From then on the host decides its life: a host joins each
// session it is offered and closes what does not prove itself to it within its own caps, so a host's
// join connections never count against the host's address as its clients' requests would. Settled
// connections are capped per address too, far above what those caps let an honest host hold, so that a
// peer that plays host and client at once holds a bounded share of the service; a settle over that cap
// is refused (the caller closes the connection). Everything held counts against the total cap, the last
// resort against peers of many addresses. A full service is shared fairly between addresses: a newcomer
// whose address would still hold fewer than the address holding the most pushes out that address's
// oldest connection (an unpaired one before a settled one), so a few addresses cannot fill the service
// and keep everyone else out; any other newcomer to a full service is refused.
//
// Not locked: the server's network thread owns it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/capped_waiting_list.hpp"

namespace tavlo::relay {

class RelayConnectionRoom {
 public:
  using ConnectionId = uint64_t;

  struct Caps {
    size_t total = 8'192;
    size_t unpairedPerAddress = 64;
    size_t settledPerAddress = 2'048;
    uint64_t unpairedSparedForUs = 500'000;
  };

  struct Admission {
    bool held = false;                     // false: over a cap, close the newcomer at once
    std::vector<ConnectionId> displaced;   // older unpaired connections of its address pushed out, to close
    // The full service's biggest holder's oldest, pushed out for the newcomer's share, to close.
    std::optional<ConnectionId> sharedOut;
  };

  explicit RelayConnectionRoom(Caps caps);

  // A connection accepted from `address` (its key in the caps) at `nowUs`, unpaired.
  Admission accepted(ConnectionId id, const std::string& address, uint64_t nowUs);
  // Whether `id` may settle now (its address holds fewer settled connections than the cap); a pair
  // asks for both before settling either.
  bool maySettle(ConnectionId id) const;
  // The connection registered its host or was paired: it leaves the waiting room. False, leaving it
  // unpaired, when maySettle is false.
  bool settle(ConnectionId id);
  // The connection is gone.
  void closed(ConnectionId id);

  size_t held() const { return held_.size(); }
  size_t held(const std::string& address) const;
  size_t unpaired(const std::string& address) const;
  size_t settled(const std::string& address) const;

 private:
  struct Entry {
    ConnectionId id;
  };
  struct Held {
    std::shared_ptr<Entry> entry;  // the waiting room holds it weakly; null once settled
    std::string address;
  };

  // A full service's connection to push out for a newcomer from `address`: the oldest of the address that
  // holds the most, when `address` would still hold fewer than it; none when the newcomer is refused.
  std::optional<ConnectionId> fairShareOut(const std::string& address) const;
  void hold(ConnectionId id, Held held);
  // Forgets `id` everywhere (it is held).
  void release(std::map<ConnectionId, Held>::iterator found);

  const Caps caps_;
  CappedWaitingList<Entry> unpaired_;
  std::map<ConnectionId, Held> held_;
  std::map<std::string, size_t> settledPerAddress_;
  std::map<std::string, std::set<ConnectionId>> byAddress_;  // every connection held, oldest first
  std::set<std::pair<size_t, std::string>> holders_;          // (connections held, address), fewest first
};

}  // namespace tavlo::relay
