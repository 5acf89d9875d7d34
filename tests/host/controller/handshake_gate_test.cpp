#include "host/controller/handshake_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "e2e/e2e_client_handshake.hpp"
#include "e2e/e2e_host_handshake.hpp"
#include "protocol/path_messages.hpp"
#include "protocol/session_messages.hpp"
#include "host/controller/resource_usage.hpp"
#include "platform/runtime/clock.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/testkit/memory_transport.hpp"

namespace tavlo {
namespace {

using vela::testkit::MemorySessionTransport;

std::shared_ptr<const vela::E2EIdentity> gateIdentity() {
  static MemorySecretStore secrets;
  static Settings settings;
  static auto identity =
      vela::E2EIdentity::load({secrets, settings, std::nullopt, [] { return std::optional<std::string>("gate-test"); }});
  return identity;
}

bool trustAll(const Uuid&, ByteView, const LogSink&) { return true; }

Bytes publicKey() {
  const auto& key = gateIdentity()->signingPublicKey();
  return Bytes(key.begin(), key.end());
}

// A gate on a manual scheduler that records what it logs and what it hands on.
struct GateRig {
  FakeClock clock;
  ManualScheduler scheduler{clock};
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> keyed;
  std::shared_ptr<HandshakeGate> gate;

  explicit GateRig(size_t totalCap = 64, size_t perAddressCap = 8)
      : GateRig([&](HandshakeGate::Options& options) {
          options.totalCap = totalCap;
          options.perAddressCap = perAddressCap;
        }) {}
  explicit GateRig(const std::function<void(HandshakeGate::Options&)>& tweak) {
    HandshakeGate::Options options;
    options.identity = gateIdentity();
    options.scheduler = &scheduler;
    options.onLog = [this](const std::string& line) {
      std::lock_guard guard(mutex);
      lines.push_back(line);
    };
    options.onKeyed = [this](std::shared_ptr<vela::EncryptedTransport> wrapper) {
      std::lock_guard guard(mutex);
      keyed.push_back(std::move(wrapper));
    };
    tweak(options);
    gate = HandshakeGate::create(std::move(options));
  }
  std::vector<std::string> logged() {
    std::lock_guard guard(mutex);
    return lines;
  }
  size_t keyedCount() {
    std::lock_guard guard(mutex);
    return keyed.size();
  }
};

// The client's hello naming `deviceId`, sealed by the client's wrapper.
void sayHello(vela::EncryptedTransport& client, const std::string& deviceId) {
  vela::ClientHello hello;
  hello.deviceName = "Tablet";
  hello.deviceId = deviceId;
  client.control().send(vela::encodePacket(hello, 0, 0));
}

// The next control packet the client's wrapper opened, within a few seconds.
std::optional<Bytes> nextControl(vela::EncryptedTransport& client) {
  return client.control().incoming().receiveUntil(SteadyClock::shared(), SteadyClock::shared().nowUs() + 5'000'000);
}

struct Peer {
  std::shared_ptr<MemorySessionTransport> host;
  std::shared_ptr<MemorySessionTransport> client;
};

Peer peerFrom(const std::string& remote) {
  Peer peer;
  peer.host = std::make_shared<MemorySessionTransport>(
      MemorySessionTransport::Options{vela::defaultMaxDatagramSize, remote, false});
  peer.client = std::make_shared<MemorySessionTransport>(
      MemorySessionTransport::Options{vela::defaultMaxDatagramSize, "192.0.2.20:47700", true});
  MemorySessionTransport::connect(peer.host, peer.client);
  return peer;
}

TEST(HandshakeGate, RefusesToStartWithoutTheSchedulerThatTimesItsWaitsAndItsLogBudget) {
  // Without one, waiting connections would never time out and the first line a peer provoked
  // (a displaced connection, a refused hello) would read through a null scheduler.
  HandshakeGate::Options options;
  options.identity = gateIdentity();
  EXPECT_THROW(HandshakeGate::create(std::move(options)), std::invalid_argument);
}

TEST(HandshakeGate, ConnectionsWaitingForTheirHandshakeStartNoThreadOfTheirOwn) {
  GateRig rig;
  rig.gate->waitIdle();  // the gate's one worker exists from here on
  const int64_t before = threadCount();
  std::vector<Peer> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(peerFrom("198.51.100." + std::to_string(i) + ":4000"));
    rig.gate->admit(peers.back().host);
    // Datagrams and reliable input before any key: dropped as they come, never queued.
    Bytes junk(300, 0xAB);
    peers.back().client->video().send(junk);
    peers.back().client->inputReliable().send(junk);
  }
  EXPECT_EQ(rig.gate->waitingCount(), 40u);
  EXPECT_EQ(threadCount(), before);
  for (auto& peer : peers) {
    EXPECT_EQ(peer.host->video().incoming().size(), 0u);
    EXPECT_EQ(peer.host->inputReliable().incoming().size(), 0u);
    EXPECT_FALSE(peer.host->isClosed());
  }
}

TEST(HandshakeGate, AValidHelloGetsTheKeyedWrapperAndTheClientsFirstSealedPacketsReachIt) {
  GateRig rig;
  Peer peer = peerFrom("192.168.1.7:5000");
  rig.gate->admit(peer.host);
  auto client = vela::EncryptedTransport::client(peer.client, publicKey(), trustAll, {});
  ASSERT_TRUE(client->isEncrypted());
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 0u) << "keyed, it waits for its hello";
  EXPECT_EQ(rig.gate->keyedWaitingCount(), 1u);
  EXPECT_EQ(rig.logged().back(), vela::EncryptedTransport::keyedLine);
  sayHello(*client, "tablet-1");
  rig.gate->waitIdle();
  ASSERT_EQ(rig.keyedCount(), 1u);
  EXPECT_EQ(rig.gate->waitingCount(), 0u);
  auto wrapper = rig.keyed[0];
  EXPECT_TRUE(wrapper->isEncrypted());
  auto first = nextControl(*wrapper);
  ASSERT_TRUE(first);
  const auto raw = vela::RawPacket::decode(*first);
  ASSERT_EQ(raw.header.msgType, vela::ControlType::clientHello) << "the hello the gate read comes first";
  EXPECT_EQ(raw.decodePayload<vela::ClientHello>().deviceId, "tablet-1");

  Bytes hello{1, 2, 3};
  client->video().send(hello);
  auto got = wrapper->video().incoming().receiveUntil(SteadyClock::shared(), SteadyClock::shared().nowUs() + 5'000'000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hello);
  // Nothing but the gate has read the connection's streams: the timeout no longer applies to it.
  rig.scheduler.advanceBy(HandshakeGate::handshakeTimeoutUs + 1);
  rig.gate->waitIdle();
  EXPECT_FALSE(peer.host->isClosed());
  wrapper->close();
}

TEST(HandshakeGate, AHelloWithoutTheGateKeyIsRefusedInSilenceAndLoggedOnce) {
  GateRig rig;
  Peer peer = peerFrom("192.168.1.8:5000");
  rig.gate->admit(peer.host);
  for (int i = 0; i < 5; ++i) {
    auto handshake = vela::E2EClientHandshake::start(std::nullopt);
    ASSERT_TRUE(handshake);
    peer.client->control().send(handshake->helloPacket());
  }
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 0u);
  EXPECT_TRUE(peer.client->control().incoming().size() == 0) << "silence: no answer";
  auto lines = rig.logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "🔒 odrzucono nieautoryzowane połączenie (brak/zły klucz bramki) — cisza"),
            1);
  EXPECT_EQ(rig.gate->waitingCount(), 1u);
}

TEST(HandshakeGate, ACapturedHelloIsAnsweredOnceFromAnyAddressAndItsCopiesGetNothing) {
  GateRig rig;
  auto handshake = vela::E2EClientHandshake::start(publicKey());
  ASSERT_TRUE(handshake);
  const Bytes hello = handshake->helloPacket();
  // The client, then copies of its hello from its own and from other addresses, several on one connection.
  std::vector<Peer> peers;
  for (const char* remote : {"192.168.1.7:5000", "192.168.1.7:5001", "203.0.113.9:7000"}) {
    peers.push_back(peerFrom(remote));
    rig.gate->admit(peers.back().host);
    for (int copy = 0; copy < 3; ++copy) peers.back().client->control().send(hello);
    rig.gate->waitIdle();
  }
  EXPECT_EQ(peers[0].client->control().incoming().size(), 1u) << "the client's own hello is answered";
  for (size_t i = 1; i < peers.size(); ++i) {
    EXPECT_EQ(peers[i].client->control().incoming().size(), 0u) << "silence for copy " << i;
  }
  auto lines = rig.logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(vela::E2EHostHandshake::replayedLine)), 2)
      << "once per connection";
  EXPECT_EQ(rig.gate->waitingCount(), 3u) << "the copies' connections wait for their timeout, the client's for its hello";
  EXPECT_EQ(rig.gate->keyedWaitingCount(), 1u);

  // Another handshake of the client is answered as ever.
  Peer next = peerFrom("192.168.1.7:5002");
  rig.gate->admit(next.host);
  auto client = vela::EncryptedTransport::client(next.client, publicKey(), trustAll, {});
  EXPECT_TRUE(client->isEncrypted());
  sayHello(*client, "tablet-1");
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 1u);
  for (auto& wrapper : rig.keyed) wrapper->close();
}

TEST(HandshakeGate, AConnectionWithoutAKeyIsClosedAfterTheTimeoutAndOneThatLeftIsForgotten) {
  GateRig rig;
  Peer silent = peerFrom("192.168.1.9:5000");
  Peer leaving = peerFrom("192.168.1.10:5000");
  rig.gate->admit(silent.host);
  rig.gate->admit(leaving.host);
  leaving.client->close();
  rig.gate->waitIdle();
  EXPECT_EQ(rig.gate->waitingCount(), 1u) << "a connection whose peer went is let go at once";

  rig.scheduler.advanceBy(HandshakeGate::handshakeTimeoutUs - 1);
  rig.gate->waitIdle();
  EXPECT_FALSE(silent.host->isClosed());
  rig.scheduler.advanceBy(1);
  rig.gate->waitIdle();
  EXPECT_TRUE(silent.host->isClosed());
  EXPECT_EQ(rig.gate->waitingCount(), 0u);
  EXPECT_EQ(rig.logged().back(),
            "⏱️ brak uzgodnienia klucza E2E w 8 s — zamykam wiszące połączenie: 192.168.1.9:5000");
}

TEST(HandshakeGate, WaitingConnectionsAreCappedPerAddressAndInTotalOldestFirst) {
  GateRig rig(/*totalCap=*/5, /*perAddressCap=*/2);
  std::vector<Peer> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(peerFrom("10.0.0.66:" + std::to_string(6000 + i)));
    rig.gate->admit(flood.back().host);
  }
  rig.gate->waitIdle();
  EXPECT_TRUE(flood[0].host->isClosed());
  EXPECT_TRUE(flood[1].host->isClosed());
  EXPECT_FALSE(flood[2].host->isClosed());
  EXPECT_FALSE(flood[3].host->isClosed());
  EXPECT_EQ(rig.logged().back(), "🚫 za dużo połączeń czekających na przyjęcie — zamykam najstarsze: 10.0.0.66:6001");

  std::vector<Peer> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(peerFrom("10.0.1." + std::to_string(i) + ":7000"));
    rig.gate->admit(others.back().host);
  }
  rig.gate->waitIdle();
  EXPECT_EQ(rig.gate->waitingCount(), 5u);
  EXPECT_TRUE(flood[2].host->isClosed()) << "the total cap takes the oldest of the address that holds the most";
  EXPECT_FALSE(others[3].host->isClosed());
}

// Addresses of one IPv6 /64, and relayed clients the relay named by such addresses, are one peer: its
// connections push out only its own; a relayed client the relay named otherwise keeps its place.
TEST(HandshakeGate, OneIpv6BlockAndOneRelayedClientEachCountAsOneAddress) {
  struct Row {
    const char* why;
    std::vector<std::string> flood;
    std::string other;
  };
  const Row rows[] = {
      {"addresses of one /64", {"[2001:db8:5:6::1]:5000", "[2001:db8:5:6::2]:5000", "[2001:db8:5:6:ff::3]:5000"},
       "[2001:db8:5:7::1]:5000"},
      {"relayed clients of one /64",
       {"relay/klient/2001:db8:5:6::1", "relay/klient/2001:db8:5:6::2", "relay/klient/2001:db8:5:6:ff::3"},
       "relay/klient/198.51.100.7"},
  };
  for (const Row& row : rows) {
    GateRig rig(/*totalCap=*/8, /*perAddressCap=*/2);
    Peer other = peerFrom(row.other);
    rig.gate->admit(other.host);
    std::vector<Peer> flood;
    for (const auto& remote : row.flood) {
      flood.push_back(peerFrom(remote));
      rig.gate->admit(flood.back().host);
    }
    rig.gate->waitIdle();
    EXPECT_TRUE(flood[0].host->isClosed()) << row.why << ": over the cap of its block";
    EXPECT_FALSE(flood[1].host->isClosed()) << row.why;
    EXPECT_FALSE(other.host->isClosed()) << row.why << ": another peer keeps its place";
    EXPECT_EQ(rig.gate->waitingCount(), 3u) << row.why;
  }
}

TEST(HandshakeGate, AFloodOfDisplacedConnectionsWritesAFewLinesAndACount) {
  GateRig rig(/*totalCap=*/4, /*perAddressCap=*/4);
  std::vector<Peer> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(peerFrom("10.0.2." + std::to_string(i) + ":6000"));
    rig.gate->admit(flood.back().host);
  }
  rig.gate->waitIdle();
  EXPECT_EQ(rig.logged().size(), HandshakeGate::peerLinesPerWindow) << "96 connections displaced";
  rig.clock.advanceUs(HandshakeGate::peerLineWindowUs);
  flood.push_back(peerFrom("10.0.3.1:6000"));
  rig.gate->admit(flood.back().host);
  rig.gate->waitIdle();
  EXPECT_EQ(rig.logged().back(), "🚫 za dużo połączeń czekających na przyjęcie — zamykam najstarsze: 10.0.2.96:6000"
                                 " (pominięto 84 podobnych)");
}

TEST(HandshakeGate, ALongBurstIsDrainedInTurnsWhileAnotherPeerGetsItsKey) {
  GateRig rig;
  Peer noisy = peerFrom("192.168.1.13:5000");
  const Bytes junk(64, 0x5A);
  for (size_t i = 0; i < 5 * HandshakeGate::drainBudget; ++i) {
    noisy.client->control().send(junk);
    noisy.client->audio().send(junk);
  }
  rig.gate->admit(noisy.host);
  Peer honest = peerFrom("192.168.1.14:5000");
  rig.gate->admit(honest.host);
  auto client = vela::EncryptedTransport::client(honest.client, publicKey(), trustAll, {});
  EXPECT_TRUE(client->isEncrypted());
  sayHello(*client, "tablet-1");
  for (int turn = 0; turn < 20 && noisy.host->control().incoming().size() + noisy.host->audio().incoming().size() > 0;
       ++turn)
    rig.gate->waitIdle();
  EXPECT_EQ(noisy.host->control().incoming().size(), 0u);
  EXPECT_EQ(noisy.host->audio().incoming().size(), 0u);
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 1u);
  EXPECT_EQ(rig.gate->waitingCount(), 1u);
  client->close();
}

// A client keyed through `rig`'s gate from `peer`.
// How many key agreements `remote` gets in a row at `nowUs` from the pace of refused devices.
int keyedInARow(KeyingBudget& blocks, const std::string& remote, uint64_t nowUs) {
  int count = 0;
  while (count < 1000 && blocks.mayKey(remote, nowUs)) ++count;
  return count;
}

std::shared_ptr<vela::EncryptedTransport> keyedClient(const Peer& peer, GateRig& rig) {
  rig.gate->admit(peer.host);
  auto client = vela::EncryptedTransport::client(peer.client, publicKey(), trustAll, {});
  rig.gate->waitIdle();
  return client;
}

// Strangers from /24s of their own, four addresses each, until the keyed room is full; their clients go to `clients`.
std::vector<Peer> fillKeyedRoom(GateRig& rig, std::vector<std::shared_ptr<vela::EncryptedTransport>>& clients) {
  std::vector<Peer> strangers;
  for (size_t i = 0; rig.gate->keyedWaitingCount() < HandshakeGate::keyedTotalCap; ++i) {
    strangers.push_back(peerFrom("10.1." + std::to_string(i / 4) + "." + std::to_string(i % 4 + 1) + ":6000"));
    clients.push_back(keyedClient(strangers.back(), rig));
  }
  return strangers;
}

TEST(HandshakeGate, AnUnknownDeviceIsAnsweredBusyUnderItsKeyAndClosedAfterThePauseWithNoThreadOfItsOwn) {
  std::vector<vela::DeviceAsking> asked;
  GateRig rig([&](HandshakeGate::Options& options) {
    options.hostName = "Desk";
    options.admitsDevice = [&](const vela::DeviceAsking& asking) {
      asked.push_back(asking);
      return asking.clientKey == "known-tablet";
    };
  });
  Peer stranger = peerFrom("203.0.113.5:6000");
  auto client = keyedClient(stranger, rig);
  ASSERT_TRUE(client->isEncrypted());
  const int64_t before = threadCount();  // the gate's worker and the client's own
  sayHello(*client, "stranger-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 0u) << "no wrapper, no session";
  EXPECT_EQ(threadCount(), before);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].clientKey, "stranger-tablet");
  EXPECT_EQ(asked[0].peer, "203.0.113.5:6000");
  auto answer = nextControl(*client);
  ASSERT_TRUE(answer) << "the busy answer, sealed under the client's key";
  const auto hostHello = vela::RawPacket::decode(*answer).decodePayload<vela::HostHello>();
  EXPECT_FALSE(hostHello.accepted);
  EXPECT_EQ(hostHello.hostName, "Desk");
  EXPECT_EQ(rig.gate->closingCount(), 1u);
  EXPECT_EQ(rig.gate->waitingCount(), 0u);

  rig.scheduler.advanceBy(HandshakeGate::refusalCloseDelayUs - 1);
  rig.gate->waitIdle();
  EXPECT_FALSE(stranger.host->isClosed()) << "the answer gets its pause to leave";
  rig.scheduler.advanceBy(1);
  rig.gate->waitIdle();
  EXPECT_TRUE(stranger.host->isClosed());
  EXPECT_EQ(rig.gate->closingCount(), 0u);
}

// A refused device's block is told to the listener's pace; a relayed block, which the listener never
// sees, is paced here: over its burst a hello that passes the gate is closed before any key agreement.
TEST(HandshakeGate, ARefusedDevicesBlockIsPacedAndARelayedOneAtTheGateItself) {
  auto refused = std::make_shared<KeyingBudget>();
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = refused;
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
  });
  const std::string relayed = "relay/klient/198.51.100.7";
  Peer first = peerFrom(relayed);
  auto client = keyedClient(first, rig);
  sayHello(*client, "stranger-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(refused->size(), 1u) << "the relayed address alone";
  EXPECT_TRUE(refused->mayKey("198.51.100.7:1", rig.clock.nowUs())) << "a direct peer of that address is not slowed";

  std::vector<Peer> later;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  for (uint32_t i = 0; i <= KeyingBudget::refusedBurst; ++i) {
    later.push_back(peerFrom(relayed));
    clients.push_back(keyedClient(later.back(), rig));
  }
  for (uint32_t i = 0; i < KeyingBudget::refusedBurst; ++i) EXPECT_TRUE(clients[i]->isEncrypted()) << i;
  EXPECT_FALSE(clients.back()->isEncrypted()) << "over the pace: no answer";
  EXPECT_TRUE(later.back().host->isClosed());
  const auto lines = rig.logged();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with(KeyingBudget::pacedLine);
  }));
}

TEST(HandshakeGate, AKnownDeviceAndASecondPathGoOnWithTheirFirstPacket) {
  GateRig rig([](HandshakeGate::Options& options) {
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
    options.attachesSession = [](const vela::MbbAttach& attach) { return attach.sessionId == 77; };
  });
  Peer known = peerFrom("192.0.2.30:6000");
  auto client = keyedClient(known, rig);
  sayHello(*client, "known-tablet");
  Peer second = peerFrom("192.0.2.31:6000");
  auto path = keyedClient(second, rig);
  vela::MbbAttach attach;
  attach.sessionId = 77;
  path->control().send(vela::encodePacket(attach, 0, 0));
  rig.gate->waitIdle();
  ASSERT_EQ(rig.keyedCount(), 2u);
  for (auto& wrapper : rig.keyed) {
    auto first = nextControl(*wrapper);
    ASSERT_TRUE(first);
    const auto type = vela::RawPacket::decode(*first).header.msgType;
    EXPECT_TRUE(type == vela::ControlType::clientHello || type == vela::ControlType::mbbAttach);
    wrapper->close();
  }
}

// Anyone with the key can send an attach on a fresh connection: one that names no running session (or
// does not decode, or reaches a gate that asks nobody) is refused as an unknown device is, with no
// wrapper, no thread and no session, and its address is paced.
TEST(HandshakeGate, ASecondPathNamingNoRunningSessionIsAnsweredBusyAndItsBlockPaced) {
  const Bytes undecodable = [] {
    Bytes packet = vela::encodePacket(vela::MbbAttach{77, 1280, 720, 200, false}, 0, 0);
    packet.resize(packet.size() - 2);  // the attach's payload cut short
    return packet;
  }();
  const Bytes foreign = vela::encodePacket(vela::MbbAttach{78, 1280, 720, 200, false}, 0, 0);
  struct Row {
    const char* why;
    Bytes packet;
    bool owned;  // whether the gate asks anyone
  };
  const Row rows[] = {{"another session's id", foreign, true},
                      {"an attach cut short", undecodable, true},
                      {"nobody to ask", vela::encodePacket(vela::MbbAttach{77, 1280, 720, 200, false}, 0, 0), false}};
  for (const Row& row : rows) {
    auto refused = std::make_shared<KeyingBudget>();
    std::vector<uint32_t> asked;
    GateRig rig([&](HandshakeGate::Options& options) {
      options.keyingBudget = refused;
      options.hostName = "Desk";
      if (!row.owned) return;
      options.attachesSession = [&](const vela::MbbAttach& attach) {
        asked.push_back(attach.sessionId);
        return attach.sessionId == 77;
      };
    });
    Peer peer = peerFrom("203.0.113.8:6000");
    auto path = keyedClient(peer, rig);
    ASSERT_TRUE(path->isEncrypted()) << row.why;
    const int64_t before = threadCount();
    path->control().send(row.packet);
    rig.gate->waitIdle();
    EXPECT_EQ(rig.keyedCount(), 0u) << row.why << ": no wrapper, no session";
    EXPECT_EQ(threadCount(), before) << row.why;
    EXPECT_EQ(asked.size(), row.packet == foreign ? 1u : 0u) << row.why;
    auto answer = nextControl(*path);
    ASSERT_TRUE(answer) << row.why << ": the busy answer, sealed under the path's key";
    EXPECT_FALSE(vela::RawPacket::decode(*answer).decodePayload<vela::HostHello>().accepted) << row.why;
    EXPECT_EQ(refused->size(), 2u) << row.why << ": its address (and its /24) keys at the refused pace";
    EXPECT_EQ(rig.gate->closingCount(), 1u) << row.why;
    rig.scheduler.advanceBy(HandshakeGate::refusalCloseDelayUs);
    rig.gate->waitIdle();
    EXPECT_TRUE(peer.host->isClosed()) << row.why;
  }
}

TEST(HandshakeGate, KeyedConnectionsWaitingForTheirHelloAreCappedPerBlockAndInTotalOldestFirst) {
  GateRig rig([](HandshakeGate::Options& options) {
    options.keyedTotal = 3;
    options.keyedPerBlock = 2;
  });
  // Three addresses of one /24, each older than a round trip when the next comes: the third's answer
  // comes after the first was closed.
  std::vector<Peer> block;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  for (int i = 0; i < 3; ++i) {
    block.push_back(peerFrom("10.0.5." + std::to_string(i + 1) + ":6000"));
    clients.push_back(keyedClient(block.back(), rig));
    EXPECT_TRUE(clients.back()->isEncrypted());
    rig.scheduler.advanceBy(HandshakeGate::keyedSparedForUs);
  }
  EXPECT_TRUE(block[0].host->isClosed());
  EXPECT_FALSE(block[1].host->isClosed());
  const auto lines = rig.logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "🚫 za dużo połączeń z kluczem czekających na CLIENT_HELLO — zamykam najstarsze: 10.0.5.1:6000"),
            1);
  // Others: the total cap takes the oldest of the block that holds the most.
  Peer other = peerFrom("10.0.6.1:6000");
  Peer another = peerFrom("10.0.7.1:6000");
  clients.push_back(keyedClient(other, rig));
  clients.push_back(keyedClient(another, rig));
  EXPECT_TRUE(block[1].host->isClosed());
  EXPECT_FALSE(block[2].host->isClosed());
  EXPECT_FALSE(other.host->isClosed());
  EXPECT_EQ(rig.gate->keyedWaitingCount(), 3u);

  // A keyed connection that never says its hello goes after the timeout.
  rig.scheduler.advanceBy(HandshakeGate::handshakeTimeoutUs);
  rig.gate->waitIdle();
  EXPECT_TRUE(other.host->isClosed());
  EXPECT_EQ(rig.gate->keyedWaitingCount(), 0u);
  EXPECT_EQ(rig.logged().back().rfind("⏱️ brak CLIENT_HELLO w 8 s — zamykam wiszące połączenie: ", 0), 0u);
}

// A stranger on the owner's /24 that makes fresh hellos and never says one fills only its own address's
// share of the /24, and nothing younger than a round trip is pushed out: the owner's device keyed just
// before keeps its entry until its hello comes, and a newcomer that would push it out is closed unanswered.
TEST(HandshakeGate, AStrangersFreshHellosNeverPushOutANeighboursKeyedConnectionYoungerThanARoundTrip) {
  auto refused = std::make_shared<KeyingBudget>();
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = refused;
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
  });
  Peer device = peerFrom("10.0.5.10:6000");
  auto deviceClient = keyedClient(device, rig);
  ASSERT_TRUE(deviceClient->isEncrypted());
  std::vector<Peer> stranger;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  for (size_t i = 0; i <= HandshakeGate::keyedPerAddressCap; ++i) {
    stranger.push_back(peerFrom("10.0.5.99:" + std::to_string(7000 + i)));
    clients.push_back(keyedClient(stranger.back(), rig));
  }
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(clients[i]->isEncrypted(), i < HandshakeGate::keyedPerAddressCap) << i;
  EXPECT_EQ(rig.gate->keyedWaitingCount(), 1 + HandshakeGate::keyedPerAddressCap);
  EXPECT_FALSE(device.host->isClosed());
  // Ten /24s' worth of strangers fill the rest of the room; the next newcomer is refused, not the device.
  std::vector<Peer> others = fillKeyedRoom(rig, clients);
  Peer late = peerFrom("10.2.0.1:6000");
  auto lateClient = keyedClient(late, rig);
  EXPECT_FALSE(lateClient->isEncrypted());
  EXPECT_TRUE(late.host->isClosed());
  EXPECT_FALSE(device.host->isClosed());
  sayHello(*deviceClient, "known-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 1u) << "the device got in";
  const auto lines = rig.logged();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("🚫 za dużo świeżych połączeń z kluczem czekających na CLIENT_HELLO — zamykam nowe: ");
  }));
}

// Keyed connections that never name a device slow their address as refused devices do; the address an
// admitted device was accepted from is remembered, never slowed, and keys in a room of its own.
TEST(HandshakeGate, KeyedConnectionsThatNameNoDeviceCountAsRefusalsAndAnAdmittedAddressKeysInItsOwnRoom) {
  auto refused = std::make_shared<KeyingBudget>();
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = refused;
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
  });
  const uint64_t now = rig.clock.nowUs();
  Peer silent = peerFrom("10.0.5.99:7000");
  auto silentClient = keyedClient(silent, rig);
  ASSERT_TRUE(silentClient->isEncrypted());
  EXPECT_TRUE(refused->mayKey("10.0.5.99:1", now)) << "not refused while it waits";
  silentClient->close();
  rig.gate->waitIdle();
  EXPECT_TRUE(silent.host->isClosed());
  EXPECT_EQ(keyedInARow(*refused, "10.0.5.99:1", now), int(KeyingBudget::refusedBurst)) << "paced";
  Peer timedOut = peerFrom("10.0.6.99:7000");
  auto timedOutClient = keyedClient(timedOut, rig);
  rig.scheduler.advanceBy(HandshakeGate::handshakeTimeoutUs);
  rig.gate->waitIdle();
  EXPECT_EQ(keyedInARow(*refused, "10.0.6.99:1", rig.clock.nowUs()), int(KeyingBudget::refusedBurst));

  Peer device = peerFrom("10.0.7.10:6000");
  auto deviceClient = keyedClient(device, rig);
  EXPECT_EQ(refused->standingOf("10.0.7.10:1"), KeyingBudget::Standing::stranger);
  sayHello(*deviceClient, "known-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(refused->standingOf("10.0.7.10:1"), KeyingBudget::Standing::admittedAddress);
  // The room full of young strangers: the device's address still keys.
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  std::vector<Peer> others = fillKeyedRoom(rig, clients);
  Peer again = peerFrom("10.0.7.10:6001");
  auto againClient = keyedClient(again, rig);
  EXPECT_TRUE(againClient->isEncrypted());
  sayHello(*againClient, "known-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 2u);
}

// A stranger at the admitted device's own address cannot be told from it before its hello: it keys within
// the address's allowance in the admitted sources' room, where nothing is pushed out before its hello is
// due; a newcomer over the room is closed before its key agreement, never the device's connection.
TEST(HandshakeGate, AStrangerAtTheAdmittedDevicesAddressNeverPushesOutTheDevicesKeyedConnection) {
  auto budget = std::make_shared<KeyingBudget>();
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = budget;
    options.keyedAdmittedTotal = 8;
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
  });
  Peer first = peerFrom("10.0.7.10:6000");
  auto firstClient = keyedClient(first, rig);
  sayHello(*firstClient, "known-tablet");
  rig.gate->waitIdle();
  ASSERT_EQ(rig.keyedCount(), 1u);

  Peer device = peerFrom("10.0.7.10:6001");
  auto deviceClient = keyedClient(device, rig);
  ASSERT_TRUE(deviceClient->isEncrypted());
  std::vector<Peer> stranger;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  for (int i = 0; i < 12; ++i) {
    stranger.push_back(peerFrom("10.0.7.10:" + std::to_string(7000 + i)));
    clients.push_back(keyedClient(stranger.back(), rig));
  }
  for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(clients[i]->isEncrypted(), i < 7) << i;
  EXPECT_FALSE(device.host->isClosed());
  // Its strangers fill no stranger's room, and the strangers' room none of theirs.
  std::vector<std::shared_ptr<vela::EncryptedTransport>> others;
  std::vector<Peer> elsewhere = fillKeyedRoom(rig, others);
  sayHello(*deviceClient, "known-tablet");
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 2u) << "the device got in";
  // Once their hello is long due, newcomers push the oldest out.
  rig.scheduler.advanceBy(HandshakeGate::keyedAdmittedSparedForUs);
  std::vector<Peer> late;
  for (int i = 0; i < 2; ++i) {
    late.push_back(peerFrom("10.0.7.10:" + std::to_string(8000 + i)));
    clients.push_back(keyedClient(late.back(), rig));
    EXPECT_TRUE(clients.back()->isEncrypted()) << i;
  }
  EXPECT_TRUE(stranger[0].host->isClosed());
  EXPECT_FALSE(stranger[1].host->isClosed());
  EXPECT_EQ(budget->standingOf("10.0.7.10:1"), KeyingBudget::Standing::admittedAddress) << "never refused";
}

// Every wrong attach counts against its address, an admitted device's too: after four, attaches from
// there are refused unchecked (busy, as a wrong one is) but for one each interval.
TEST(HandshakeGate, WrongAttachesFromAnAdmittedAddressAreCheckedAtAPaceAfterFour) {
  auto budget = std::make_shared<KeyingBudget>();
  budget->noteAdmitted("10.0.7.10:6000");
  std::vector<uint32_t> asked;
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = budget;
    options.attachesSession = [&](const vela::MbbAttach& attach) {
      asked.push_back(attach.sessionId);
      return attach.sessionId == 77;
    };
  });
  auto attachFrom = [&](const std::string& remote, uint32_t sessionId) {
    Peer peer = peerFrom(remote);
    auto path = keyedClient(peer, rig);
    EXPECT_TRUE(path->isEncrypted());
    path->control().send(vela::encodePacket(vela::MbbAttach{sessionId, 1280, 720, 200, false}, 0, 0));
    rig.gate->waitIdle();
    auto answer = nextControl(*path);
    return answer && !vela::RawPacket::decode(*answer).decodePayload<vela::HostHello>().accepted;
  };
  for (uint32_t i = 0; i < 6; ++i) EXPECT_TRUE(attachFrom("10.0.7.10:" + std::to_string(7000 + i), 100 + i)) << i;
  EXPECT_EQ(asked.size(), size_t(KeyingBudget::attachBurst)) << "the rest refused unchecked";
  EXPECT_TRUE(attachFrom("10.0.7.10:7100", 77)) << "even the right id, until the pace allows";
  EXPECT_EQ(rig.keyedCount(), 0u);
  rig.scheduler.advanceBy(KeyingBudget::attachIntervalUs);
  Peer peer = peerFrom("10.0.7.10:7200");
  auto path = keyedClient(peer, rig);
  path->control().send(vela::encodePacket(vela::MbbAttach{77, 1280, 720, 200, false}, 0, 0));
  rig.gate->waitIdle();
  EXPECT_EQ(rig.keyedCount(), 1u) << "checked again at the pace, and it goes on";
  EXPECT_EQ(asked.size(), size_t(KeyingBudget::attachBurst) + 1);
}

// The relay names the client's address: an acceptance through it is remembered by that address, and a
// stranger relayed from the same address naming unknown devices never paces the device out.
TEST(HandshakeGate, ARelayedDeviceIsRememberedByItsNamedAddressAndItsStrangersRefusalsNeverPaceIt) {
  auto budget = std::make_shared<KeyingBudget>();
  GateRig rig([&](HandshakeGate::Options& options) {
    options.keyingBudget = budget;
    options.admitsDevice = [](const vela::DeviceAsking& asking) { return asking.clientKey == "known-tablet"; };
  });
  const std::string relayed = "relay/klient/198.51.100.7";
  std::vector<Peer> peers;
  std::vector<std::shared_ptr<vela::EncryptedTransport>> clients;
  auto dial = [&](const std::string& device) {
    peers.push_back(peerFrom(relayed));
    clients.push_back(keyedClient(peers.back(), rig));
    if (clients.back()->isEncrypted()) sayHello(*clients.back(), device);
    rig.gate->waitIdle();
    return clients.back()->isEncrypted();
  };
  ASSERT_TRUE(dial("known-tablet"));
  ASSERT_EQ(rig.keyedCount(), 1u);
  for (uint32_t i = 0; i < 3 * KeyingBudget::refusedBurst; ++i) EXPECT_TRUE(dial("stranger-" + std::to_string(i))) << i;
  EXPECT_TRUE(dial("known-tablet"));
  EXPECT_EQ(rig.keyedCount(), 2u);
}

TEST(HandshakeGate, StoppingClosesWhatWaitsAndWhatComesLater) {
  GateRig rig;
  Peer waiting = peerFrom("192.168.1.11:5000");
  rig.gate->admit(waiting.host);
  rig.gate->stop();
  EXPECT_TRUE(waiting.host->isClosed());
  Peer late = peerFrom("192.168.1.12:5000");
  rig.gate->admit(late.host);
  rig.gate->waitIdle();
  EXPECT_TRUE(late.host->isClosed());
}

TEST(HandshakeGate, AWorkerThatFallsBehindHoldsABoundedQueueAndStopsWithoutItsKeyWork) {
  // The worker is held in a job, as a starved one is: its first line (a refused hello) waits on the test.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::promise<void> heldPromise;
  std::future<void> held = heldPromise.get_future();
  std::atomic<bool> first{true};
  GateRig rig([&](HandshakeGate::Options& options) {
    options.totalCap = 4096;
    options.perAddressCap = 4096;
    options.onLog = [&, released](const std::string&) {
      if (first.exchange(false)) {
        heldPromise.set_value();
        released.wait();
      }
    };
  });
  Peer holder = peerFrom("192.168.1.30:5000");
  auto refused = vela::E2EClientHandshake::start(std::nullopt);
  ASSERT_TRUE(refused);
  holder.client->control().send(refused->helloPacket());
  rig.gate->admit(holder.host);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // A flood meanwhile, each with a hello that passes the gate: the queue takes its cap, the rest close at once.
  std::vector<Peer> flood;
  for (size_t i = 0; i < HandshakeGate::takeBacklogCap + 40; ++i) {
    flood.push_back(peerFrom("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(4000 + i)));
    auto handshake = vela::E2EClientHandshake::start(publicKey());
    ASSERT_TRUE(handshake);
    flood.back().client->control().send(handshake->helloPacket());
    rig.gate->admit(flood.back().host);
  }
  size_t closedAtOnce = 0;
  for (const auto& peer : flood) closedAtOnce += peer.host->isClosed() ? 1 : 0;
  EXPECT_EQ(closedAtOnce, 40u) << "over the backlog, closed on the caller's thread";

  // Stopping while the worker is still held: what is queued closes unanswered once it is let go.
  std::thread stopping([&] { rig.gate->stop(); });
  while (!rig.gate->isStopping()) std::this_thread::yield();
  release.set_value();
  stopping.join();
  for (const auto& peer : flood) {
    EXPECT_TRUE(peer.host->isClosed());
    EXPECT_EQ(peer.client->control().incoming().size(), 0u) << "no key agreement once stopping";
  }
  EXPECT_EQ(rig.gate->waitingCount(), 0u);
}

// Holds the gate's worker in its next refusal line (as a starved worker is held) whenever armed.
struct WorkerHold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;

  void onLine(const std::string& line) {
    if (line.rfind(vela::EncryptedTransport::keyedLine, 0) == 0) return;
    std::unique_lock lock(mutex);
    if (!armed) return;
    armed = false;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !holding; });
  }
  void arm() {
    std::lock_guard lock(mutex);
    armed = true;
  }
  bool awaitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
  }
};

// A connection whose hello the gate refuses (no gate MAC): the worker writes a line about it.
Peer refusedPeer(const std::string& remote) {
  Peer peer = peerFrom(remote);
  auto refused = vela::E2EClientHandshake::start(std::nullopt);
  if (refused) peer.client->control().send(refused->helloPacket());
  return peer;
}

TEST(HandshakeGate, AWorkerBehindByMoreThanTheTargetQueuesOnlyItsFloorUntilItTakesConnectionsInTime) {
  WorkerHold hold;
  GateRig rig([&](HandshakeGate::Options& options) {
    options.totalCap = 4096;
    options.perAddressCap = 4096;
    options.keyedTotal = 4096;
    options.keyedPerBlock = 4096;
    options.keyedPerAddress = 4096;
    options.onLog = [&](const std::string& line) { hold.onLine(line); };
  });
  const auto floodPeer = [&](size_t i) {
    Peer peer = peerFrom("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(4000 + i));
    auto handshake = vela::E2EClientHandshake::start(publicKey());
    if (handshake) peer.client->control().send(handshake->helloPacket());
    rig.gate->admit(peer.host);
    return peer;
  };
  const auto closedAtOnce = [](const std::vector<Peer>& peers) {
    size_t closed = 0;
    for (const auto& peer : peers) closed += peer.host->isClosed() ? 1 : 0;
    return closed;
  };
  hold.arm();
  Peer holder = refusedPeer("192.168.1.30:5000");
  rig.gate->admit(holder.host);
  ASSERT_TRUE(hold.awaitHeld());

  // Behind, but by no measured time yet: the queue takes what comes, the worker held again after it.
  std::vector<Peer> queued;
  for (size_t i = 0; i < HandshakeGate::takeBacklogFloor + 8; ++i) queued.push_back(floodPeer(i));
  hold.arm();
  Peer second = refusedPeer("192.168.1.31:5000");
  rig.gate->admit(second.host);
  EXPECT_EQ(closedAtOnce(queued), 0u);
  // They waited longer than the target for the worker: once it took them, only the floor queues.
  rig.clock.advanceUs(HandshakeGate::takeDelayTargetUs + 50'000);
  hold.release();
  ASSERT_TRUE(hold.awaitHeld());
  std::vector<Peer> late;
  for (size_t i = 100; i < 100 + HandshakeGate::takeBacklogFloor + 8; ++i) late.push_back(floodPeer(i));
  EXPECT_EQ(closedAtOnce(late), 8u) << "over the floor while the worker is behind, closed on the caller's thread";

  // Taken in time again: the queue is open past its floor.
  hold.release();
  rig.gate->waitIdle();
  hold.arm();
  Peer third = refusedPeer("192.168.1.32:5000");
  rig.gate->admit(third.host);
  ASSERT_TRUE(hold.awaitHeld());
  std::vector<Peer> after;
  for (size_t i = 200; i < 200 + HandshakeGate::takeBacklogFloor + 8; ++i) after.push_back(floodPeer(i));
  EXPECT_EQ(closedAtOnce(after), 0u);
  hold.release();
  rig.gate->waitIdle();
  rig.gate->stop();
}

}  // namespace
}  // namespace tavlo
