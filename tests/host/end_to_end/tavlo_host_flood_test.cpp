// The built tavlo-host on a private dummy Xorg, flooded from loopback.
// - With connections that complete the direct path (one TCP connect and three bind datagrams, each from
//   its own loopback address) and then never say their E2E hello: 2,000 such half-open peers. None of
//   them proves itself, so none becomes a transport: they wait in the listener's room with no thread
//   of their own, the host's threads stay as they were and its memory barely moves; afterwards an
//   honest client still agrees a key.
// - With bare TCP connections that never say a word, from many addresses of the honest client's /24 or
//   from its own address: honest clients from 127.0.0.1, each waiting a round trip between its TCP
//   connection and its flows as a client on a real network does, still agree a key, within the same
//   bounds of threads and memory.
// The figures are printed and recorded as test properties.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/base64.hpp"
#include "protocol/flow_bind.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/end_to_end/settled_host_test.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int halfOpenTransports = 2'000;
constexpr int honestClients = 10;

// The i-th flooding peer's own address in 127.0.0.0/8 (never 127.0.0.1, the honest client's).
std::string peerAddress(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The built host on a display of its own, as a host in use has (every keyed transport gets a session),
// settled after start-up, with room on this side for every connection of a flood.
struct TavloHostFlood : SettledHostTest {
  TavloHostFlood() : SettledHostTest(std::max<size_t>(halfOpenTransports, maxFloodHeld)) {}
};

TEST_F(TavloHostFlood, TwoThousandHalfOpenTransportsCostNoThreadsAndTheHostStillAcceptsAClient) {
  HostProcess& host = this->host();
  const uint16_t base = started->base;

  std::vector<int> connections;
  ProcessFigures peak = before;
  for (int i = 0; i < halfOpenTransports; ++i) {
    int fd = openDirectPeer(peerAddress(i), base);
    if (fd >= 0) connections.push_back(fd);
    // The listener pairs a connection with the flows that follow it: the next peer waits a moment.
    std::this_thread::sleep_for(1ms);
    if (i % 50 == 49) {
      host.drainOutput();
      ProcessFigures now = figuresOf(host.pid());
      raisePeak(peak, now);
    }
  }
  std::this_thread::sleep_for(500ms);
  host.drainOutput();
  const ProcessFigures under = figuresOf(host.pid());
  raisePeak(peak, under);
  const size_t displaced = linesWith(host.output(), "za dużo połączeń czekających na przyjęcie");

  std::cout << "flood figures: peers " << connections.size() << ", closed over the waiting cap " << displaced
            << "; threads before " << before.threads << ", under the flood " << under.threads << " (peak "
            << peak.threads << "); RSS before " << before.rssKiB / 1024 << " MiB, under the flood "
            << under.rssKiB / 1024 << " MiB (peak " << peak.rssKiB / 1024 << " MiB)" << std::endl;
  RecordProperty("threadsBefore", std::to_string(before.threads));
  RecordProperty("threadsPeak", std::to_string(peak.threads));
  RecordProperty("rssKiBBefore", std::to_string(before.rssKiB));
  RecordProperty("rssKiBPeak", std::to_string(peak.rssKiB));

  EXPECT_EQ(connections.size(), size_t(halfOpenTransports));
  // A peer that never says its hello never proves itself: none became a transport waiting at the gate.
  EXPECT_EQ(displaced, 0u);
  EXPECT_EQ(linesWith(host.output(), "E2E"), 0u) << host.output();
  EXPECT_TRUE(hostThreadsWithin("under the half-open transports", peak, before, 8)) << "a waiting transport costs no thread";
  if (residentSetIsMeaningful) {
    EXPECT_LT(peak.rssKiB, before.rssKiB + 64 * 1024);
  }

  // The flood goes; an honest client from another address agrees a key as before. It comes while the
  // host takes in the flood's 2,000 closings, and a try that got no answer within its time is dialled
  // again, as a client does (under the sanitizer, those closings can outlast a first try).
  for (int fd : connections) ::close(fd);
  constexpr int clientTries = 5;
  int tries = 0;
  bool keyed = false;
  std::string error;
  while (!keyed && tries < clientTries) {
    ++tries;
    hosttest::HostTestClient client;
    keyed = client.connect(base, started->key, &error);
    client.close();
  }
  EXPECT_TRUE(keyed) << error << " (" << clientTries << " tries)";
  RecordProperty("honestClientTries", std::to_string(tries));
  host.drainOutput();
  const ProcessFigures after = figuresOf(host.pid());
  std::cout << "after the flood: the honest client keyed at try " << tries << "; threads " << after.threads
            << ", RSS " << after.rssKiB / 1024 << " MiB" << std::endl;

  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

// `count` loopback addresses of the honest client's /24 (127.0.0.1), never its own.
std::vector<std::string> neighboursInTheClientsBlock(int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back("127.0.0." + std::to_string(i + 2));
  return sources;
}

class TavloHostBareFlood : public TavloHostFlood, public ::testing::WithParamInterface<BareFlood> {};

TEST_P(TavloHostBareFlood, LeavesHonestClientsKeyedWithinTheFloodBounds) {
  expectHonestClientsKeyedUnder(GetParam(), host(), *started, "127.0.0.1", before, honestClients);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, TavloHostBareFlood,
    ::testing::Values(BareFlood{"TwoHundredAddressesAtFiveThousandASecond", neighboursInTheClientsBlock(200), 5'000, 20ms},
                      BareFlood{"TwoHundredAddressesAtOneThousandASecond", neighboursInTheClientsBlock(200), 1'000, 100ms},
                      BareFlood{"TheClientsOwnAddressAtOneHundredASecond", {"127.0.0.1"}, 100, 20ms}),
    [](const ::testing::TestParamInfo<BareFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
