// Our relay service against peers that connect and do nothing useful: silent and half-spoken
// connections, probes that stay, crowds from one address, and a process out of descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/runtime/base64.hpp"
#include "tests/testkit/heap_usage.hpp"
#include "tests/transport/relay/relay_test_kit.hpp"

namespace vela {
namespace {

using namespace relaytest;
using tavlo::relay::RelayServer;
using testkit::RawTcp;

// Our service on free loopback ports, its timers on a manual clock.
struct Service {
  explicit Service(const std::function<void(RelayServer::Options&)>& adjust = {}) {
    RelayServer::Options options;
    options.tcpPort = 0;
    options.udpPort = 0;
    options.scheduler = &scheduler;
    options.log = log.sink();
    if (adjust) adjust(options);
    server = RelayServer::start(options);
  }
  std::unique_ptr<RawTcp> connect(const std::string& from = "127.0.0.1") {
    return std::make_unique<RawTcp>(from, "127.0.0.1", server->tcpPort());
  }
  // Waits (a bounded wait for an event) until the service holds `count` line connections.
  bool holds(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (server->counters().openConnections == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  tavlo::FakeClock clock;
  tavlo::ManualScheduler scheduler{clock};
  LogRecorder log;
  std::unique_ptr<RelayServer> server;
};

std::string registration(const TestIdentity& identity, const std::string& challengeLine) {
  auto challenge = tavlo::base64Decode(challengeLine.substr(3));
  auto signature = identity.key.sign(*challenge);
  return "H " + identity.hostID + " " + tavlo::base64Encode(identity.key.publicKey()) + " " +
         tavlo::base64Encode(*signature) + "\n";
}

TEST(RelayServiceLimits, AConnectionWithoutACompleteFirstLineIsClosedAfterFiveSeconds) {
  Service service;
  auto silent = service.connect();
  auto halfSpoken = service.connect();
  auto host = service.connect();
  for (auto* peer : {silent.get(), halfSpoken.get()}) ASSERT_TRUE(peer->readLine()) << "the challenge";
  auto challenge = host->readLine();
  ASSERT_TRUE(challenge);
  halfSpoken->write("PE 3F2504E0");  // no line feed
  host->write(registration(TestIdentity(), *challenge));
  ASSERT_TRUE(service.log.waitFor("zarejestrowany"));

  service.scheduler.advanceBy(4'999'999);
  EXPECT_FALSE(silent->closedByPeer(50ms));
  service.scheduler.advanceBy(1);
  EXPECT_TRUE(silent->closedByPeer());
  EXPECT_TRUE(halfSpoken->closedByPeer());
  EXPECT_FALSE(host->closedByPeer(100ms)) << "a registered host stays for as long as it likes";
  EXPECT_EQ(service.server->counters().silentConnections, 2u);
  EXPECT_TRUE(service.log.waitFor("bez pierwszej linii, zamykam", 2));
}

TEST(RelayServiceLimits, AProbeIsClosedOnceAnswered) {
  Service service;
  auto probe = service.connect();
  ASSERT_TRUE(probe->readLine());
  probe->write("PE 3F2504E0-4F89-41D3-9A0C-0305E82C3301 00\n");
  EXPECT_EQ(probe->readLine(), "A 0");
  EXPECT_TRUE(probe->closedByPeer());
  EXPECT_TRUE(service.holds(0));
}

TEST(RelayServiceLimits, ConnectionsOverTheCapsAreClosedAtOnce) {
  Service service([](RelayServer::Options& options) {
    options.maxConnections = 4;
    options.maxUnpairedPerAddress = 2;
  });
  struct Row {
    const char* from;
    bool served;
    const char* why;
  };
  const Row rows[] = {
      {"127.0.0.1", true, "first from its address"},
      {"127.0.0.1", true, "second from its address"},
      {"127.0.0.1", false, "third from one address"},
      {"127.0.0.2", true, "another address"},
      {"127.0.0.3", true, "a third address: four in all"},
      {"127.0.0.2", false, "a fifth connection in all, from an address that holds its share"},
  };
  std::vector<std::unique_ptr<RawTcp>> peers;
  for (const Row& row : rows) {
    peers.push_back(service.connect(row.from));
    if (row.served) {
      EXPECT_TRUE(peers.back()->readLine()) << row.why;
    } else {
      EXPECT_TRUE(peers.back()->closedByPeer()) << row.why;
    }
  }
  EXPECT_EQ(service.server->counters().refusedConnections, 2u);
  EXPECT_TRUE(service.log.waitFor("za dużo połączeń"));

  peers[0].reset();  // a place frees up
  ASSERT_TRUE(service.holds(3));
  peers[0] = service.connect("127.0.0.1");
  EXPECT_TRUE(peers[0]->readLine()) << "served again";
  ASSERT_TRUE(service.holds(4));

  // Half a second on, the oldest unpaired connection of a full address gives way to a newcomer.
  service.clock.advanceUs(500'000);
  peers[3].reset();  // a place in all
  ASSERT_TRUE(service.holds(3));
  auto newcomer = service.connect("127.0.0.1");
  EXPECT_TRUE(newcomer->readLine()) << "a retry from the full address";
  EXPECT_TRUE(peers[1]->closedByPeer()) << "the oldest of its address";
  EXPECT_FALSE(peers[0]->closedByPeer(50ms));
  EXPECT_EQ(service.server->counters().displacedConnections, 1u);
  EXPECT_TRUE(service.log.waitFor("ustępuje nowemu"));

  // Full again; a newcomer from an address that holds nothing takes the place of the oldest connection of
  // the address that holds the most.
  auto fourth = service.connect("127.0.0.5");
  ASSERT_TRUE(fourth->readLine());
  ASSERT_TRUE(service.holds(4));
  auto fair = service.connect("127.0.0.4");
  EXPECT_TRUE(fair->readLine()) << "a newcomer to the full service from a fresh address";
  EXPECT_TRUE(peers[0]->closedByPeer()) << "the oldest of 127.0.0.1, which held two";
  EXPECT_FALSE(newcomer->closedByPeer(50ms));
  EXPECT_EQ(service.server->counters().sharedOutConnections, 1u);
  EXPECT_TRUE(service.log.waitFor("ustępuje nowemu z 127.0.0.4"));
}

// The host joins each session it is offered from its own address: a stranger asking for sessions from
// addresses of its own never fills the host's address with joins, so the host still joins the device's.
TEST(RelayServiceLimits, AHostsJoinsPairedWithTheirClientsDoNotCountAgainstItsAddress) {
  Service service([](RelayServer::Options& options) { options.maxUnpairedPerAddress = 2; });
  TestIdentity identity;
  auto host = service.connect("127.0.0.1");
  auto challenge = host->readLine();
  ASSERT_TRUE(challenge);
  host->write(registration(identity, *challenge));
  ASSERT_EQ(host->readLine(), "OK");
  const std::string ask =
      "C " + identity.hostID + " " + Relay::gateMAC(identity.hostID, identity.key.publicKey()) + "\n";

  std::vector<std::unique_ptr<RawTcp>> held;
  for (int session = 0; session < 6; ++session) {
    auto client = service.connect("127.0.0." + std::to_string(2 + session % 3));
    ASSERT_TRUE(client->readLine());
    client->write(ask);
    auto named = host->readLine();  // "NA <token> <address>"
    auto notice = host->readLine();
    ASSERT_TRUE(named && notice && notice->starts_with("N ")) << (notice ? *notice : "no notice");
    auto join = service.connect("127.0.0.1");
    ASSERT_TRUE(join->readLine()) << "the host's join of session " << session << " is served";
    join->write("J " + notice->substr(2) + "\n");
    auto started = client->readLine();
    ASSERT_TRUE(started && started->starts_with("S ") && *started != "S -") << "session " << session;
    held.push_back(std::move(client));
    held.push_back(std::move(join));
  }
  EXPECT_EQ(service.server->counters().refusedConnections, 0u);
  EXPECT_TRUE(service.holds(13));
}

// What a host joined is the host's to bound, but a peer that registers hosts and asks them for sessions
// itself holds no more than its address's share of registrations and paired ends.
TEST(RelayServiceLimits, RegistrationsAndPairedEndsFromOneAddressStopAtItsSettledCap) {
  Service service([](RelayServer::Options& options) { options.maxSettledPerAddress = 3; });
  TestIdentity identity;
  auto host = service.connect("127.0.0.1");
  host->write(registration(identity, *host->readLine()));
  ASSERT_EQ(host->readLine(), "OK");
  const std::string ask =
      "C " + identity.hostID + " " + Relay::gateMAC(identity.hostID, identity.key.publicKey()) + "\n";
  // Joins a session asked for from 127.0.0.2; its client's first answer.
  std::vector<std::unique_ptr<RawTcp>> held;
  auto session = [&]() -> std::optional<std::string> {
    auto client = service.connect("127.0.0.2");
    if (!client->readLine()) return std::nullopt;
    client->write(ask);
    auto named = host->readLine();
    auto notice = host->readLine();
    if (!named || !notice || !notice->starts_with("N ")) return std::nullopt;
    auto join = service.connect("127.0.0.1");
    if (!join->readLine()) return std::nullopt;
    join->write("J " + notice->substr(2) + "\n");
    auto answer = client->readLine();
    if (client->closedByPeer(200ms)) answer = "closed after " + answer.value_or("nothing");
    held.push_back(std::move(client));
    held.push_back(std::move(join));
    return answer;
  };
  for (int paired = 0; paired < 2; ++paired) {
    auto answer = session();
    ASSERT_TRUE(answer && answer->starts_with("S ") && *answer != "S -") << answer.value_or("none");
  }
  auto over = session();
  EXPECT_EQ(over, "closed after S -") << "a third session's join from 127.0.0.1";
  EXPECT_EQ(service.server->counters().refusedPairs, 1u);

  // A fourth settled connection from 127.0.0.1: the registrant hears a refusal, never an "OK", and the
  // connection goes at the first-line limit, once the host could read why.
  TestIdentity another;
  another.hostID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  auto second = service.connect("127.0.0.1");
  second->write(registration(another, *second->readLine()));
  EXPECT_EQ(second->readLine(), "E za dużo ustalonych połączeń z tego adresu");
  EXPECT_TRUE(service.log.waitFor("za dużo ustalonych połączeń z adresu hosta"));
  EXPECT_FALSE(second->closedByPeer(50ms));
  service.scheduler.advanceBy(5'000'000);
  EXPECT_TRUE(second->closedByPeer());
  EXPECT_EQ(service.server->counters().registeredHosts, 1u) << "the first host stays registered";

  // The first host registers again from its address (its connection gone stale behind its router): its new
  // registration takes the old one's room, and the old connection goes.
  auto again = service.connect("127.0.0.1");
  again->write(registration(identity, *again->readLine()));
  EXPECT_EQ(again->readLine(), "OK");
  EXPECT_TRUE(host->closedByPeer());
  EXPECT_EQ(service.server->counters().registeredHosts, 1u);
  auto client = service.connect("127.0.0.2");
  ASSERT_TRUE(client->readLine());
  client->write(ask);
  EXPECT_TRUE(again->readLine()) << "sessions are asked of the new registration";
}

// The descriptors of a test program: one per open file, socket and pipe.
size_t openDescriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Sets the soft descriptor limit for the scope, and puts back the one before.
struct DescriptorLimitFor {
  explicit DescriptorLimitFor(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(soft, saved.rlim_max);
    ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0 && lowered.rlim_cur == soft;
  }
  ~DescriptorLimitFor() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
  bool ok = false;
};

// Each idle connection once cost a 64 KiB read buffer up front (2,000 held 138 MiB): now the buffer
// grows with what arrives, and a silent peer costs its bookkeeping only.
TEST(RelayServiceLimits, TwoThousandIdleConnectionsHoldUnderSixteenMebibytes) {
  constexpr size_t idle = 2'000;
  DescriptorLimitFor limit(openDescriptors() + 2 * idle + 64);
  ASSERT_TRUE(limit.ok) << "the hard descriptor limit is too low for " << idle << " connections both ways";
  Service service([](RelayServer::Options& options) { options.maxUnpairedPerAddress = 2 * idle; });
  const size_t before = tavlo::testkit::heapBytesInUse();
  std::vector<std::unique_ptr<RawTcp>> peers;
  peers.reserve(idle);
  for (size_t i = 0; i < idle; ++i) peers.push_back(service.connect());
  ASSERT_TRUE(service.holds(idle));
  const int64_t grown = int64_t(tavlo::testkit::heapBytesInUse()) - int64_t(before);
  EXPECT_LT(grown, 16 << 20) << grown / int64_t(idle) << " bytes per idle connection";
  RecordProperty("bytesPerIdleConnection", std::to_string(grown / int64_t(idle)));
}

// CPU time of the whole process: the service's thread spinning shows here.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With every descriptor taken, a connection waiting in the kernel cannot be accepted and the port
// stays readable: the service must neither spin on it nor stop serving. Descriptors are taken here by
// a crowd of idle connections and then by plain files, under a lowered limit.
TEST(RelayServiceLimits, OutOfDescriptorsTheServiceNeitherSpinsNorStopsServing) {
  Service service;
  DescriptorLimitFor limit(openDescriptors() + 100);
  ASSERT_TRUE(limit.ok);
  std::vector<std::unique_ptr<RawTcp>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(service.connect());
  ASSERT_TRUE(service.holds(20));
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  auto waiting = service.connect();  // takes the last descriptor; the service cannot take it in
  ASSERT_TRUE(waiting->connected());

  const double cpuBefore = cpuSeconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting->readLine(400ms)) << "not accepted while the descriptors are taken";
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double cpu = cpuSeconds() - cpuBefore;
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " s of CPU in " << wall << " s";

  for (int fd : fillers) ::close(fd);
  EXPECT_TRUE(waiting->readLine()) << "taken in once descriptors are free";
  waiting->write("PE 3F2504E0-4F89-41D3-9A0C-0305E82C3301 00\n");
  EXPECT_EQ(waiting->readLine(), "A 0") << "and served";
  EXPECT_TRUE(service.holds(20)) << "the crowd was kept all along";
}

}  // namespace
}  // namespace vela
