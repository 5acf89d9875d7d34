// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries the admitted device's address and eight more of its IPv6 /64: a stranger who holds
// the host's key floods from those with fresh hellos, naming unknown devices at a pace, or keyed and never
// naming a device. The device (seen from its address 2001:db8:5:6::100), which the host accepted once
// before, still gets in, within the bounds of threads, CPU and log of every flood.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/namespaced_host.hpp"
#include "tests/host/end_to_end/stranger_flood.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr const char* hostAddress = namespacedHostAddress;

// Eight addresses of the device's /64 (so of its /48): a stranger on the same link can take any of them.
std::vector<std::string> neighboursInTheDevicesSlash64() { return numberedAddresses("2001:db8:5:6::%x", 8, 1); }

class TavloHostIpv6StrangerFlood : public ::testing::TestWithParam<StrangerFlood> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(3'000));
    ASSERT_NO_FATAL_FAILURE(namespaced.start(hostAddress, GetParam().sources));
  }

  NamespacedHost namespaced{"keyedflood6"};
};

TEST_P(TavloHostIpv6StrangerFlood, TheAdmittedDeviceGetsInWithinTheFloodBounds) {
  expectAdmittedDeviceInUnder(GetParam(), namespaced.host(), *namespaced.started, hostAddress, namespaced.before,
                              namespaced.screen.get());
}

INSTANTIATE_TEST_SUITE_P(
    Netns, TavloHostIpv6StrangerFlood,
    ::testing::Values(StrangerFlood{"NeighboursNamingUnknownDevicesTwentyTimesASecond", neighboursInTheDevicesSlash64(),
                                    20, false, {50ms}},
                      StrangerFlood{"NeighboursKeyedFiveHundredTimesASecondNamingNoDevice",
                                    neighboursInTheDevicesSlash64(), 500, true, {50ms}}),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
