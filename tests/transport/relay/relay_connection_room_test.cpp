// Which connections the relay service keeps when one address crowds it: its own oldest unpaired ones
// give way to a newcomer, what a host has joined never counts against the host's address, a peer
// playing host and client at once holds a bounded share, and a full service is shared between addresses.
#include "tools/relay/relay_connection_room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/clock.hpp"

namespace tavlo::relay {
namespace {

using ConnectionId = RelayConnectionRoom::ConnectionId;
using Caps = RelayConnectionRoom::Caps;

const std::string device = "198.51.100.7";  // the device's public address, which a stranger shares
const std::string host = "203.0.113.1";
const std::string other = "192.0.2.9";

// The server's side: it closes what the room pushes out and what it refuses.
struct Service {
  explicit Service(Caps caps) : room(caps) {}
  bool connect(ConnectionId id, const std::string& address) {
    auto admission = room.accepted(id, address, clock.nowUs());
    if (admission.sharedOut) admission.displaced.push_back(*admission.sharedOut);
    for (ConnectionId old : admission.displaced) {
      closed.insert(old);
      room.closed(old);  // the server tells it back, as it closes the connection
    }
    return admission.held;
  }
  FakeClock clock;
  RelayConnectionRoom room;
  std::set<ConnectionId> closed;
};

TEST(RelayConnectionRoom, ANewcomerOverItsAddressCapPushesOutTheAddresssOldestUnpairedOnceItIsNoLongerYoung) {
  Service service(Caps{/*total=*/100, /*unpairedPerAddress=*/3, /*settledPerAddress=*/100, /*spared=*/500'000});
  for (ConnectionId id : {1, 2, 3}) {
    ASSERT_TRUE(service.connect(id, device));
    service.clock.advanceUs(100'000);
  }
  EXPECT_FALSE(service.connect(4, device)) << "every one it would push out is younger than the spared time";
  EXPECT_TRUE(service.closed.empty());
  EXPECT_TRUE(service.connect(5, other)) << "another address is not crowded by it";

  service.clock.advanceUs(200'000);  // the first is 0.5 s old
  EXPECT_TRUE(service.connect(6, device)) << "the device's retry gets in";
  EXPECT_EQ(service.closed, std::set<ConnectionId>{1}) << "the oldest of its address gave way";
  EXPECT_EQ(service.room.unpaired(device), 3u);
  EXPECT_EQ(service.room.unpaired(other), 1u);
}

// A stranger at the device's public address asking the relay for a session a hundred times a second,
// none of which ever pairs (the worst for the device: nothing leaves the room before it is pushed out).
// The device asks once a second: each of its requests gets in and waits well over a round trip for its host.
TEST(RelayConnectionRoom, AHundredUnpairedRequestsASecondFromTheDevicesAddressNeverKeepTheDeviceOut) {
  Service service(Caps{});
  ConnectionId next = 1;
  std::vector<ConnectionId> deviceRequests;
  std::vector<uint64_t> admittedAtUs;
  for (int tick = 0; tick < 1'000; ++tick) {  // ten seconds in steps of 10 ms
    EXPECT_TRUE(service.connect(next++, device)) << "a stranger's request at " << tick * 10 << " ms";
    if (tick % 100 == 50) {
      ConnectionId request = next++;
      EXPECT_TRUE(service.connect(request, device)) << "the device's request at " << tick * 10 << " ms";
      deviceRequests.push_back(request);
      admittedAtUs.push_back(service.clock.nowUs());
    }
    service.clock.advanceUs(10'000);
  }
  ASSERT_EQ(deviceRequests.size(), 10u);
  // Each of the device's requests (but the newest ones, still there) lasted 64 arrivals: 0.63 s or more.
  EXPECT_TRUE(service.closed.contains(deviceRequests.front()));
  EXPECT_EQ(service.room.unpaired(device), 64u);
  EXPECT_EQ(service.room.held(), 64u);
}

// Past unpairedPerAddress / unpairedSparedForUs (128 a second) the room cannot hold every request of the
// address for the spared time: a place frees as its oldest comes of age and goes to the next request, and
// the rest are refused. Nothing tells the device's request from the stranger's (the same line from the
// same address), so the device's requests get in by chance, as the stranger's do; refused at once, the
// device dials again and gets in well within its 2 s. A thousand requests a second, each at a random
// moment of its millisecond (a flood paced to the microsecond would meet every freed place first: each
// place frees 0.5 s after one of its own requests, just as its next one comes).
TEST(RelayConnectionRoom, PastAHundredAndTwentyEightRequestsASecondTheDeviceGetsInByChanceAndDiallingAgain) {
  Service service(Caps{});
  std::mt19937 random(20261214);
  std::uniform_int_distribution<uint64_t> moment(0, 999);
  ConnectionId next = 1;
  int asked = 0, admitted = 0;
  uint64_t longestWaitUs = 0;
  uint64_t waitingSinceUs = 0;  // the redialling device's first refused dial
  bool waiting = false;
  for (uint64_t tick = 0; tick < 10'000; ++tick) {  // ten seconds
    enum class Who { stranger, oneOff, redialling };
    std::vector<std::pair<uint64_t, Who>> arrivals{{moment(random), Who::stranger}};
    if (tick % 37 == 11) arrivals.push_back({moment(random), Who::oneOff});
    if (tick >= 1'000 && tick % 5 == 0) arrivals.push_back({moment(random), Who::redialling});  // 5 ms apart
    std::sort(arrivals.begin(), arrivals.end());
    for (const auto& [at, who] : arrivals) {
      const uint64_t nowUs = tick * 1'000 + at;
      service.clock.setUs(nowUs);
      const bool in = service.connect(next++, device);
      if (who == Who::oneOff) {
        asked += 1;
        admitted += in ? 1 : 0;
      } else if (who == Who::redialling && in) {
        if (waiting) longestWaitUs = std::max(longestWaitUs, nowUs - waitingSinceUs);
        waiting = false;
      } else if (who == Who::redialling && !waiting) {
        waiting = true;
        waitingSinceUs = nowUs;
      }
    }
  }
  const double odds = double(admitted) / asked;
  EXPECT_GT(odds, 0.02) << admitted << " of " << asked << " one-off requests got in";
  EXPECT_LT(odds, 0.2) << admitted << " of " << asked << " one-off requests got in";
  EXPECT_LT(longestWaitUs, 1'000'000u) << "dialling again, the device is in within a second";
  std::cout << admitted << " of " << asked << " one-off requests got in; dialling again each 5 ms, the longest wait "
            << longestWaitUs / 1000 << " ms" << std::endl;
}

// The host joins each session it is offered, from its own address: once paired, its joins are the
// host's to bound (it closes what does not prove itself to it), not the address's unpaired requests.
TEST(RelayConnectionRoom, AHostsJoinsOnceSettledNeverCountAgainstItsAddress) {
  Service service(Caps{/*total=*/1'000, /*unpairedPerAddress=*/4, /*settledPerAddress=*/500, /*spared=*/500'000});
  ASSERT_TRUE(service.connect(1, host));
  ASSERT_TRUE(service.room.settle(1)) << "its registration";
  ConnectionId next = 2;
  for (int session = 0; session < 200; ++session) {  // a stranger's sessions from addresses of its own
    const ConnectionId client = next++;
    const ConnectionId join = next++;
    ASSERT_TRUE(service.connect(client, "10.0." + std::to_string(session / 4) + "." + std::to_string(session % 4)));
    ASSERT_TRUE(service.connect(join, host)) << "the host's join of session " << session;
    ASSERT_TRUE(service.room.maySettle(client) && service.room.maySettle(join));
    service.room.settle(client);
    service.room.settle(join);
  }
  EXPECT_TRUE(service.closed.empty());
  EXPECT_EQ(service.room.settled(host), 201u);
  EXPECT_EQ(service.room.unpaired(host), 0u);
  EXPECT_TRUE(service.connect(next, host)) << "the join of the admitted device's session";
}

TEST(RelayConnectionRoom, APeerPlayingHostAndClientHoldsItsSettledShareAndNoMore) {
  Service service(Caps{/*total=*/100, /*unpairedPerAddress=*/4, /*settledPerAddress=*/6, /*spared=*/0});
  ConnectionId next = 1;
  for (int pair = 0; pair < 3; ++pair) {
    const ConnectionId a = next++, b = next++;
    ASSERT_TRUE(service.connect(a, other) && service.connect(b, other));
    ASSERT_TRUE(service.room.maySettle(a) && service.room.maySettle(b));
    service.room.settle(a);
    service.room.settle(b);
  }
  ASSERT_TRUE(service.connect(next, other));
  EXPECT_FALSE(service.room.maySettle(next));
  EXPECT_FALSE(service.room.settle(next)) << "over the settled cap it stays unpaired, for the server to close";
  EXPECT_EQ(service.room.unpaired(other), 1u);
  EXPECT_TRUE(service.connect(next + 1, host));
  EXPECT_TRUE(service.room.settle(next + 1)) << "the cap is the address's own";

  service.room.closed(1);  // a settled one ends
  EXPECT_TRUE(service.room.settle(next));
  EXPECT_EQ(service.room.settled(other), 6u);
}

// A peer of one address (a stranger's hosts and their sessions) fills the service: a newcomer from
// another address takes the oldest place of the biggest holder, its unpaired ones first, until both hold
// about as much; the biggest holder's own newcomers are refused meanwhile.
TEST(RelayConnectionRoom, AFullServiceIsSharedFairlyBetweenAddresses) {
  Service service(Caps{/*total=*/8, /*unpairedPerAddress=*/4, /*settledPerAddress=*/6, /*spared=*/500'000});
  for (ConnectionId id = 1; id <= 8; ++id) {
    ASSERT_TRUE(service.connect(id, other));
    if (id <= 6) {
      ASSERT_TRUE(service.room.settle(id));
    }
  }
  ASSERT_EQ(service.room.held(), 8u);
  EXPECT_FALSE(service.connect(9, other)) << "its own newcomer to the full service";

  EXPECT_TRUE(service.connect(10, device)) << "the device, whose address holds nothing";
  EXPECT_EQ(service.closed, std::set<ConnectionId>{7}) << "the biggest holder's oldest unpaired one";
  EXPECT_TRUE(service.connect(11, host));
  ASSERT_TRUE(service.room.settle(11)) << "a host registers";
  EXPECT_EQ(service.closed, (std::set<ConnectionId>{7, 8}));
  EXPECT_TRUE(service.connect(12, device));
  EXPECT_TRUE(service.connect(13, device));
  EXPECT_EQ(service.closed, (std::set<ConnectionId>{1, 2, 7, 8})) << "then its oldest settled ones";
  EXPECT_FALSE(service.connect(14, device)) << "the device would hold as much as the biggest holder";
  EXPECT_EQ(service.room.held(other), 4u);
  EXPECT_EQ(service.room.held(device), 3u);
  EXPECT_EQ(service.room.held(host), 1u);
  EXPECT_EQ(service.room.held(), 8u);

  service.room.closed(12);  // a place frees: anyone may take it
  EXPECT_TRUE(service.connect(15, other));
  EXPECT_EQ(service.room.settled(other), 4u);
  EXPECT_EQ(service.room.unpaired(other), 1u);
}

TEST(RelayConnectionRoom, AFullServiceRefusesNewcomersUntilAPlaceFrees) {
  Service service(Caps{/*total=*/3, /*unpairedPerAddress=*/4, /*settledPerAddress=*/4, /*spared=*/0});
  ASSERT_TRUE(service.connect(1, host));
  ASSERT_TRUE(service.room.settle(1));
  ASSERT_TRUE(service.connect(2, device));
  ASSERT_TRUE(service.connect(3, other));
  EXPECT_FALSE(service.connect(4, other));
  EXPECT_TRUE(service.closed.empty()) << "nobody held gives way to it";
  service.room.closed(1);
  EXPECT_TRUE(service.connect(5, other));
  EXPECT_EQ(service.room.held(), 3u);
}

}  // namespace
}  // namespace tavlo::relay
