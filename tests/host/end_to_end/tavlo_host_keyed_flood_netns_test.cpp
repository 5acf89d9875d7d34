// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries the admitted device's address and more of its IPv6 /64: a stranger who holds the
// host's key floods from those with fresh hellos, naming unknown devices at a pace, or keyed and never
// naming a device; from the device's own address, silent, naming unknown devices or attaching to sessions
// that do not run; or rotating through 200 addresses of the /64 while the device comes back on a new
// privacy address. The device (seen from its address 2001:db8:5:6::100), which the host accepted once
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
// The device's own address; and 200 fresh ones of its /64 a rotating stranger takes one after the other,
// while the device comes back on a new privacy address of it.
const std::vector<std::string> devicesOwn{hostAddress};
std::vector<std::string> rotatingInTheDevicesSlash64() { return numberedAddresses("2001:db8:5:6::1:%x", 200, 1); }
constexpr const char* newPrivacyAddress = "2001:db8:5:6::abcd";
constexpr auto hello = KeyedHelloFlood::First::clientHello;

// What the namespace's loopback carries besides the host's address: the stranger's and the device's new one.
std::vector<std::string> otherAddresses(const StrangerFlood& flood) {
  std::vector<std::string> addresses;
  for (const std::string& source : flood.sources)
    if (source != hostAddress) addresses.push_back(source);
  if (!flood.newDeviceAddress.empty()) addresses.push_back(flood.newDeviceAddress);
  return addresses;
}

class TavloHostIpv6StrangerFlood : public ::testing::TestWithParam<StrangerFlood> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(3'000));
    ASSERT_NO_FATAL_FAILURE(namespaced.start(hostAddress, otherAddresses(GetParam())));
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
                                    20, false, {50ms}, hello, {}},
                      StrangerFlood{"NeighboursKeyedFiveHundredTimesASecondNamingNoDevice",
                                    neighboursInTheDevicesSlash64(), 500, true, {50ms}, hello, {}},
                      StrangerFlood{"RotatingTheDevicesSlash64NamingUnknownDevicesTwentyTimesASecond",
                                    rotatingInTheDevicesSlash64(), 20, false, {50ms}, hello, newPrivacyAddress}),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    NetnsAtTheDevicesOwnAddress, TavloHostIpv6StrangerFlood,
    ::testing::ValuesIn(floodsAtTheDevicesOwnAddress(devicesOwn, false)),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
