// Which waiting flows go when the rooms are full: flows from addresses with no connection of theirs
// waiting never push out one that came while its connection waited, flows that came while a connection
// waited count against that connection and never push out another connection's only flow of a slot, an
// address keeps its newest few flows of a slot, and a connection takes the flows of its address that
// came after it. A returning flow (its port opened one lately) never pushes out a fresh one, and a
// connection takes it only when no fresh one of its slot came.
#include "transport/waiting_flow_room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/peer_address_key.hpp"

namespace vela {
namespace {

constexpr std::array<Slot, 3> allSlots{Slot::video, Slot::audio, Slot::inputUnreliable};

struct Room {
  Room(size_t unclaimed = 12, size_t claimable = 12) : room(unclaimed, claimable) {}
  // A flow from `remote` of `slot`, the next to arrive.
  std::shared_ptr<WaitingFlow> add(const std::string& remote, Slot slot, bool claimable, bool returning = false) {
    auto waiting = std::make_shared<WaitingFlow>();
    waiting->returning = returning;
    waiting->remote = remote;
    waiting->ip = ipPart(remote);
    waiting->blocks = peerAddressBlocks(remote);
    waiting->slot = slot;
    waiting->arrival = ++arrivals;
    waiting->claimable = claimable;
    // A claimable flow waits under its address's connection: here one a address.
    if (claimable) waiting->owner = owners.try_emplace(waiting->ip, owners.size() + 1).first->second;
    for (const auto& old : room.add(waiting)) displaced.push_back(old->remote);
    return waiting;
  }
  WaitingFlowRoom room;
  uint64_t arrivals = 0;
  std::map<std::string, uint64_t> owners;
  std::vector<std::string> displaced;
};

TEST(WaitingFlowRoom, FlowsOfAddressesWithNoConnectionWaitingNeverPushOutAClientsFlows) {
  Room r;
  std::vector<std::shared_ptr<WaitingFlow>> client;
  for (int i = 0; i < 200; ++i) {  // bind datagrams from 200 /24s, each to the three ports
    for (Slot slot : allSlots) r.add("10." + std::to_string(i) + ".0.1:4000", slot, false);
    if (i == 100) {  // meanwhile the client connected, and its three flows came
      for (size_t s = 0; s < allSlots.size(); ++s)
        client.push_back(r.add("127.0.0.1:" + std::to_string(5000 + s), allSlots[s], true));
    }
  }
  for (const auto& flow : client) EXPECT_TRUE(r.room.contains(flow)) << flow->remote;
  EXPECT_EQ(r.room.size(), 12u + 3u);
  EXPECT_EQ(r.displaced.size(), 600u - 12u);
}

TEST(WaitingFlowRoom, AClientsFlowsAmongAFloodOfClaimableOnesOfOtherBlocksDoNotPushOutEachOther) {
  // Room for the flows of five connections; four from four /24s wait with their three flows each.
  Room r(12, WaitingFlowRoom::claimableCapFor(5));
  for (int i = 0; i < 4; ++i)
    for (Slot slot : allSlots) r.add("10." + std::to_string(i) + ".0.1:4000", slot, true);
  std::vector<std::shared_ptr<WaitingFlow>> client;
  for (size_t s = 0; s < allSlots.size(); ++s)
    client.push_back(r.add("127.0.0.1:" + std::to_string(5000 + s), allSlots[s], true));
  for (const auto& flow : client) EXPECT_TRUE(r.room.contains(flow)) << flow->remote;
  EXPECT_TRUE(r.displaced.empty());
}

// Connections held by a flood, each sending bind datagrams from ever new ports: the flows count against
// their connections. A full room pushes out the oldest flow of the fullest slot of a connection, never a
// connection's only flow of a slot (the client's), and refuses a newcomer when every slot holds one.
TEST(WaitingFlowRoom, FlowsCountAgainstTheirConnectionAndNeverPushOutAnotherConnectionsOnlyFlowOfASlot) {
  constexpr int floodConnections = 200;
  Room r(12, WaitingFlowRoom::claimableCapFor(floodConnections + 1));
  std::vector<std::shared_ptr<WaitingFlow>> client;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < floodConnections; ++i)
      for (Slot slot : allSlots)
        r.add("10." + std::to_string(i) + ".0.1:" + std::to_string(4000 + round), slot, true);
    if (round == 2) {  // the client's connection came, and its three flows
      for (size_t s = 0; s < allSlots.size(); ++s)
        client.push_back(r.add("127.0.0.1:" + std::to_string(5000 + s), allSlots[s], true));
    }
  }
  for (const auto& flow : client) EXPECT_TRUE(r.room.contains(flow)) << flow->remote;
  EXPECT_EQ(r.room.claimableCount(), WaitingFlowRoom::claimableCapFor(floodConnections + 1));
  EXPECT_EQ(std::count_if(r.displaced.begin(), r.displaced.end(),
                          [](const std::string& remote) { return remote.starts_with("127.0.0.1:"); }),
            0);

  // A room of lone flows takes no more: the newcomer is refused, nobody's flow is pushed out.
  Room lone(12, WaitingFlowRoom::claimableCapFor(2));
  std::vector<std::shared_ptr<WaitingFlow>> first;
  for (int i = 0; i < 2; ++i)
    for (Slot slot : allSlots) first.push_back(lone.add("10." + std::to_string(i) + ".0.1:4000", slot, true));
  auto newcomer = lone.add("10.9.0.1:4000", Slot::video, true);
  EXPECT_FALSE(lone.room.contains(newcomer));
  EXPECT_EQ(lone.displaced, std::vector<std::string>{"10.9.0.1:4000"});
  for (const auto& flow : first) EXPECT_TRUE(lone.room.contains(flow)) << flow->remote;

  // A connection refused or closed takes its flows along, and only its own.
  const auto dropped = lone.room.dropOwnedBy(first.front()->owner);
  EXPECT_EQ(dropped, (std::vector<std::shared_ptr<WaitingFlow>>{first[0], first[1], first[2]}));
  EXPECT_EQ(lone.room.claimableCount(), 3u);
  for (size_t i = 3; i < first.size(); ++i) EXPECT_TRUE(lone.room.contains(first[i]));
}

// A neighbour behind the client's address opens flows from ever new ports: of each slot the address
// keeps its newest few, so the client's, which came just before its connection proved itself, stays.
// Where a connection of the address waits, the few are more: the client's flow must outlast a flood
// from its address until its hello is read.
TEST(WaitingFlowRoom, AnAddressKeepsItsNewestFlowsOfASlot) {
  for (const bool claimable : {true, false}) {
    SCOPED_TRACE(claimable ? "claimable" : "unclaimed");
    const int kept = int(claimable ? WaitingFlowRoom::claimablePerSlotCap : WaitingFlowRoom::perSlotCap);
    Room r(64, 256);  // room enough: only the address's own cap pushes out
    for (int port = 0; port < 20; ++port) r.add("127.0.0.1:" + std::to_string(6000 + port), Slot::video, claimable);
    auto own = r.add("127.0.0.1:5000", Slot::video, claimable);
    auto audio = r.add("127.0.0.1:5001", Slot::audio, claimable);
    for (int port = 20; port < 20 + kept - 1; ++port)
      r.add("127.0.0.1:" + std::to_string(6000 + port), Slot::video, claimable);
    EXPECT_TRUE(r.room.contains(own));
    EXPECT_TRUE(r.room.contains(audio)) << "another slot is not pushed out";
    EXPECT_EQ(r.displaced.size(), 20u);
    EXPECT_EQ(r.displaced.front(), "127.0.0.1:6000") << "oldest first";
    r.add("127.0.0.1:6100", Slot::video, claimable);
    EXPECT_FALSE(r.room.contains(own)) << "one more, and it is the oldest of the address's " << kept;
  }
}

TEST(WaitingFlowRoom, AConnectionTakesTheNewestFlowsOfItsAddressThatCameAfterIt) {
  Room r;
  auto before = r.add("127.0.0.1:4000", Slot::video, false);
  auto other = r.add("127.0.0.2:4000", Slot::video, true);
  const uint64_t connection = ++r.arrivals;
  std::vector<std::shared_ptr<WaitingFlow>> video;
  for (int port = 0; port < 3; ++port) video.push_back(r.add("127.0.0.1:" + std::to_string(5000 + port), Slot::video, true));
  auto audio = r.add("127.0.0.1:5100", Slot::audio, true);

  WaitingFlowRoom::Taken taken = r.room.takeAfter("127.0.0.1", connection, 2);
  EXPECT_EQ(taken.bySlot[0], (std::vector<std::shared_ptr<WaitingFlow>>{video[1], video[2]})) << "the newest, oldest first";
  EXPECT_EQ(taken.bySlot[1], (std::vector<std::shared_ptr<WaitingFlow>>{audio}));
  EXPECT_TRUE(taken.bySlot[2].empty());
  EXPECT_EQ(taken.surplus, (std::vector<std::shared_ptr<WaitingFlow>>{video[0]}));
  EXPECT_TRUE(r.room.contains(before)) << "what came before it is not taken";
  EXPECT_TRUE(r.room.contains(other)) << "nor another address's";
  EXPECT_EQ(r.room.size(), 2u);

  EXPECT_EQ(r.room.takeBefore("127.0.0.1", connection), (std::vector<std::shared_ptr<WaitingFlow>>{before}));
  EXPECT_EQ(r.room.size(), 1u);
  r.room.remove(other);
  EXPECT_EQ(r.room.size(), 0u);
  EXPECT_TRUE(r.room.all().empty());
}

// A neighbour behind the client's address sends bind datagrams round-robin from a few hundred ports:
// once each has sent, its flows return from ports its address opened flows from, and however many come,
// in either room, they push out no fresh flow: only older returning ones, or themselves.
TEST(WaitingFlowRoom, ReturningFlowsNeverPushOutAFreshFlowOfTheirAddress) {
  for (const bool claimable : {true, false}) {
    SCOPED_TRACE(claimable ? "claimable" : "unclaimed");
    // The fresh one and the returning ones that stay: in the claimable room, the kinds are capped apart.
    const size_t kept = claimable ? 1 + WaitingFlowRoom::claimablePerSlotCap : WaitingFlowRoom::perSlotCap;
    Room r(64, 256);
    auto own = r.add("127.0.0.1:5000", Slot::video, claimable);
    std::vector<std::shared_ptr<WaitingFlow>> returning;
    for (int i = 0; i < 1'000; ++i)
      returning.push_back(r.add("127.0.0.1:" + std::to_string(6000 + i % 256), Slot::video, claimable, true));
    EXPECT_TRUE(r.room.contains(own));
    EXPECT_EQ(r.room.size(), kept);
    EXPECT_EQ(r.displaced.size(), 1'000u - (kept - 1));
    if (claimable) {
      EXPECT_TRUE(r.room.contains(returning.back())) << "a returning one pushes out an older returning one";
    } else {
      EXPECT_TRUE(r.room.contains(returning[kept - 2])) << "the address's share stays; the newcomer goes";
    }
    // A fresh newcomer over the cap pushes out a returning one, if any, never the fresh one.
    auto fresh = r.add("127.0.0.1:5001", Slot::video, claimable);
    EXPECT_TRUE(r.room.contains(fresh));
    EXPECT_TRUE(r.room.contains(own));
  }
}

// Of a connection's slot, fresh and returning flows are capped apart: each kind loses its own oldest,
// so neither a neighbour's returning flows push out the client's fresh one, nor a neighbour's fresh
// sockets a client's flow whose port its address sent from lately. A full room pushes out a returning
// flow of its fullest slot before a fresh one.
TEST(WaitingFlowRoom, FreshAndReturningFlowsOfAConnectionsSlotAreCappedApart) {
  Room r(12, WaitingFlowRoom::claimableCapFor(1) + 2);
  std::vector<std::shared_ptr<WaitingFlow>> fresh;
  for (int port = 0; port < 4; ++port)
    fresh.push_back(r.add("127.0.0.1:" + std::to_string(5000 + port), Slot::video, true));
  auto old = r.add("127.0.0.1:6000", Slot::video, true, true);
  auto audio = r.add("127.0.0.1:5100", Slot::audio, true);
  EXPECT_EQ(r.displaced, std::vector<std::string>{"127.0.0.1:6000"}) << "the room's cap: the returning one went";
  for (const auto& flow : fresh) EXPECT_TRUE(r.room.contains(flow));
  EXPECT_TRUE(r.room.contains(audio));

  for (const bool clientReturns : {false, true}) {
    SCOPED_TRACE(clientReturns ? "the client's port returns" : "the client's port is fresh");
    Room slot(12, 1'000);
    auto own = slot.add("127.0.0.1:5000", Slot::video, true, clientReturns);
    for (size_t i = 0; i < 2 * WaitingFlowRoom::claimablePerSlotCap - 1; ++i)
      slot.add("127.0.0.1:" + std::to_string(6000 + i), Slot::video, true, !clientReturns);
    EXPECT_TRUE(slot.room.contains(own)) << "the other kind pushed out only its own";
    EXPECT_EQ(slot.room.size(), 1 + WaitingFlowRoom::claimablePerSlotCap);
    for (size_t i = 0; i < WaitingFlowRoom::claimablePerSlotCap - 1; ++i)
      slot.add("127.0.0.1:" + std::to_string(7000 + i), Slot::video, true, clientReturns);
    EXPECT_TRUE(slot.room.contains(own));
    slot.add("127.0.0.1:7999", Slot::video, true, clientReturns);
    EXPECT_FALSE(slot.room.contains(own)) << "its own kind's newest " << WaitingFlowRoom::claimablePerSlotCap;
  }
}

// The connection takes the newest of each kind of a slot, the returning ones first and the fresh ones
// last (they contend first); the older ones go.
TEST(WaitingFlowRoom, AConnectionTakesTheNewestOfEachKindTheFreshOnesLast) {
  Room r;
  const uint64_t connection = ++r.arrivals;
  auto first = r.add("127.0.0.1:6000", Slot::video, true, true);
  auto own = r.add("127.0.0.1:5000", Slot::video, true);
  auto last = r.add("127.0.0.1:6001", Slot::video, true, true);
  std::vector<std::shared_ptr<WaitingFlow>> audio;
  for (int port = 0; port < 3; ++port)
    audio.push_back(r.add("127.0.0.1:" + std::to_string(6100 + port), Slot::audio, true, true));
  WaitingFlowRoom::Taken taken = r.room.takeAfter("127.0.0.1", connection, 2);
  EXPECT_EQ(taken.bySlot[0], (std::vector<std::shared_ptr<WaitingFlow>>{first, last, own}));
  EXPECT_EQ(taken.bySlot[1], (std::vector<std::shared_ptr<WaitingFlow>>{audio[1], audio[2]}));
  EXPECT_EQ(taken.surplus, (std::vector<std::shared_ptr<WaitingFlow>>{audio[0]}));
  EXPECT_EQ(r.room.size(), 0u);
}

}  // namespace
}  // namespace vela
