#include "tests/host/end_to_end/stranger_flood.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "host/controller/keying_budget.hpp"
#include "platform/runtime/scheduler.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/host/end_to_end/relayed_hello_flood.hpp"
#include "tests/host/end_to_end/streaming_clients.hpp"
#include "transport/relay_client_dialer.hpp"

namespace tavlo::endtoend {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int tries = 10;
constexpr int calmTries = 3;
constexpr int64_t threadsAbove = 40;
constexpr double logBytesPerMinute = 60 * 1024;
// The device's bound; the sanitizer's host takes several times longer over each session it starts.
constexpr auto acceptedWithin = residentSetIsMeaningful ? 2'000ms : 6'000ms;
// Every try, dialling again after a failure as a client does.
constexpr auto acceptedAtLast = residentSetIsMeaningful ? 10'000ms : 30'000ms;
constexpr auto endsWithin = 15s;
// The most of a core any flood alone may cost the host (checked in the normal build).
constexpr double cpuCores = 0.5;

void record(const char* name, int64_t value) { ::testing::Test::RecordProperty(name, std::to_string(value)); }

// The wrong attaches the host checked, from the lines of its refusals in `log`: each line written, and the
// count of those held back that a later one carries.
uint64_t checkedAttachesIn(const std::string& log) {
  const std::string refused = "🔀 MBB_ATTACH ", heldBack = "(pominięto ";
  uint64_t checked = 0;
  for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + refused.size())) {
    checked += 1;
    const size_t end = log.find('\n', at);
    const size_t held = log.find(heldBack, at);
    if (held != std::string::npos && held < end) checked += std::stoull(log.substr(held + heldBack.size()));
  }
  return checked;
}

// What a flood sent and what became of it, direct or relayed alike.
struct FloodCounts {
  uint64_t hellos = 0;
  uint64_t keyed = 0;
  uint64_t unanswered = 0;
  double rate = 0;
};
template <typename Flood>
FloodCounts countsOf(const Flood& flood) {
  return {flood.hellos(), flood.keyed(), flood.unanswered(), flood.rate()};
}

// The figures, printed and recorded as test properties.
void report(const StrangerFlood& flood, const FloodCounts& stranger, bool relayed, const DeviceTries& calm,
            const std::vector<DeviceTries>& flooded, const AloneFigures& alone, const ProcessFigures& before,
            const ProcessFigures& idle, const ProcessFigures& peak, double floodSeconds, const std::string& load) {
  std::cout << flood.name << ": " << stranger.hellos << " fresh hellos from " << flood.sources.size()
            << (relayed ? " address through the relay" : " addresses") << " at " << int(stranger.rate)
            << " a second for " << int(floodSeconds) << " s ("
            << (flood.silent                                      ? "never naming a device"
                : flood.first == KeyedHelloFlood::First::mbbAttach ? "each attaching to a session that does not run"
                                                                   : "each naming a device nobody admitted")
            << "), "
            << stranger.keyed << " keyed, " << stranger.unanswered << " closed unanswered; the admitted device "
            << calm.accepted << "/" << calm.tries << " calm (slowest " << calm.slowestSeconds << " s)";
  for (size_t i = 0; i < flooded.size(); ++i)
    std::cout << ", " << flooded[i].accepted << "/" << flooded[i].tries << " within " << acceptedWithin.count()
              << " ms (" << flooded[i].acceptedDiallingAgain << " within " << acceptedAtLast.count()
              << " ms dialling again) under the flood with its hello "
              << flood.helloAfter[i].count() << " ms after its key (slowest " << flooded[i].slowestSeconds << " s)";
  std::cout << "; threads at start-up " << before.threads << ", idle " << idle.threads
            << ", peak under the flood alone " << alone.peak.threads
            << ", with the device " << peak.threads << "; host CPU " << int(alone.cpu * 100)
            << " % of a core under the flood alone; log " << int(alone.logPerMinute / 1024)
            << " KiB a minute; load average " << load << std::endl;
  record("threadsAtStart", before.threads);
  record("threadsIdle", idle.threads);
  record("threadsPeakFloodAlone", alone.peak.threads);
  record("cpuPercentFloodAlone", int64_t(alone.cpu * 100));
  record("logBytesPerMinute", int64_t(alone.logPerMinute));
  record("keyedFlood", int64_t(stranger.keyed));
  for (size_t i = 0; i < flooded.size(); ++i)
    record(("deviceAcceptedHelloAfter" + std::to_string(flood.helloAfter[i].count()) + "ms").c_str(),
           flooded[i].accepted);

}

}  // namespace

AloneFigures floodAloneFigures(HostProcess& host, ProcessSampler& sampler, Clock::time_point start, double cpuAtStart,
                               size_t outputBefore) {
  std::this_thread::sleep_for(floodAlone);
  AloneFigures figures;
  figures.seconds = secondsSince(start);
  figures.cpu = (cpuSecondsOf(host.pid()) - cpuAtStart) / figures.seconds;
  host.drainOutput();
  figures.log = host.output().substr(outputBefore);
  figures.logPerMinute = double(figures.log.size()) * 60.0 / figures.seconds;
  figures.peak = sampler.peak();
  return figures;
}

DeviceTries expectAdmittedDeviceGetsIn(const StreamingClients& plan, std::chrono::milliseconds helloAfter,
                                       HostProcess& host, size_t outputFrom, int acceptedWithinShortBound,
                                       int acceptedDiallingAgain) {
  DeviceTries flooded;
  for (int i = 0; i < tries; ++i) {
    // A try that failed is dialled again, as a client does, until the longer bound.
    const auto dialled = Clock::now();
    DeviceTries one = admittedDeviceTries(plan, helloAfter, 1, acceptedWithin);
    flooded.tries += 1;
    flooded.accepted += one.accepted;
    flooded.slowestSeconds = std::max(flooded.slowestSeconds, one.slowestSeconds);
    while (one.accepted == 0 && Clock::now() - dialled + acceptedWithin <= acceptedAtLast) {
      flooded.lastFailure = "try " + std::to_string(i) + ": " + one.lastFailure;
      one = admittedDeviceTries(plan, helloAfter, 1, acceptedWithin);
    }
    if (one.accepted == 0) flooded.lastFailure = "try " + std::to_string(i) + ": " + one.lastFailure;
    flooded.acceptedDiallingAgain += one.accepted;
  }
  host.drainOutput();
  EXPECT_GE(flooded.accepted, acceptedWithinShortBound) << "hello " << helloAfter.count() << " ms after its key: "
                                         << flooded.lastFailure << "\n" << host.output().substr(outputFrom, 8192);
  EXPECT_GE(flooded.acceptedDiallingAgain, acceptedDiallingAgain)
      << "dialling again: " << flooded.lastFailure << "\n" << host.output().substr(outputFrom, 8192);
  return flooded;
}

void expectAdmittedDeviceInUnder(const StrangerFlood& flood, HostProcess& host, const KeyedHost& started,
                                 const std::string& hostAddress, const ProcessFigures& before,
                                 const XcbConnection* screen, const RelayedPath* relayed) {
  StreamingClients plan;
  plan.hostAddress = hostAddress;
  plan.base = started.base;
  plan.key = started.key;
  plan.roundTrip = 20ms;
  plan.screen = screen;
  // Relayed, the device asks the relay for each session from the flood's address, as the stranger does.
  std::shared_ptr<ThreadScheduler> relayTimers;
  if (relayed) {
    relayTimers = std::make_shared<ThreadScheduler>();
    vela::RelayService service = relayed->service;
    service.host = flood.sources.front();
    plan.dial = [service, hostId = relayed->hostId, key = started.key, relayTimers] {
      return vela::RelayClientDialer({service, relayTimers.get()}).connect(hostId, key);
    };
  }
  DeviceTries calm;
  ProcessFigures calmPeak;
  {
    ProcessSampler calmSampler(host.pid());
    calm = admittedDeviceTries(plan, flood.helloAfter.front(), calmTries, acceptedWithin);
    calmPeak = calmSampler.peak();
  }
  // The flood meets the idle host: the device's last session has ended (some of its threads stay for good).
  const ProcessFigures idle = calmFiguresOf(host.pid());

  const int hellosPerSecond = flood.hellosPerSecond / sanitizerFloodDivisor;
  host.drainOutput();
  const size_t outputBefore = host.output().size();
  const double cpuAtStart = cpuSecondsOf(host.pid());
  const auto start = Clock::now();
  ProcessSampler sampler(host.pid());
  std::optional<KeyedHelloFlood> direct;
  std::optional<RelayedHelloFlood> throughTheRelay;
  if (relayed) {
    RelayedHelloFlood::Options options;
    options.service = relayed->service;
    options.service.host = flood.sources.front();
    options.hostId = relayed->hostId;
    options.key = started.key;
    options.hellosPerSecond = hellosPerSecond;
    options.silent = flood.silent;
    options.attaches = flood.first == KeyedHelloFlood::First::mbbAttach;
    // A quarter second's dials under way at once: each waits for the relay and the host's answer.
    options.underWay = std::max(8, hellosPerSecond / 4);
    throughTheRelay.emplace(options);
  } else {
    KeyedHelloFlood::Options options;
    options.sources = flood.sources;
    options.target = hostAddress;
    options.port = started.base;
    options.key = started.key;
    options.hellosPerSecond = hellosPerSecond;
    options.silent = flood.silent;
    options.first = flood.first;
    direct.emplace(options);
  }
  const AloneFigures alone = floodAloneFigures(host, sampler, start, cpuAtStart, outputBefore);
  const std::string load = loadAverage();

  std::vector<DeviceTries> flooded;
  if (!flood.newDeviceAddress.empty()) plan.hostAddress = flood.newDeviceAddress;
  for (auto after : flood.helloAfter)
    flooded.push_back(expectAdmittedDeviceGetsIn(plan, after, host, outputBefore, flood.acceptedWithinShortBound,
                                                 flood.acceptedDiallingAgain));
  const ProcessFigures peak = sampler.peak();
  const double floodSeconds = secondsSince(start);
  if (direct) direct->stop();
  if (throughTheRelay) throughTheRelay->stop();
  const FloodCounts stranger = direct ? countsOf(*direct) : countsOf(*throughTheRelay);
  host.drainOutput();

  report(flood, stranger, relayed != nullptr, calm, flooded, alone, before, idle, peak, floodSeconds, load);

  EXPECT_GE(stranger.rate, 0.8 * hellosPerSecond) << "the flood ran at its rate; load average " << load;
  // From one address, its wrong attaches are checked four at once, then one each interval; the rest are
  // refused unchecked.
  if (flood.first == KeyedHelloFlood::First::mbbAttach && !flood.silent && flood.sources.size() == 1) {
    const uint64_t checked = checkedAttachesIn(host.output().substr(outputBefore));
    const double paced = KeyingBudget::attachBurst + floodSeconds * 1e6 / double(KeyingBudget::attachIntervalUs) + 1;
    std::cout << flood.name << ": " << checked << " of the stranger's attaches checked" << std::endl;
    ::testing::Test::RecordProperty("attachesChecked", std::to_string(checked));
    EXPECT_GE(checked, KeyingBudget::attachBurst) << "the first attaches are checked at once";
    EXPECT_LE(double(checked), paced) << "then one each " << KeyingBudget::attachIntervalUs / 1000 << " ms";
  }
  EXPECT_EQ(calm.accepted, calm.tries) << calm.lastFailure;
  EXPECT_TRUE(hostThreadsWithin("under the flood alone", alone.peak, idle, threadsAbove));
  EXPECT_TRUE(hostThreadsWithin("with the device under the flood", peak, calmPeak.threads > idle.threads ? calmPeak : idle,
                                threadsAbove));
  if (residentSetIsMeaningful) {
    EXPECT_LT(alone.cpu, cpuCores) << "load average " << load;
  }
  EXPECT_LT(alone.logPerMinute, logBytesPerMinute) << alone.log.substr(0, 8192);

  const auto stopping = Clock::now();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
  EXPECT_LT(secondsSince(stopping), std::chrono::duration<double>(endsWithin).count());
}

std::vector<StrangerFlood> floodsAtTheDevicesOwnAddress(const std::vector<std::string>& own) {
  using namespace std::chrono_literals;
  constexpr auto hello = KeyedHelloFlood::First::clientHello;
  // Nothing tells the stranger from the device before the device's sealed ClientHello, so the host keys
  // both, within the address's allowance (KeyingBudget): up to it the device gets in as with no flood, its
  // flows shared with the stranger's keyed connections until its own key claims them.
  constexpr int allowance = int(KeyingBudget::admittedAddressKeysPerSecond);
  return {{"AtTheDevicesOwnAddressKeyedFourHundredTimesASecondNamingNoDevice", own, 400, true, {50ms}, hello, {}},
          {"AtTheDevicesOwnAddressKeyedAtItsAllowanceNamingNoDevice", own, allowance, true, {50ms}, hello, {}}};
}

std::vector<StrangerFlood> heavyFloodsAtTheDevicesOwnAddress(const std::vector<std::string>& own) {
  using namespace std::chrono_literals;
  constexpr auto hello = KeyedHelloFlood::First::clientHello;
  // Over the allowance each hello is keyed with the odds allowance / rate and the rest are closed
  // unanswered: the device's hello has the odds of each of the stranger's, two in five at 1,000 a second. A
  // hello closed unanswered ends the device's wait for the key at once and it dials again, each dial a few
  // milliseconds on loopback with the odds again, so it gets in within 2 s as with no flood. The host keys
  // the allowance and closes the rest, 35–45 % of a core whatever the hellos say.
  return {{"AtTheDevicesOwnAddressNamingUnknownDevicesFiveHundredTimesASecond", own, 500, false, {50ms}, hello, {}},
          {"AtTheDevicesOwnAddressKeyedAThousandTimesASecondNamingNoDevice", own, 1'000, true, {50ms}, hello, {}},
          {"AtTheDevicesOwnAddressAttachingToNoSessionAThousandTimesASecond", own, 1'000, false, {50ms},
           KeyedHelloFlood::First::mbbAttach, {}}};
}

}  // namespace tavlo::endtoend
