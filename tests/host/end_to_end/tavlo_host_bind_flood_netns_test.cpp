// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries IPv6 addresses of 200 /48s, flooded with bind datagrams from one address of each
// (alone, or each with a connection held from its address that never speaks, or says a copied hello or
// one with a bad gate MAC):
// the honest client (seen from its address in 2001:db8:5:6::/64) still agrees a key and receives
// frames, with and without a session from another address streaming meanwhile, within the bounds of
// threads and memory of every flood.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/bind_flood.hpp"
#include "tests/host/end_to_end/namespaced_host.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int honestClients = 10;
constexpr const char* hostAddress = namespacedHostAddress;
// The session of another address: the namespace's own IPv6 loopback.
constexpr const char* otherAddress = "::1";

// One address in each of `count` /48s, none the honest client's 2001:db8:5::/48.
std::vector<std::string> addressesInDistinctSlash48s(int count) { return numberedAddresses("2001:db8:%x::1", count, 0x100); }

class TavloHostIpv6BindFlood : public ::testing::TestWithParam<BindFloodCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(256));
    ASSERT_NO_FATAL_FAILURE(namespaced.start(hostAddress, GetParam().sources));
  }

  NamespacedHost namespaced{"bindflood6"};
};

TEST_P(TavloHostIpv6BindFlood, LeavesHonestClientsKeyedAndStreamingWithinTheFloodBounds) {
  expectHonestClientsStreamingUnder(GetParam(), namespaced.host(), *namespaced.started,
                                    FloodTarget{hostAddress, otherAddress, namespaced.screen.get()},
                                    namespaced.before, honestClients);
}

INSTANTIATE_TEST_SUITE_P(
    Netns, TavloHostIpv6BindFlood,
    ::testing::Values(BindFloodCase{"TwoHundredSlash48sAtOneThousandASecond", addressesInDistinctSlash48s(200), 1,
                                    1'000, 20ms, false},
                      BindFloodCase{"TwoHundredSlash48sAtOneThousandASecondWhileASessionStreams",
                                    addressesInDistinctSlash48s(200), 1, 1'000, 20ms, true},
                      BindFloodCase{"SilentConnectionsFromTwoHundredSlash48sWithABindASecondEach",
                                    addressesInDistinctSlash48s(200), 1, 200, 20ms, false, HeldConnections::silent},
                      BindFloodCase{"ACopiedHelloTwoHundredTimesASecondFromTwoHundredSlash48sWithItsBinds",
                                    addressesInDistinctSlash48s(200), 1, 200, 20ms, false,
                                    HeldConnections::copiedHello},
                      BindFloodCase{"BadMacHellosTwoHundredASecondFromTwoHundredSlash48sWithTheirBinds",
                                    addressesInDistinctSlash48s(200), 1, 200, 20ms, false,
                                    HeldConnections::badMacHello}),
    [](const ::testing::TestParamInfo<BindFloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
