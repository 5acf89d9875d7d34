// The built tavlo-host on a private dummy Xorg, flooded from loopback with fresh handshakes made with its
// signing key (which every handshake reply carries): 1,000 a second from 200 addresses, each in a /24 of
// its own, each agreeing a session key and sending its ClientHello sealed, naming a device nobody
// admitted, or a second path's MbbAttach naming a session that does not run. Such a connection is refused
// at the handshake gate with no thread or session of its own, and its block keys again only at a slow
// pace (the rest of its hellos are closed unanswered), so the host's threads stay near idle, its CPU
// under half a core and its log small, while honest admitted clients still key and stream. The figures
// are printed with the load average and recorded as test properties.
//
// Under each flood the admitted device dials too, and gets in 9 times in 10 within 2 s each.
//
// Then a stranger who holds the key against the admitted device (which the host accepted once before):
// from an address of the device's own /24, naming unknown devices at a pace or keyed and silent; silent
// from 200 /24s, the device's hello coming a round trip after its key; at the device's own address,
// silent, naming unknown devices or attaching to sessions that do not run; rotating through the
// addresses of the device's /24 while the device comes back on a new lease of it; and at the device's own
// address attaching to sessions that do not run at a pace a guesser might (after four wrong attaches the
// address's attaches are checked one each two seconds, the rest refused unchecked).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/controller/keying_budget.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/host/end_to_end/settled_host_test.hpp"
#include "tests/host/end_to_end/process_sampler.hpp"
#include "tests/host/end_to_end/stranger_flood.hpp"
#include "tests/host/end_to_end/streaming_clients.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int honestClients = 10;
constexpr int hellosPerSecond = 1'000;
constexpr auto floodAtLeast = 20s;    // the flood runs this long, and on until its clients are done
constexpr int64_t threadsAbove = 40;  // over the idle host (and over the honest clients' own sessions)
constexpr double cpuCores = 0.5;
constexpr double logBytesPerMinute = 60 * 1024;

// 200 source addresses of 127.0.0.0/8, one in each of 200 /24s, none in the honest client's (127.0.0.0/24).
std::vector<std::string> addressesInDistinctBlocks() {
  std::vector<std::string> sources;
  for (int i = 0; i < 200; ++i) sources.push_back("127.1." + std::to_string(i) + ".1");
  return sources;
}

// The settled host with its admitted honest clients, which every flood below runs against.
class KeyedFloodHost : public SettledHostTest {
 protected:
  KeyedFloodHost() : SettledHostTest(3'000) {}
  StreamingClients honest() const {
    StreamingClients plan;
    plan.base = started->base;
    plan.key = started->key;
    plan.count = honestClients;
    plan.roundTrip = 20ms;
    plan.screen = screen.get();
    return plan;
  }
};

using Clock = std::chrono::steady_clock;

// What the flood cost the host alone and over its whole run, and what the honest clients and the admitted
// device met under it and after it.
struct KeyedFloodFigures {
  AloneFigures alone;
  uint64_t keyedAlone = 0;
  std::string load;
  StreamingTally flooded;
  DeviceTries device;
  double floodSeconds = 0;
  double cpuWhole = 0;
  ProcessFigures peak;
  std::string log;
  StreamingTally calm;
  ProcessFigures calmPeak;
};

// The device dials with its hello a round trip after its key, as from a distant network.
constexpr auto deviceHelloAfter = 100ms;

// The figures, printed with the load average and recorded as test properties.
void report(const KeyedHelloFlood& flood, size_t sources, const KeyedFloodFigures& f, const ProcessFigures& before) {
  std::cout << "keyed hello flood: " << flood.hellos() << " fresh hellos from " << sources
            << " addresses in as many /24s at " << int(flood.rate()) << " a second for " << int(f.floodSeconds)
            << " s, " << flood.keyed() << " keyed and their stranger's first packet sent (" << f.keyedAlone
            << " in the first " << int(f.alone.seconds) << " s), " << flood.refused() << " then closed by the host, "
            << flood.unanswered() << " closed unanswered at their block's pace; honest clients keyed "
            << f.flooded.keyed << " and streaming " << f.flooded.streaming << " of " << honestClients
            << " under the flood, keyed " << f.calm.keyed << " and streaming " << f.calm.streaming
            << " after it; the admitted device accepted " << f.device.accepted << "/" << f.device.tries
            << " under the flood with its hello " << deviceHelloAfter.count() << " ms after its key (slowest "
            << f.device.slowestSeconds << " s); threads idle " << before.threads << ", peak under the flood alone "
            << f.alone.peak.threads << ", with the honest clients " << f.peak.threads << " (without the flood " << f.calmPeak.threads
            << "); host CPU " << int(f.alone.cpu * 100) << " % of a core under the flood alone, "
            << int(f.cpuWhole * 100) << " % over the whole flood; log under the flood alone " << f.alone.log.size()
            << " bytes (" << linesWith(f.alone.log, "\n") << " lines, " << int(f.alone.logPerMinute / 1024)
            << " KiB a minute), over the whole flood with the honest sessions " << f.log.size()
            << " bytes; load average " << f.load << std::endl;
  for (const auto& [name, value] : {std::pair<const char*, int64_t>{"hellos", int64_t(flood.hellos())},
                                    {"hellosPerSecond", int64_t(flood.rate())},
                                    {"keyedFlood", int64_t(flood.keyed())},
                                    {"refusedFlood", int64_t(flood.refused())},
                                    {"unansweredFlood", int64_t(flood.unanswered())},
                                    {"honestKeyedCalm", f.calm.keyed},
                                    {"honestStreamingCalm", f.calm.streaming},
                                    {"honestKeyedUnderFlood", f.flooded.keyed},
                                    {"honestStreamingUnderFlood", f.flooded.streaming},
                                    {"deviceAcceptedUnderFlood", f.device.accepted},
                                    {"deviceSlowestMs", int64_t(f.device.slowestSeconds * 1000)},
                                    {"threadsIdle", before.threads},
                                    {"threadsPeakFloodAlone", f.alone.peak.threads},
                                    {"threadsPeak", f.peak.threads},
                                    {"threadsPeakWithoutFlood", f.calmPeak.threads},
                                    {"cpuPercentFloodAlone", int64_t(f.alone.cpu * 100)},
                                    {"cpuPercentWholeFlood", int64_t(f.cpuWhole * 100)},
                                    {"logBytesPerMinute", int64_t(f.alone.logPerMinute)}}) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }
}

class TavloHostKeyedFlood : public KeyedFloodHost,
                            public ::testing::WithParamInterface<KeyedHelloFlood::First> {
 protected:
  // The honest clients again once the flood is over: what their own sessions cost.
  void measureCalm(KeyedFloodFigures& f) {
    calmFiguresOf(host().pid());  // the flood's keyed connections and sessions have gone
    ProcessSampler calmSampler(host().pid());
    f.calm = runStreamingClients(honest());
    f.calmPeak = calmSampler.peak();
    host().drainOutput();
  }
};

TEST_P(TavloHostKeyedFlood, StrangersKeyedAtOneThousandASecondCostNoThreadsAndHonestClientsStream) {
  HostProcess& host = this->host();
  // The flood meets the idle host: what it costs is the flood's alone (a session that ended before
  // would leave its engines running for its client's return).
  KeyedHelloFlood::Options options;
  options.first = GetParam();
  options.sources = addressesInDistinctBlocks();
  options.port = started->base;
  options.key = started->key;
  options.hellosPerSecond = hellosPerSecond / sanitizerFloodDivisor;
  const size_t outputBefore = host.output().size();
  const double cpuAtStart = cpuSecondsOf(host.pid());
  const auto floodStart = Clock::now();
  ProcessSampler sampler(host.pid());
  KeyedHelloFlood flood(options);
  KeyedFloodFigures f;
  f.alone = floodAloneFigures(host, sampler, floodStart, cpuAtStart, outputBefore);
  f.keyedAlone = flood.keyed();
  f.load = loadAverage();

  // Under the flood: the honest clients, then the admitted device's tries (checked by the shared step).
  f.flooded = runStreamingClients(honest());
  f.device = expectAdmittedDeviceGetsIn(honest(), deviceHelloAfter, host, outputBefore);
  while (Clock::now() - floodStart < floodAtLeast) {
    host.drainOutput();
    std::this_thread::sleep_for(200ms);
  }
  flood.stop();
  f.floodSeconds = secondsSince(floodStart);
  f.cpuWhole = (cpuSecondsOf(host.pid()) - cpuAtStart) / f.floodSeconds;
  f.peak = sampler.peak();
  host.drainOutput();
  f.log = host.output().substr(outputBefore);
  measureCalm(f);
  report(flood, options.sources.size(), f, before);

  EXPECT_GE(flood.rate(), 0.8 * options.hellosPerSecond) << "the flood ran at its rate; load average " << f.load;
  // The host did answer the flood: each block's first hellos were keyed and their devices refused; then
  // each block keys at its pace, and the rest of its hellos are closed unanswered.
  const double blocks = double(options.sources.size());
  EXPECT_GE(double(f.keyedAlone), blocks) << f.alone.log.substr(0, 4096);
  const double paced = blocks * (1 + KeyingBudget::refusedBurst +
                                 f.alone.seconds * 1e6 / double(KeyingBudget::refusedIntervalUs));
  EXPECT_LE(double(f.keyedAlone), 1.1 * paced) << "each block keys at its pace";
  EXPECT_GE(double(flood.refused()), 0.5 * double(flood.keyed()));
  EXPECT_GE(double(flood.unanswered()), 0.5 * double(flood.hellos() - flood.keyed()));
  EXPECT_GE(f.flooded.keyed, honestClients - 1) << f.flooded.lastFailure << "\n" << f.log.substr(0, 8192);
  EXPECT_GE(f.flooded.streaming, honestClients - 1) << f.flooded.lastFailure << "\n" << f.log.substr(0, 8192);
  EXPECT_EQ(f.calm.streaming, honestClients) << f.calm.lastFailure << "\n" << host.output();
  EXPECT_TRUE(hostThreadsWithin("under the flood alone", f.alone.peak, before, threadsAbove))
      << "a refused device costs no thread";
  EXPECT_TRUE(hostThreadsWithin("with the honest clients under the flood", f.peak,
                                f.calmPeak.threads > before.threads ? f.calmPeak : before, threadsAbove));
  // The sanitizer's host spends several times the CPU on each connection: the figure counts in the normal build.
  if (residentSetIsMeaningful) {
    EXPECT_LT(f.alone.cpu, cpuCores) << "load average " << f.load;
  }
  EXPECT_LT(f.alone.logPerMinute, logBytesPerMinute) << f.alone.log.substr(0, 8192);

  const auto terminated = Clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
  EXPECT_LT(Clock::now() - terminated, 15s) << "SIGTERM ends the host";
}

INSTANTIATE_TEST_SUITE_P(, TavloHostKeyedFlood,
                         ::testing::Values(KeyedHelloFlood::First::clientHello, KeyedHelloFlood::First::mbbAttach),
                         [](const ::testing::TestParamInfo<KeyedHelloFlood::First>& info) {
                           return info.param == KeyedHelloFlood::First::mbbAttach ? "SecondPathsOfNoRunningSession"
                                                                                  : "UnknownDevices";
                         });

class TavloHostStrangerFlood : public KeyedFloodHost, public ::testing::WithParamInterface<StrangerFlood> {};

TEST_P(TavloHostStrangerFlood, TheAdmittedDeviceGetsInWithinTheFloodBounds) {
  expectAdmittedDeviceInUnder(GetParam(), host(), *started, "127.0.0.1", before, screen.get());
}

// The stranger's address: beside the device's 127.0.0.1 in its /24; the device's own.
const std::vector<std::string> neighbour{"127.0.0.2"};
const std::vector<std::string> devicesOwn{"127.0.0.1"};
// Fresh addresses of the device's /24, one for each hello, and the device's new lease among them.
std::vector<std::string> addressesOfTheDevicesSlash24() {
  std::vector<std::string> sources;
  for (int i = 2; i <= 200; ++i) sources.push_back("127.0.0." + std::to_string(i));
  return sources;
}
constexpr auto hello = KeyedHelloFlood::First::clientHello;
constexpr auto attach = KeyedHelloFlood::First::mbbAttach;

INSTANTIATE_TEST_SUITE_P(
    Loopback, TavloHostStrangerFlood,
    ::testing::Values(StrangerFlood{"ANeighbourNamingUnknownDevicesTwentyTimesASecond", neighbour, 20, false, {50ms}, hello, {}},
                      StrangerFlood{"ANeighbourKeyedFiveHundredTimesASecondNamingNoDevice", neighbour, 500, true, {50ms}, hello, {}},
                      StrangerFlood{"TwoHundredSlash24sKeyedAThousandTimesASecondNamingNoDevice",
                                    addressesInDistinctBlocks(), 1'000, true, {100ms, 300ms}, hello, {}},
                      StrangerFlood{"RotatingTheDevicesSlash24NamingUnknownDevicesTwentyTimesASecond",
                                    addressesOfTheDevicesSlash24(), 20, false, {50ms}, hello, "127.0.0.250"},
                      StrangerFlood{"AtTheDevicesOwnAddressAttachingToNoSessionTwentyTimesASecond", devicesOwn, 20,
                                    false, {50ms}, attach, {}}),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LoopbackAtTheDevicesOwnAddress, TavloHostStrangerFlood, ::testing::ValuesIn(floodsAtTheDevicesOwnAddress(devicesOwn)),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });
// Past the allowance too: the device, whose hello closed unanswered it learns of at once, dials again.
INSTANTIATE_TEST_SUITE_P(
    HeavyLoopbackAtTheDevicesOwnAddress, TavloHostStrangerFlood,
    ::testing::ValuesIn(heavyFloodsAtTheDevicesOwnAddress(devicesOwn)),
    [](const ::testing::TestParamInfo<StrangerFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo
