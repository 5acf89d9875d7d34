// How long the built tavlo-host's Qt thread takes to answer a ping to its tray icon's window, seen from
// outside (see tests/host/end_to_end/qt_thread_ping.hpp): what a user waits for a click on the icon. The
// figure takes in the X server's and this machine's other work besides the host's own, so no test bounds
// it (the Qt-thread tests bound the host's own turns instead); it is measured here, on a private dummy Xorg
// with trayer as the tray host, with pings every 5 ms over a window of 2 s:
//   BM_QtThreadAnswer/0  idle: a client connected and nothing else to do;
//   BM_QtThreadAnswer/1  session end: the machine goes to sleep (logind on a private bus says so), and the
//                        host says goodbye, closes the session (x265's end included) and switches the
//                        physical monitor back on.
// Counters: p99_ms and longest_ms over every ping (one still unanswered counts with its age), answered of
// sent. The label holds the load average at the end of the run: say it with the figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/host/end_to_end/trayed_host.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr auto window = 2s;

std::string loadAverage() {
  std::string text;
  std::getline(std::ifstream("/proc/loadavg"), text);
  return text;
}

void BM_QtThreadAnswer(benchmark::State& state) {
  const bool sessionEnd = state.range(0) == 1;
  for (auto _ : state) {
    hosttest::TrayedHost rig;
    testkit::TempDir buses;
    testkit::PrivateBus systemBus;
    testkit::FakeLogind logind;
    std::string why = rig.startServers();
    if (why.empty() && !systemBus.start(buses.path(), "system")) why = systemBus.failureText();
    if (why.empty() && !logind.start(systemBus.address())) why = "the fake logind did not start";
    if (why.empty()) why = rig.startHost({{"DBUS_SYSTEM_BUS_ADDRESS", systemBus.address()}});
    if (why.empty()) why = rig.connectClient();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    // The client's first frames and the monitor's isolation settle first.
    std::this_thread::sleep_for(1s);
    rig.host->drainOutput();
    rig.ping->reset();
    if (sessionEnd) logind.prepareForSleep(true);
    std::this_thread::sleep_for(window);
    const auto figures = rig.ping->figures();
    if (sessionEnd && !rig.host->printedOrWaitFor("🔒 ekrany hosta uśpione — rozłączam klienta")) {
      state.SkipWithError("the host did not end the session");
      return;
    }
    state.counters["p99_ms"] = figures.p99Ms;
    state.counters["longest_ms"] = figures.maxMs;
    state.counters["answered"] = double(figures.answered);
    state.counters["sent"] = double(figures.sent);
    state.SetLabel("load " + loadAverage());
  }
}

BENCHMARK(BM_QtThreadAnswer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavlo
