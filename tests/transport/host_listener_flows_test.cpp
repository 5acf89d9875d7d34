// Whose flows a proved connection gets. Bind datagrams prove nothing and anyone can send them from any
// address: sent from many /24s they never push out a client's flows, sent from ports of the client's
// own address they never take its place (sent again and again from the same ports, they come back as
// returning flows, which neither push out, contend with nor stand in for the client's), a client that
// tries again after a lost bind datagram gets its new flows, and strangers keyed on the client's own
// address only share its flows until the client's session key claims them. Scripted with plain sockets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/fake_flow.hpp"
#include "tests/transport/proved_listener_kit.hpp"

namespace vela {
namespace {

using namespace testkit::proved;
using testkit::acceptsSealed;
using testkit::sealed;
using namespace std::chrono_literals;

// Bind datagrams to the three ports from `sources` fresh sockets on `address(i)`, once the listener
// has taken every flow they open.
std::vector<std::unique_ptr<RawUdp>> bindFrom(LoopbackHost& host, int sources,
                                              const std::function<std::string(int)>& address) {
  std::vector<std::unique_ptr<RawUdp>> sockets;
  const int64_t before = host.listener().snapshot().flowsTaken;
  for (int i = 0; i < sources; ++i) {
    sockets.push_back(std::make_unique<RawUdp>(address(i)));
    for (size_t slot = 0; slot < allSlots.size(); ++slot)
      sockets.back()->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + slot), flowBindDatagram(slotChannels[slot]));
  }
  // The bound only guards against a hang: under a sanitizer beside CI's other runs, 600 flows behind
  // 200 held connections took the listener more than 5 s.
  EXPECT_TRUE(waitUntil(
      host.listener(), [&] { return host.listener().snapshot().flowsTaken >= before + 3 * int64_t(sources); }, 30s));
  return sockets;
}

// Sources each in a /24 of its own, never the client's 127.0.0.0/24; `round` keeps them apart.
std::function<std::string(int)> distinctSlash24s(int round) {
  return [round](int i) { return "127." + std::to_string(2 + round) + "." + std::to_string(i) + ".1"; };
}

TEST_F(ProvedListener, BindDatagramsFromManyBlocksNeverPushOutAClientsFlows) {
  auto flood = bindFrom(host, 200, distinctSlash24s(0));
  EXPECT_EQ(host.listener().snapshot().waitingFlows, HostListener::maxWaitingFlows) << "the room is full";
  Client client(host, "127.0.0.1");
  client.connect();
  auto more = bindFrom(host, 100, distinctSlash24s(1));
  for (Slot slot : allSlots) {
    client.bind(std::array{slot});
    auto between = bindFrom(host, 50, distinctSlash24s(2 + int(slot)));
    for (auto& socket : between) more.push_back(std::move(socket));
  }
  EXPECT_EQ(host.listener().snapshot().claimableFlows, 3u);
  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  expectFlowsOf(client, *transport);
  EXPECT_EQ(host.listener().snapshot().waitingFlows, HostListener::maxWaitingFlows) << "and bounded";
}

// A flood holds a silent connection from each of 200 /24s and sends bind datagrams with it: each flow
// counts against its own connection, so the client's flows, amid the flood's before and after them,
// stay its own; and a connection that is refused takes its flows along at once.
// A room for every connection the flood holds, whatever the test process's descriptor limit.
struct ProvedListenerWithRoom : ProvedListener {
  ProvedListenerWithRoom() { room = 512; }
};

TEST_F(ProvedListenerWithRoom, ConnectionsHeldWithBindDatagramsFromManyBlocksNeverPushOutAClientsFlows) {
  std::vector<std::unique_ptr<RawTcp>> held;
  for (int i = 0; i < 200; ++i) {
    auto connection = silentConnections(host, "127.2." + std::to_string(i) + ".1", 1);
    held.push_back(std::move(connection.front()));
  }
  // The flood's sockets close once sent: their flows live on in the listener, and the test's descriptors
  // go to the connections it holds.
  EXPECT_EQ(host.listener().snapshot().unprovedConnections, 200u);
  bindFrom(host, 200, distinctSlash24s(0));
  EXPECT_EQ(host.listener().snapshot().claimableFlows, 600u) << "each connection's flows wait under it";
  Client client(host, "127.0.0.1");
  client.connect();
  for (Slot slot : allSlots) {
    client.bind(std::array{slot});
    bindFrom(host, 50, distinctSlash24s(0));
  }
  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  expectFlowsOf(client, *transport);

  const size_t waiting = host.listener().snapshot().claimableFlows;
  // Counted before it connects: the listener may take it before the next line runs.
  const int64_t before = host.listener().snapshot().connectionsTaken;
  auto refused = std::make_unique<RawTcp>("127.2.7.1", "127.0.0.1", host.basePort());
  // The bounds only guard against a hang: under ThreadSanitizer beside CI's other runs, 201 connections
  // and 800 flows take the listener seconds to go through.
  ASSERT_TRUE(waitUntil(
      host.listener(), [&] { return host.listener().snapshot().connectionsTaken > before; }, 30s));
  bindFrom(host, 1, [](int) { return std::string("127.2.7.1"); });
  EXPECT_EQ(host.listener().snapshot().claimableFlows, waiting + 3);
  refused->writeFrame(badProof);
  EXPECT_TRUE(waitUntil(
      host.listener(), [&] { return host.listener().snapshot().claimableFlows == waiting; }, 30s))
      << "a refused connection's flows go with it";
}

// A neighbour behind the client's address (or anyone forging it) sends bind datagrams from ever new
// ports, before the client's connection, between it and the client's flows, and between those and its
// hello. The connection takes, of each slot, the newest 64 that came after it, the client's the oldest
// of them here (it was held up between its bind datagrams and its hello); they share a sample of the
// sends sixteen at a time, the newest first, and the session keeps the one whose datagram opens under
// its key, and the others go.
TEST_F(ProvedListener, ANeighbourOnTheClientsAddressNeverTakesItsFlows) {
  auto ownAddress = [](int) { return std::string("127.0.0.1"); };
  auto before = bindFrom(host, 64, ownAddress);
  Client client(host, "127.0.0.1");
  client.connect();
  auto meanwhile = bindFrom(host, 32, ownAddress);
  client.bindAll();
  auto justAfter = bindFrom(host, int(WaitingFlowRoom::claimablePerSlotCap) - 1, ownAddress);
  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->videoBox()->contenderCount(), WaitingFlowRoom::claimablePerSlotCap);
  // The last tier gets the first datagram in its turn, the fourth sample, 300 ms on.
  for (size_t i = 0; i < allSlots.size(); ++i) {
    DatagramFlow& flow = i == 0 ? transport->video() : i == 1 ? transport->audio() : transport->inputUnreliable();
    for (uint8_t sample = 0; sample < 4; ++sample) {
      flow.send(Bytes{uint8_t(i), sample});
      if (sample < 3) {
        EXPECT_EQ(client.udp[i]->receive(20ms), std::nullopt) << "a newer tier's sample";
      }
      clock.advanceUs(RebindableUDPFlow::contenderSampleGapUs);
    }
    EXPECT_EQ(client.udp[i]->receive(), (Bytes{uint8_t(i), 0})) << slotName(allSlots[i]);
  }

  for (const auto& box : {transport->videoBox(), transport->audioBox(), transport->inputBox()})
    box->setAdoptionVerifier(acceptsSealed);
  for (size_t i = 0; i < allSlots.size(); ++i)
    client.udp[i]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + i), sealed(uint8_t(i)));
  for (const auto& box : {transport->videoBox(), transport->audioBox(), transport->inputBox()})
    EXPECT_TRUE(waitUntil(host.listener(), [&] { return box->contenderCount() == 0; }));
  EXPECT_EQ(testkit::receiveWithin(transport->audio().incoming()), sealed(1));
  for (auto& neighbour : justAfter)  // what came while they contended
    while (neighbour->receive(50ms)) {
    }
  expectFlowsOf(client, *transport);
  for (auto& neighbour : justAfter) EXPECT_EQ(neighbour->receive(50ms), std::nullopt) << "only the client's is kept";
}

// Sends a bind datagram from each of `ports` to the three flow ports, and returns once the listener
// has taken what they opened (most of them open no flow: their port's flow is still waiting).
void bindRoundRobin(LoopbackHost& host, const std::vector<std::unique_ptr<RawUdp>>& ports) {
  for (size_t slot = 0; slot < allSlots.size(); ++slot)
    for (const auto& port : ports)
      port->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + slot), flowBindDatagram(slotChannels[slot]));
  for (int64_t taken = -1; taken != host.listener().snapshot().flowsTaken;) {
    taken = host.listener().snapshot().flowsTaken;
    std::this_thread::sleep_for(30ms);
    host.listener().waitIdle();
  }
}

// A blind neighbour behind the client's address sends bind datagrams round-robin from 256 ports, before
// the client's connection, between it and the client's flows, and after them: more of each slot than a
// connection takes. Once a port has sent, its flows come back as returning ones (the rooms pushed the
// one it opened before out), which push out no fresh flow and contend only after the fresh ones: the
// client's flow of each slot is in the first tier alone, gets the first datagram, proves its flow with
// it, and the neighbour's ports receive nothing of the session.
TEST_F(ProvedListener, ANeighbourSendingRoundRobinFromItsPortsNeitherPushesOutNorContendsWithTheClientsFlows) {
  std::vector<std::unique_ptr<RawUdp>> ports;
  for (int i = 0; i < 256; ++i) ports.push_back(std::make_unique<RawUdp>("127.0.0.1"));
  bindRoundRobin(host, ports);
  bindRoundRobin(host, ports);
  Client client(host, "127.0.0.1");
  client.connect();
  bindRoundRobin(host, ports);
  client.bindAll();
  bindRoundRobin(host, ports);
  bindRoundRobin(host, ports);
  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  const std::array boxes{transport->videoBox(), transport->audioBox(), transport->inputBox()};
  for (const auto& box : boxes)
    EXPECT_EQ(box->contenderCount(), 1 + WaitingFlowRoom::claimablePerSlotCap) << box->label();
  expectFlowsOf(client, *transport);  // the first datagram of each slot: the client's tier's alone

  for (const auto& box : boxes) box->setAdoptionVerifier(acceptsSealed);
  for (size_t i = 0; i < allSlots.size(); ++i)
    client.udp[i]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + i), sealed(uint8_t(i)));
  for (const auto& box : boxes) EXPECT_TRUE(waitUntil(host.listener(), [&] { return box->contenderCount() == 0; }));
  clock.advanceUs(RebindableUDPFlow::contenderSampleGapUs);
  expectFlowsOf(client, *transport);
  for (auto& port : ports) EXPECT_EQ(port->receive(0ms), std::nullopt);
}

// The client's audio bind datagram comes after its hello was read, while the neighbour keeps sending
// from its ports: a returning flow never joins a proved connection that lacks the slot (it would be the
// slot's only flow, and get all of it); the client's own does, when it comes.
TEST_F(ProvedListener, AReturningFlowNeverJoinsAProvedConnectionThatLacksItsSlot) {
  std::vector<std::unique_ptr<RawUdp>> ports;
  for (int i = 0; i < 16; ++i) ports.push_back(std::make_unique<RawUdp>("127.0.0.1"));
  bindRoundRobin(host, ports);
  Client client(host, "127.0.0.1");
  client.connect();
  client.bind(std::array{Slot::video, Slot::inputUnreliable});
  client.tcp->writeFrame(proof);
  ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().unprovedConnections == 0; }));
  bindRoundRobin(host, ports);
  advanceMs(HostListener::lateChildDelayUs / 1000);
  EXPECT_EQ(host.nextSession(0ms), nullptr) << "no neighbour's flow made up its audio";
  client.bind(std::array{Slot::audio});
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  expectFlowsOf(client, *transport);
  for (auto& port : ports) EXPECT_EQ(port->receive(0ms), std::nullopt);
}

// Until one of them proves the key the contenders share only a thin sample of what the session sends:
// a keyframe's burst reaches the neighbour's ports a datagram each, not a copy each, and the client
// gets its first chunk, whose NACK proves the flow; from then on everything goes to the client alone.
TEST_F(ProvedListener, TheContendersGetOnlyASampleOfTheSendsUntilTheClientProvesItsFlow) {
  Client client(host, "127.0.0.1");
  client.connect();
  client.bindAll();
  auto neighbours = bindFrom(host, 8, [](int) { return std::string("127.0.0.1"); });
  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  ASSERT_EQ(transport->videoBox()->contenderCount(), 9u);
  constexpr int burst = 64;
  for (int i = 0; i < burst; ++i) transport->video().send(Bytes{uint8_t(i), 1});
  EXPECT_EQ(client.udp[0]->receive(), (Bytes{0, 1})) << "the first of the burst";
  EXPECT_EQ(client.udp[0]->receive(50ms), std::nullopt);
  for (auto& neighbour : neighbours) {
    EXPECT_EQ(neighbour->receive(), (Bytes{0, 1}));
    EXPECT_EQ(neighbour->receive(50ms), std::nullopt) << "one datagram of the burst per port";
  }

  transport->videoBox()->setAdoptionVerifier(acceptsSealed);
  client.udp[0]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1), sealed(0));  // its NACK
  ASSERT_TRUE(waitUntil(host.listener(), [&] { return transport->videoBox()->contenderCount() == 0; }));
  for (int i = 0; i < burst; ++i) transport->video().send(Bytes{uint8_t(i), 2});
  for (int i = 0; i < burst; ++i) EXPECT_EQ(client.udp[0]->receive(), (Bytes{uint8_t(i), 2}));
  for (auto& neighbour : neighbours) EXPECT_EQ(neighbour->receive(50ms), std::nullopt);
}

// The client's audio bind datagram was lost: its connection proved itself and waits for the audio flow.
// It tries again: the new connection gets its new flows, which the first attempt shares (it came before
// them) until the new session's key opens a datagram of them; from then on they are the new one's alone.
TEST_F(ProvedListener, ARetryAfterALostBindDatagramGetsItsNewFlowsWhichTheFirstAttemptOnlySharesUntilTheKeyClaimsThem) {
  Client first(host, "127.0.0.1");
  first.connect();
  first.bind(std::array{Slot::video, Slot::inputUnreliable});
  first.tcp->writeFrame(proof);
  ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().unprovedConnections == 0; }));
  EXPECT_EQ(host.nextSession(0ms), nullptr);

  Client retry(host, "127.0.0.1");
  retry.connect();
  retry.bindAll();
  auto firstAttempt = host.nextSession();
  ASSERT_TRUE(firstAttempt) << "the first attempt shares the new flows";
  EXPECT_EQ(firstAttempt->remoteDescription(), first.tcp->description());
  retry.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->remoteDescription(), retry.tcp->description());
  EXPECT_FALSE(first.tcp->closedByPeer(50ms)) << "the gate retires nobody";

  // The new session's key opens the datagrams of its flows (each the primary from the start): heard, they
  // are claimed, and what the first attempt sends no longer reaches them.
  const std::array boxes{transport->videoBox(), transport->audioBox(), transport->inputBox()};
  for (const auto& box : boxes) box->setAdoptionVerifier(acceptsSealed);
  clock.advanceUs(RebindableUDPFlow::hearingCheckUs);
  for (size_t i = 0; i < allSlots.size(); ++i)
    retry.udp[i]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + i), sealed(uint8_t(i)));
  std::optional<Bytes> heard;  // after its bind datagram: a primary delivers everything
  do heard = testkit::receiveWithin(transport->audio().incoming());
  while (heard && *heard != sealed(1));
  EXPECT_EQ(heard, sealed(1));
  host.listener().waitIdle();
  for (size_t i = 0; i < allSlots.size(); ++i) {
    DatagramFlow& flow = i == 0 ? firstAttempt->video() : i == 1 ? firstAttempt->audio() : firstAttempt->inputUnreliable();
    flow.send(Bytes{9, uint8_t(i)});
    EXPECT_EQ(retry.udp[i]->receive(50ms), std::nullopt) << slotName(allSlots[i]);
  }
  expectFlowsOf(retry, *transport);
  EXPECT_EQ(host.listener().snapshot().waitingFlows, 0u);
}

// A bind datagram overtaken by its connection's hello comes once the connection proved itself: it joins
// it at once, whatever newer connections of its address (a neighbour's, or silent ones) have yet to say.
TEST_F(ProvedListener, AFlowThatComesAfterItsConnectionsProofJoinsItAtOnceWhateverNewerConnectionsWait) {
  Client client(host, "127.0.0.1");
  client.connect();
  client.bind(std::array{Slot::video, Slot::inputUnreliable});
  client.tcp->writeFrame(proof);
  ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().unprovedConnections == 0; }));
  auto silent = silentConnections(host, "127.0.0.1", 3);
  client.bind(std::array{Slot::audio});
  auto transport = host.nextSession();
  ASSERT_TRUE(transport);
  expectFlowsOf(client, *transport);
}

// A stranger who holds the host's key dials from the client's own address twice, keyed between the
// client's connection and its flows, and again after them, before the client's hello: the gate tells
// none of them apart, so neither retires the client's connection nor takes its flows. The connections
// that came before a flow share it; the session whose key opens a datagram of it claims it, and the
// strangers' sessions send nothing to the client after.
TEST_F(ProvedListener, StrangersKeyedOnTheClientsOwnAddressShareItsFlowsUntilTheClientsKeyClaimsThem) {
  Client client(host, "127.0.0.1");
  client.connect();  // its hello comes after its flows
  Client before(host, "127.0.0.1");
  before.connect();
  before.tcp->writeFrame(proof);
  ASSERT_TRUE(waitUntil(host.listener(), [&] { return host.listener().snapshot().unprovedConnections == 1; }));
  client.bindAll();
  auto strangers = host.nextSession();
  ASSERT_TRUE(strangers) << "the stranger keyed first shares the client's flows";
  EXPECT_EQ(strangers->remoteDescription(), before.tcp->description());
  Client after(host, "127.0.0.1");
  after.connect();
  after.tcp->writeFrame(proof);
  after.bindAll();
  auto latersTransport = host.nextSession();
  ASSERT_TRUE(latersTransport);
  EXPECT_EQ(latersTransport->remoteDescription(), after.tcp->description());

  client.tcp->writeFrame(proof);
  auto transport = host.nextSession();
  ASSERT_TRUE(transport) << "nobody retired the client's connection";
  EXPECT_EQ(transport->remoteDescription(), client.tcp->description());
  const std::array boxes{transport->videoBox(), transport->audioBox(), transport->inputBox()};
  for (const auto& box : boxes) EXPECT_EQ(box->contenderCount(), 2u) << "its own flows and the later stranger's";
  for (const auto& box : boxes) box->setAdoptionVerifier(acceptsSealed);
  for (const auto& other : {strangers, latersTransport})
    for (const auto& box : {other->videoBox(), other->audioBox(), other->inputBox()})
      box->setAdoptionVerifier([](ByteView) { return false; });  // their own keys open nothing of the client's
  for (size_t i = 0; i < allSlots.size(); ++i)
    client.udp[i]->sendTo("127.0.0.1", uint16_t(host.basePort() + 1 + i), sealed(uint8_t(i)));
  for (const auto& box : boxes) EXPECT_TRUE(waitUntil(host.listener(), [&] { return box->contenderCount() == 0; }));
  EXPECT_EQ(testkit::receiveWithin(transport->audio().incoming()), sealed(1));
  for (size_t i = 0; i < allSlots.size(); ++i) {
    DatagramFlow& flow = i == 0 ? strangers->video() : i == 1 ? strangers->audio() : strangers->inputUnreliable();
    flow.send(Bytes{9, uint8_t(i)});
    EXPECT_EQ(client.udp[i]->receive(50ms), std::nullopt) << "claimed: " << slotName(allSlots[i]);
  }
  expectFlowsOf(client, *transport);
  expectFlowsOf(after, *latersTransport);
}

}  // namespace
}  // namespace vela
