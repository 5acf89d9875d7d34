// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries IPv6 addresses of one /48, flooded with bare connections that never say a word:
// from neighbours in the honest client's own /64, and from many /64s of its /48 (a rented block). The
// honest client (seen from its address in 2001:db8:5:6::/64) waits a round trip between its connection
// and its flows; it still agrees a key, within the bounds of threads and memory of every flood.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/namespaced_host.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int honestClients = 10;
constexpr const char* hostAddress = namespacedHostAddress;

std::vector<std::string> neighboursInTheClientsSlash64(int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) sources.push_back("2001:db8:5:6::" + std::to_string(i + 1));
  return sources;
}

std::vector<std::string> slash64sOfTheClientsSlash48(int count) { return numberedAddresses("2001:db8:5:%x::1", count, 0x100); }

class TavloHostIpv6Flood : public ::testing::TestWithParam<BareFlood> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(maxFloodHeld));
    ASSERT_NO_FATAL_FAILURE(namespaced.start(hostAddress, GetParam().sources));
  }

  NamespacedHost namespaced{"flood6"};
};

TEST_P(TavloHostIpv6Flood, LeavesTheHonestClientKeyedWithinTheFloodBounds) {
  expectHonestClientsKeyedUnder(GetParam(), namespaced.host(), *namespaced.started, hostAddress, namespaced.before,
                                honestClients);
}

INSTANTIATE_TEST_SUITE_P(
    Netns, TavloHostIpv6Flood,
    ::testing::Values(BareFlood{"EightNeighboursInTheClientsSlash64AtOneThousandASecond",
                                neighboursInTheClientsSlash64(8), 1'000, 20ms},
                      BareFlood{"TwoHundredSlash64sOfItsSlash48AtFiveThousandASecond",
                                slash64sOfTheClientsSlash48(200), 5'000, 20ms}),
    [](const ::testing::TestParamInfo<BareFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
