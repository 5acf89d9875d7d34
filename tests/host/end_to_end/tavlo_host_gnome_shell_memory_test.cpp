// What a client's session leaves in GNOME Shell. Mutter 43 keeps memory for every layout it applies
// and every mode a virtual monitor takes (it is never given back), so a program that makes virtual
// monitors leaves the shell bigger by what its sessions make mutter do. The built host's sessions, ended
// by the client's goodbye and by the user's Stop, and its resizes, are set beside a plain program's in
// the same shell (plain_record_virtual.py: one remote-desktop session with a RecordVirtual stream, a
// GStreamer consumer, two layouts at its start and one at its end): the host's share is at most the
// plain program's. Also: the shell's log shows no `meta_display_get_monitor_geometry` critical in a
// fresh shell's first sessions and resizes, as a plain program's do not. (With the pointer over the
// desktop's background while the monitors change, GNOME Shell 43 lays out a gone monitor's background
// for any program: the host leaves the pointer where the user put it.)
// TAVLO_SHELL_MEMORY_SESSIONS sets the sessions of each kind (10 unless told).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <sstream>
#include <thread>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::hostAnswerBound;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using endtoend::linesWith;

constexpr const char* kGeometryCritical = "meta_display_get_monitor_geometry: assertion";
// How long after a session the shell's size is read: mutter and the shell finish what the session's
// end set off (the layout after the monitor went, the indicator's end).
constexpr auto kSettle = 3s;
// The sizes a resize alternates between (the sessions' own size first).
constexpr std::pair<int, int> kSizes[] = {{1280, 720}, {1600, 900}};

int sessionsOfEachKind() {
  const char* text = std::getenv("TAVLO_SHELL_MEMORY_SESSIONS");
  const long sessions = text ? std::strtol(text, nullptr, 10) : 0;
  return sessions > 0 ? static_cast<int>(sessions) : 10;
}

double mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string mib(double kib) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << kib / 1024 << " MiB";
  return text.str();
}

class GnomeShellMemory : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_NO_FATAL_FAILURE(startHost({}, {"--no-ui"}));
    std::string error;
    const auto owner = bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID"},
                                 [](BusWriter& writer) { writer.text("org.gnome.Shell"); }, &error);
    ASSERT_TRUE(owner && !owner->empty()) << error;
    shellPid = owner->front().asInt();
    ASSERT_GT(shellPid, 0);
    // Every layout mutter applies (the host's, the plain program's, mutter's own) is counted.
    ASSERT_EQ(shell.eval("global.backend.get_monitor_manager().connect('monitors-changed', () => { "
                         "globalThis.tavloLayouts = (globalThis.tavloLayouts || 0) + 1; }) > 0"),
              "true");
  }

  int layoutsSoFar() const { return std::atoi(shell.eval("globalThis.tavloLayouts || 0").value_or("0").c_str()); }

  // The shell's resident set (kB), 0 when it cannot be read.
  double shellKib() const {
    std::ifstream status("/proc/" + std::to_string(shellPid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
  }

  size_t geometryCriticals() const { return linesWith(shell.logs(), kGeometryCritical); }

  // One session of the plain program through `sizes`; its growth of the shell.
  double plainSession(const std::vector<std::pair<int, int>>& sizes) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(TAVLO_SOURCE_DIR) + "/tests/host/end_to_end/plain_record_virtual.py"};
    for (const auto& [width, height] : sizes) argv.push_back(std::to_string(width) + "x" + std::to_string(height));
    const double before = shellKib();
    const auto ran = shell.run(argv);
    EXPECT_EQ(ran.exitCode, 0) << ran.output << shell.logs();
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << "the plain program left " << describe(layoutOf(*config));
    std::this_thread::sleep_for(kSettle);
    return shellKib() - before;
  }

  // One host session of the client's window at the first size, resized `resizes` times between the
  // sizes, ended by the client's goodbye or the user's Stop; its growth of the shell.
  double hostSession(bool byStop, int resizes = 0) {
    const double before = shellKib();
    Admitted admitted;
    const auto [width, height] = kSizes[0];
    [&] {
      ASSERT_NO_FATAL_FAILURE(stream(admitted, uint16_t(width), uint16_t(height)));
      awaitVirtualMonitorAlone(admitted);
      for (int change = 1; change <= resizes; ++change) {
        const auto [w, h] = kSizes[change % std::size(kSizes)];
        const auto generation = static_cast<uint32_t>(change + 1);
        admitted.client->sendControl(vela::ResizeRequest{generation, uint16_t(w), uint16_t(h), 100, 60});
        ASSERT_TRUE(host->waitForLine("✅ rekonfiguracja gen " + std::to_string(generation) + ": " +
                                      std::to_string(w) + "×" + std::to_string(h)))
            << "resize " << change << ": " << linesSoFar(*host);
        admitted.client->sendKeepalive();
      }
      if (!byStop) {
        leave(admitted);
        return;
      }
      const auto stopped = pressStop();
      ASSERT_TRUE(stopped) << shell.logs();
      ASSERT_NO_FATAL_FAILURE(expectGoodbyeAfterStop(*admitted.client, *stopped, "a Stop"));
      admitted.client->close();
      EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
      EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
          << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
    }();
    std::this_thread::sleep_for(kSettle);
    return shellKib() - before;
  }

  int64_t shellPid = 0;
};

TEST_F(GnomeShellMemory, TheHostsSessionsAndResizesLeaveTheShellNoBiggerThanAPlainRecordVirtualProgramsDo) {
  const int sessions = sessionsOfEachKind();
  // The first of each kind fills what the shell keeps once (its caches, the first pictures).
  plainSession({kSizes[0]});
  ASSERT_FALSE(HasFailure());
  hostSession(false);
  hostSession(true);
  ASSERT_FALSE(HasFailure());
  const double start = shellKib();
  // Turn by turn, so that what the shell's heap does over time falls on both alike.
  std::vector<double> plain, byBye, byStop;
  int plainLayouts = 0, hostLayouts = 0;
  for (int round = 0; round < sessions && !HasFailure(); ++round) {
    int before = layoutsSoFar();
    plain.push_back(plainSession({kSizes[0]}));
    plainLayouts += layoutsSoFar() - before;
    before = layoutsSoFar();
    byBye.push_back(hostSession(false));
    byStop.push_back(hostSession(true));
    hostLayouts += layoutsSoFar() - before;
  }
  ASSERT_FALSE(HasFailure());
  std::vector<std::pair<int, int>> resized{kSizes[0]};
  for (int change = 1; change <= sessions; ++change) resized.push_back(kSizes[change % std::size(kSizes)]);
  int before = layoutsSoFar();
  const double plainResized = plainSession(resized);
  const int plainResizedLayouts = layoutsSoFar() - before;
  before = layoutsSoFar();
  const double hostResized = hostSession(false, sessions);
  const int hostResizedLayouts = layoutsSoFar() - before;
  ASSERT_FALSE(HasFailure());
  const double plainPerResize = (plainResized - mean(plain)) / sessions;
  const double hostPerResize = (hostResized - mean(byBye)) / sessions;

  std::cout << "GNOME Shell's resident set grew " << mib(shellKib() - start) << " in " << 3 * sessions + 2
            << " sessions; a session, mean (median):\n"
            << "  plain program       " << mib(mean(plain)) << " (" << mib(median(plain)) << ")\n"
            << "  host, goodbye       " << mib(mean(byBye)) << " (" << mib(median(byBye)) << ")\n"
            << "  host, Stop          " << mib(mean(byStop)) << " (" << mib(median(byStop)) << ")\n"
            << "a resize: plain program " << mib(plainPerResize) << ", host " << mib(hostPerResize) << "\n"
            << "layouts mutter applied a session: plain program " << double(plainLayouts) / sessions << ", host "
            << double(hostLayouts) / (2 * sessions) << "\n"
            << "layouts mutter applied in the session resized " << sessions << " times: plain program "
            << plainResizedLayouts << ", host " << hostResizedLayouts << "\n"
            << "geometry criticals in the shell's log: " << geometryCriticals() << "\n";
  // What one layout costs mutter (about 12 MiB) is larger than the spread of a mean of ten sessions
  // (a few MiB): the margin lets the heap's spread through, not a layout more than the plain program's.
  constexpr double kMarginKib = 8 * 1024;
  EXPECT_LE(mean(byBye), mean(plain) + kMarginKib);
  EXPECT_LE(mean(byStop), mean(plain) + kMarginKib);
  EXPECT_LE(hostPerResize, plainPerResize + kMarginKib);
}

TEST_F(GnomeShellMemory, AFreshShellsFirstSessionsAndResizesLogNoGeometryCritical) {
  hostSession(false);
  hostSession(true);
  hostSession(false, 10);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(geometryCriticals(), 0u) << shell.logs();
}

}  // namespace
}  // namespace tavlo
