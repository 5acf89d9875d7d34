// What one stranger's connection costs the built tavlo-host (on a private dummy Xorg, settled), through
// its listener and handshake gate as they are built: anyone who saw one handshake reply holds the host's
// key and can make fresh hellos that pass the gate, and a stranger who shares the admitted device's address
// cannot be told from the device before its sealed ClientHello. How fast the host keys such hellos sets
// how large a flood at the device's own address it can serve in full; so the figure to keep small is the
// host's CPU per keyed connection.
//
// The flood comes at a rate the host keys in full, from the address the admitted device was accepted
// from (127.0.0.1), for floodFor, after the idle host's own CPU was measured over as long:
//   BM_HostCpuPerStrangerConnection/0  keyed, then silent: a connection that names no device;
//   BM_HostCpuPerStrangerConnection/1  keyed, then a ClientHello naming a device nobody admitted;
//   BM_HostCpuPerStrangerConnection/2  keyed, then a second path's MbbAttach naming no running session;
//   BM_HostCpuPerStrangerConnection/3  as /1 at five times the rate, from 200 strangers' /24s: most are
//                                      closed unanswered at their first packet (their addresses refused),
//                                      which is what those cost.
// Counters: host_us_per_hello (the host's CPU over the flood less its idle CPU, per hello sent),
// host_us_per_keyed (the same per keyed connection), keyed and hellos. The label holds where the time
// went (each of the host's threads that spent 10 µs or more per keyed connection) and the load average:
// say it with the figures, which grow on a busy machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr auto floodFor = 6s;
constexpr int hellosPerSecond = 200;

// The CPU seconds of each of the host's threads by name (its first 15 characters, as the kernel keeps it).
std::map<std::string, double> threadSeconds(pid_t pid) {
  std::map<std::string, double> seconds;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    seconds[name] += ticks / double(::sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

// The host's CPU seconds a second over `span`.
double cpuRateOver(pid_t pid, std::chrono::seconds span) {
  const double before = cpuSecondsOf(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  return (cpuSecondsOf(pid) - before) / secondsSince(start);
}

void BM_HostCpuPerStrangerConnection(benchmark::State& state) {
  const int kind = int(state.range(0));
  for (auto _ : state) {
    raiseDescriptorLimitFor(3'000);
    testkit::XorgServer server;
    if (!server.start()) {
      state.SkipWithError(server.failureText().c_str());
      return;
    }
    testkit::TempDir home;
    std::string why;
    std::optional<KeyedHost> host = startKeyedHost(home.path(), server.display(), why);
    if (!host) {
      state.SkipWithError(why.c_str());
      return;
    }
    // The device is accepted once from 127.0.0.1: the host knows that address as an admitted device's.
    if (!admitDeviceFrom("127.0.0.1", host->base, host->key, 20ms, &why)) {
      state.SkipWithError(("the admitted device did not get in: " + why).c_str());
      return;
    }
    // Its session's engines wind down, then the idle host's own CPU.
    std::this_thread::sleep_for(3s);
    host->process->drainOutput();
    const pid_t pid = host->process->pid();
    const double idle = cpuRateOver(pid, floodFor);

    KeyedHelloFlood::Options options;
    options.port = host->base;
    options.key = host->key;
    options.hellosPerSecond = kind == 3 ? 5 * hellosPerSecond : hellosPerSecond;
    options.maxDuration = floodFor + 2s;
    options.silent = kind == 0;
    options.first = kind == 2 ? KeyedHelloFlood::First::mbbAttach : KeyedHelloFlood::First::clientHello;
    if (kind == 3) {
      for (int i = 0; i < 200; ++i) options.sources.push_back("127.1." + std::to_string(i) + ".1");
    } else {
      options.sources = {"127.0.0.1"};
    }
    const double cpuBefore = cpuSecondsOf(pid);
    const std::map<std::string, double> threadsBefore = threadSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    KeyedHelloFlood flood(options);
    while (std::chrono::steady_clock::now() - start < floodFor) {
      host->process->drainOutput();
      std::this_thread::sleep_for(200ms);
    }
    const double seconds = secondsSince(start);
    const double hostCpu = cpuSecondsOf(pid) - cpuBefore - idle * seconds;
    const std::map<std::string, double> threadsAfter = threadSeconds(pid);
    flood.stop();
    // Where the time went: each thread's share, per keyed connection.
    std::string where;
    for (const auto& [name, after] : threadsAfter) {
      const auto before = threadsBefore.find(name);
      const double spent = after - (before == threadsBefore.end() ? 0.0 : before->second);
      if (spent * 1e6 / std::max(1.0, double(flood.keyed())) >= 10)
        where += " " + name + "=" + std::to_string(int(spent * 1e6 / std::max(1.0, double(flood.keyed())))) + "us";
    }
    const double hellos = double(flood.hellos());
    const double keyed = double(flood.keyed());
    state.counters["hellos"] = hellos;
    state.counters["keyed"] = keyed;
    state.counters["host_us_per_hello"] = hellos > 0 ? hostCpu * 1e6 / hellos : 0;
    state.counters["host_us_per_keyed"] = keyed > 0 ? hostCpu * 1e6 / keyed : 0;
    state.counters["idle_cpu_percent"] = idle * 100;
    state.SetLabel("per keyed:" + where + "; load " + loadAverage());
    host->process->signal(SIGTERM);
    host->process->exitStatus();
  }
}

BENCHMARK(BM_HostCpuPerStrangerConnection)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tavlo
