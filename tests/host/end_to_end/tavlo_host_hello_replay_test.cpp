// The built tavlo-host on a private dummy Xorg, sent copies of one captured E2E hello at 200 a second from
// 200 loopback addresses, of one /24 or of 200 /24s: the host answers the hello once (for the client that
// made it) and never a copy, so the copies cost it no thread, no session and a few log lines, and honest
// clients still agree a key. The figures (answers, threads, CPU, memory, log, honest clients keyed with and
// without the copies) are printed with the load average and recorded as test properties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "e2e/e2e_host_handshake.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/settled_host_test.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using namespace endtoend;

constexpr int honestClients = 10;
constexpr int copiesPerSecond = 200;
// The copies alone run this long before the honest clients come; their log is measured over it.
constexpr auto copiesAlone = 3s;

// The process's CPU time (user and system) in seconds, from /proc/<pid>/stat.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// 200 source addresses of 127.0.0.0/8, in one /24 or one in each of 200, none in the honest client's
// (127.0.0.0/24).
std::vector<std::string> sourcesIn(int blocks) {
  std::vector<std::string> sources;
  for (int i = 0; i < 200; ++i) {
    sources.push_back(blocks == 1 ? "127.1.0." + std::to_string(i + 1) : "127.1." + std::to_string(i) + ".1");
  }
  return sources;
}

struct Replay {
  const char* name;
  int blocks;
};

// The built host on a display of its own, settled after start-up.
class TavloHostReplayBase : public SettledHostTest {
 protected:
  TavloHostReplayBase() : SettledHostTest(2'000) {}
  // Waits until the sessions of connections that ended have let their threads go: the host's calm phase.
  ProcessFigures settle() {
    const ProcessFigures calm = calmFiguresOf(host().pid());
    host().drainOutput();
    return calm;
  }
};

class TavloHostHelloReplay : public TavloHostReplayBase, public ::testing::WithParamInterface<Replay> {};

TEST_P(TavloHostHelloReplay, ACapturedHelloIsAnsweredOnceHoweverOftenAndFromWhereverItComes) {
  HostProcess& host = this->host();
  // The client's hello, answered as ever: this is the copy someone on the wire keeps.
  const Bytes hello = answeredHello(*started);
  ASSERT_FALSE(hello.empty()) << host.output();
  settle();

  std::string error;
  ASSERT_TRUE(admitDeviceFrom("127.0.0.1", started->base, started->key, 20ms, &error)) << error << "\n" << host.output();
  const int keyedCalm = keyedClients("127.0.0.1", started->base, started->key, 20ms, honestClients, &error);
  const ProcessFigures before = settle();

  BareConnectFlood::Options options;
  options.hello = hello;
  options.sources = sourcesIn(GetParam().blocks);
  options.port = started->base;
  options.connectsPerSecond = copiesPerSecond / sanitizerFloodDivisor;
  options.maxHeld = 1'000;
  options.host = host.pid();
  const double cpuBefore = cpuSecondsOf(host.pid());
  const auto replayStart = std::chrono::steady_clock::now();
  host.drainOutput();
  const size_t outputBefore = host.output().size();
  BareConnectFlood replay(options);
  std::this_thread::sleep_for(copiesAlone);
  host.drainOutput();
  const double cpuAlone = cpuSecondsOf(host.pid()) - cpuBefore;
  const double secondsAlone = std::chrono::duration<double>(std::chrono::steady_clock::now() - replayStart).count();
  const std::string logAlone = host.output().substr(outputBefore);
  const ProcessFigures peakAlone = replay.peak();
  const std::string loadUnder = loadAverage();

  const int keyedUnder = keyedClients("127.0.0.1", started->base, started->key, 20ms, honestClients, &error);
  replay.stop();
  host.drainOutput();
  const ProcessFigures peak = replay.peak();

  std::cout << "hello replay: " << replay.connects() << " copies of one hello from " << options.sources.size()
            << " addresses in " << GetParam().blocks << " /24s at " << int(replay.rate()) << " a second, answered " << replay.answered()
            << "; honest clients keyed " << keyedCalm << " of " << honestClients << " without the copies, "
            << keyedUnder << " of " << honestClients << " with them; threads idle " << before.threads
            << ", peak under the copies alone " << peakAlone.threads << ", with the honest clients' sessions "
            << peak.threads << "; CPU under the copies alone " << int(100 * cpuAlone / secondsAlone)
            << "% of a core; RSS before " << before.rssKiB / 1024 << " MiB, peak under the copies alone "
            << peakAlone.rssKiB / 1024 << " MiB, with the honest clients " << peak.rssKiB / 1024 << " MiB; log "
            << logAlone.size() << " bytes (" << linesWith(logAlone, "\n") << " lines) in " << int(secondsAlone)
            << " s of copies alone; load average " << loadUnder << std::endl;
  for (const auto& [name, value] : {std::pair<const char*, int64_t>{"copies", int64_t(replay.connects())},
                                    {"copiesAnswered", int64_t(replay.answered())},
                                    {"keyedWithoutCopies", keyedCalm},
                                    {"keyedUnderCopies", keyedUnder},
                                    {"threadsBefore", before.threads},
                                    {"threadsPeakCopiesAlone", peakAlone.threads},
                                    {"cpuPermilleCopiesAlone", int64_t(1000 * cpuAlone / secondsAlone)},
                                    {"rssKiBBefore", before.rssKiB},
                                    {"rssKiBPeakCopiesAlone", peakAlone.rssKiB},
                                    {"logBytesCopiesAlone", int64_t(logAlone.size())}}) {
    RecordProperty(name, std::to_string(value));
  }

  EXPECT_EQ(replay.answered(), 0u) << "a copy of an answered hello gets nothing";
  EXPECT_GE(replay.rate(), 0.8 * options.connectsPerSecond) << "the copies came at their rate";
  EXPECT_EQ(linesWith(logAlone, "nowa sesja"), 0u) << logAlone;
  // A few lines and a count per topic and ten seconds, whatever the rate of copies.
  EXPECT_LE(linesWith(logAlone, "\n"), 20u) << logAlone;
  EXPECT_TRUE(hostThreadsWithin("under the copies alone", peakAlone, before, 4)) << "a copy costs no thread";
  if (residentSetIsMeaningful) {
    EXPECT_LT(peakAlone.rssKiB, before.rssKiB + 32 * 1024);
  }
  EXPECT_EQ(keyedCalm, honestClients) << error;
  // Every copy comes with its three bind datagrams, as the client's hello did: they go with the copy.
  EXPECT_GE(keyedUnder, honestClients - 1) << error;

  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TavloHostHelloReplay,
                         ::testing::Values(Replay{"FromOneBlock", 1}, Replay{"FromTwoHundredBlocks", 200}),
                         [](const ::testing::TestParamInfo<Replay>& info) { return std::string(info.param.name); });

using TavloHostHelloReplayAcrossARestart = TavloHostReplayBase;

// The memory of answered hellos is kept in the host's private data folder: a copy of a hello answered
// before the host restarted is refused after it too, and an honest client still keys.
TEST_F(TavloHostHelloReplayAcrossARestart, ACapturedHelloIsNotAnsweredAgainAfterTheHostRestarts) {
  const Bytes hello = answeredHello(*started);
  ASSERT_FALSE(hello.empty()) << host().output();
  host().signal(SIGTERM);
  ASSERT_EQ(host().exitStatus(), 0) << host().output();

  std::string why;
  started = startKeyedHost(home.path(), server.display(), why);
  ASSERT_TRUE(started) << why;
  std::this_thread::sleep_for(1s);
  const int copy = openDirectPeer("127.0.0.2", started->base, hello);
  ASSERT_GE(copy, 0);
  EXPECT_FALSE(answeredWithin(copy, 3s)) << "a copy after the restart is refused\n" << host().output();
  ::close(copy);
  std::string error;
  EXPECT_EQ(keyedClients("127.0.0.1", started->base, started->key, 20ms, 1, &error), 1) << error;
  host().drainOutput();
  EXPECT_NE(host().output().find(vela::E2EHostHandshake::replayedLine), std::string::npos) << host().output();

  host().signal(SIGTERM);
  EXPECT_EQ(host().exitStatus(), 0) << host().output();
}

}  // namespace
}  // namespace tavlo
