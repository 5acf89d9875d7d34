// Which flows come from a port their address opened one from lately: a neighbour sending bind datagrams
// round-robin from its ports, or from every port there is, returns after one round; a client's fresh
// socket does not; a port is remembered for one to two epochs; and a flood from many other addresses
// forgets the address seen least lately, never a flooding one. Each slot's ports count apart.
#include "transport/returning_flow_sources.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/clock.hpp"

namespace vela {
namespace {

std::string endpoint(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

constexpr size_t video = 0, audio = 1;

TEST(ReturningFlowSources, ANeighboursPortsReturnAfterOneRoundAndAClientsFreshSocketNever) {
  tavlo::FakeClock clock;
  ReturningFlowSources sources;
  // 256 ports round-robin at 15,000 datagrams a second, every datagram a new flow (the rooms pushed
  // out the flow its port opened before).
  int returning = 0;
  for (int i = 0; i < 15'000; ++i) {
    returning += sources.noteFlow(endpoint("127.0.0.1", 40'000 + i % 256), video, clock.nowUs());
    if (i == 7'500) {
      EXPECT_FALSE(sources.noteFlow(endpoint("127.0.0.1", 51'000), video, clock.nowUs())) << "the client's new socket";
      EXPECT_FALSE(sources.noteFlow(endpoint("127.0.0.2", 40'001), video, clock.nowUs())) << "another address's port";
      EXPECT_FALSE(sources.noteFlow("[2001:db8::1]:40001", video, clock.nowUs()));
    }
    clock.advanceUs(66);
  }
  EXPECT_EQ(returning, 15'000 - 256);
  EXPECT_TRUE(sources.noteFlow(endpoint("127.0.0.1", 51'000), video, clock.nowUs())) << "its next flow returns";
  EXPECT_TRUE(sources.noteFlow("[2001:db8::1]:40001", video, clock.nowUs()));
  // A NAT may give a client's audio flow the port of a neighbour's video flow: the slots count apart.
  EXPECT_FALSE(sources.noteFlow(endpoint("127.0.0.1", 40'000), audio, clock.nowUs()));

  // Every port there is, each once: then every port returns, whatever the neighbour picks.
  ReturningFlowSources all;
  for (int port = 0; port < 65'536; ++port)
    EXPECT_FALSE(all.noteFlow(endpoint("10.0.0.1", port), video, clock.nowUs()));
  clock.advanceUs(ReturningFlowSources::epochUs / 2);
  for (int port = 0; port < 65'536; port += 97)
    EXPECT_TRUE(all.noteFlow(endpoint("10.0.0.1", port), video, clock.nowUs()));
}

TEST(ReturningFlowSources, APortIsRememberedForOneToTwoEpochsAfterItWasLastSeen) {
  tavlo::FakeClock clock;
  ReturningFlowSources sources;
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:4000", video, clock.nowUs()));
  clock.advanceUs(ReturningFlowSources::epochUs + 1);  // into the next epoch: the last one is remembered
  EXPECT_TRUE(sources.noteFlow("127.0.0.1:4000", video, clock.nowUs()));
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:4001", video, clock.nowUs()));
  clock.advanceUs(2 * ReturningFlowSources::epochUs);  // two epochs of silence: forgotten
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:4000", video, clock.nowUs()));
  clock.advanceUs(ReturningFlowSources::epochUs);  // one turn: 4000 was seen in the last epoch, 4001 two ago
  EXPECT_TRUE(sources.noteFlow("127.0.0.1:4000", video, clock.nowUs()));
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:4001", video, clock.nowUs()));
}

TEST(ReturningFlowSources, AFloodFromOtherAddressesForgetsTheAddressSeenLeastLatelyNeverAFloodingOne) {
  tavlo::FakeClock clock;
  ReturningFlowSources sources;
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:5000", video, clock.nowUs()));  // a quiet address, long ago
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 200; ++i) {
      clock.advanceUs(5);
      sources.noteFlow(endpoint("10.0." + std::to_string(i) + ".1", 4000), video, clock.nowUs());
      clock.advanceUs(5);
      EXPECT_EQ(sources.noteFlow(endpoint("127.0.0.2", 6000 + (round * 200 + i) % 256), video, clock.nowUs()),
                round * 200 + i >= 256)
          << "the neighbour, flooding between them, is never forgotten";
    }
  }
  EXPECT_EQ(sources.addresses(), ReturningFlowSources::addressCap);
  EXPECT_FALSE(sources.noteFlow("127.0.0.1:5000", video, clock.nowUs())) << "the quiet one was";
}

TEST(ReturningFlowSources, ReadsThePortOfEveryEndpointTextAndOnlyThere) {
  EXPECT_EQ(ReturningFlowSources::portOf("127.0.0.1:4000"), 4000);
  EXPECT_EQ(ReturningFlowSources::portOf("[::1]:65535"), 65535);
  EXPECT_EQ(ReturningFlowSources::portOf("[::ffff:10.0.0.1]:1"), 1);
  for (const char* none : {"::1", "2001:db8::1", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:4x",
                           "[::1]", "relay/klient/10.0.0.1", ""})
    EXPECT_EQ(ReturningFlowSources::portOf(none), std::nullopt) << none;
  ReturningFlowSources sources;
  EXPECT_FALSE(sources.noteFlow("relay/klient/10.0.0.1", video, 0));
  EXPECT_FALSE(sources.noteFlow("relay/klient/10.0.0.1", video, 0)) << "no port, never returning";
}

}  // namespace
}  // namespace vela
