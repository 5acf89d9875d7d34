// Which connections the relay service keeps when one address crowds it: its own oldest unpaired ones
// give way to a newcomer, what a host has joined never counts against the host's address, and a peer
// playing host and client at once holds a bounded share.
#include "tools/relay/relay_connection_room.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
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
