// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries the admitted device's address and more of its IPv6 /64: a stranger who holds the
// host's key floods from those with fresh hellos, naming unknown devices at a pace, or keyed and never
// naming a device; from the device's own address, silent, naming unknown devices or attaching to sessions
// that do not run (the last also at a guesser's pace, which checks its attaches one each two seconds after
// four); or rotating through 200 addresses of the /64 while the device comes back on a new privacy
// address. The device (seen from its address 2001:db8:5:6::100), which the host accepted once before,
// still gets in, within the bounds of threads, CPU and log of every flood.
//
// Then the host registered with the built tavlo-relay in the namespace, and the device reaching it only
// through the relay, from an IPv4 or an IPv6 address: a stranger at that same address (so the relay names the
// same client for both) asks the relay for session after session and names unknown devices (twenty or a
// hundred times a second), keys and names none (twenty or a hundred times a second, each held 2 s, well past
// the relay's cap of an address's unpaired requests), or attaches to sessions that do not run (its attaches
// checked four at once, then one each two seconds, as at any address). The host remembers the address the
// relay named when it accepted the device, so the stranger's refusals there never slow the device to a
// refused source's pace, and the relayed connections waiting for their hello share the relay link's network
// threads: the device gets in within the same bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/namespaced_host.hpp"
#include "tests/host/end_to_end/stranger_flood.hpp"
#include "tests/testkit/child_process.hpp"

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
                                    rotatingInTheDevicesSlash64(), 20, false, {50ms}, hello, newPrivacyAddress},
                      StrangerFlood{"AtTheDevicesOwnAddressAttachingToNoSessionTwentyTimesASecond", devicesOwn, 20,
                                    false, {50ms}, KeyedHelloFlood::First::mbbAttach, {}}),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    NetnsAtTheDevicesOwnAddress, TavloHostIpv6StrangerFlood, ::testing::ValuesIn(floodsAtTheDevicesOwnAddress(devicesOwn)),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(
    HeavyNetnsAtTheDevicesOwnAddress, TavloHostIpv6StrangerFlood,
    ::testing::ValuesIn(heavyFloodsAtTheDevicesOwnAddress(devicesOwn)),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

// The relay in the namespace serves every address of it (IPv4 too) on these ports; the host registers at
// its IPv4 loopback, the device and the stranger dial it at the flood's source.
constexpr uint16_t relayLinePort = 47810;
constexpr uint16_t relayDatagramPort = relayLinePort + 1;
// The line the host prints once the relay accepted its registration.
constexpr const char* registeredLine = "🛰 relay: zarejestrowany";

class TavloHostRelayedStrangerFlood : public ::testing::TestWithParam<StrangerFlood> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(3'000));
    ASSERT_NO_FATAL_FAILURE(namespaced.start(hostAddress, GetParam().sources,
                                             {"--relay", "127.0.0.1:" + std::to_string(relayLinePort)},
                                             [this] { startRelay(); }));
    HostProcess& host = namespaced.host();
    ASSERT_TRUE(host.printedOrWaitFor(registeredLine)) << host.output() << relay.log();
    const std::string& output = host.output();
    const size_t at = output.find(listeningLine);
    ASSERT_NE(at, std::string::npos) << output;
    path.hostId = output.substr(at + std::string(listeningLine).size(), 36);
    path.service = vela::RelayService{"127.0.0.1", relayLinePort, relayDatagramPort};
  }

  void startRelay() {
    ASSERT_TRUE(testkit::startChild(relay,
                                    {TAVLO_RELAY_PROGRAM, "--bind", "", "--tcp-port", std::to_string(relayLinePort),
                                     "--udp-port", std::to_string(relayDatagramPort), "--state",
                                     (namespaced.home / "relay-state.json").string()},
                                    (namespaced.home / "relay.log").string()));
    ASSERT_TRUE(relay.waitForLog("tcp " + std::to_string(relayLinePort), 10s)) << relay.log();
  }

  NamespacedHost namespaced{"relayflood"};
  testkit::ChildProcess relay;  // after the host's namespace: it ends first
  RelayedPath path;
};

TEST_P(TavloHostRelayedStrangerFlood, TheAdmittedDeviceGetsInWithinTheFloodBounds) {
  expectAdmittedDeviceInUnder(GetParam(), namespaced.host(), *namespaced.started, hostAddress, namespaced.before,
                              namespaced.screen.get(), &path);
  // The relay named the address both dialled it from, so the host told them apart by nothing else.
  EXPECT_NE(namespaced.host().output().find("relay/klient/" + GetParam().sources.front()), std::string::npos)
      << namespaced.host().output();
}

// The address the device and the stranger both dial the relay from, which it names for them.
INSTANTIATE_TEST_SUITE_P(
    NetnsThroughTheRelay, TavloHostRelayedStrangerFlood,
    ::testing::Values(StrangerFlood{"FromTheDevicesIpv4AddressNamingUnknownDevicesTwentyTimesASecond", {"127.0.0.7"},
                                    20, false, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv6AddressNamingUnknownDevicesTwentyTimesASecond",
                                    {"2001:db8:5:6::7"}, 20, false, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv4AddressNamingUnknownDevicesAHundredTimesASecond", {"127.0.0.7"},
                                    100, false, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv4AddressKeyedTwentyTimesASecondNamingNoDevice", {"127.0.0.7"},
                                    20, true, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv4AddressKeyedAHundredTimesASecondNamingNoDevice", {"127.0.0.7"},
                                    100, true, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv6AddressKeyedTwentyTimesASecondNamingNoDevice",
                                    {"2001:db8:5:6::7"}, 20, true, {50ms}, hello, {}},
                      StrangerFlood{"FromTheDevicesIpv4AddressAttachingToNoSessionTwentyTimesASecond", {"127.0.0.7"},
                                    20, false, {50ms}, KeyedHelloFlood::First::mbbAttach, {}}),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
