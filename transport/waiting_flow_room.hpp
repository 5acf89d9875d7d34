#pragma once
// The UDP flows that reached the host's listener before a connection of their address took them. UDP
// needs no handshake, so anyone can open a flow from any address, and what waits is bounded; but the
// flows an honest client opens right after its connection must not be the ones that go.
//
// So the flows wait in two rooms. A flow that comes while a connection of its address is waiting (its
// client's connection comes before its flows) belongs to that connection, the newest of its address,
// and waits in a room of claimable flows under it: it counts against that connection, never against
// its address block, so however many connections a flood holds and however many bind datagrams it
// sends with them, it fills only its own connections' entries. The connection keeps of each slot its
// newest few flows (a neighbour behind the client's address who opens flows from ever new ports pushes
// out its own, and a client's flow, among the last before its connection proves itself, is among the
// newest), and its flows go as soon as it is refused or closed (dropOwnedBy). The room is capped by
// connections, one entry per slot of each (claimableCapFor), which the listener's room of connections
// bounds: only a connection holding more than one flow of a slot can fill it, so a full room pushes out
// the oldest flow of the fullest slot of a connection, never a connection's only flow of a slot; with
// none such it refuses the newcomer.
//
// A flow that comes with no connection of its address waiting (a moved client's, or anyone's from
// anywhere) waits in the other room, for its late check, filed under its address blocks and its slot
// (CappedWaitingList): an address holds a few flows of one slot, its newest, and a full room pushes out
// the oldest flow of the fullest block, a tie sparing the arriving flow's own. Flows from addresses with
// no connection of theirs never push a claimable flow out, however many they are.
//
// A flow from a port its address opened one from lately (a returning one: ReturningFlowSources) is
// hardly ever a client's fresh socket. In either room it never pushes out a fresh flow of its address
// and slot: in the unclaimed room, over the cap it goes itself, or an older returning one does; in the
// claimable room, fresh and returning flows of a connection's slot are capped apart, each kind losing
// its own oldest (a client's port may yet be one its address sent from lately: a neighbour that opens
// a fresh socket for every datagram on the client's own machine soon has used them all). A connection
// takes the newest of each kind, the fresh ones to contend first (RebindableUDPFlow). So a neighbour
// behind the client's address who sends bind datagrams blind from its ports, at whatever rate, neither
// pushes the client's fresh flows out nor gets a sample before them once its ports have sent once.
//
// Not locked: the listener guards it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/capped_waiting_list.hpp"
#include "platform/runtime/scheduler.hpp"
#include "transport/direct_session_transport.hpp"
#include "transport/shared_flow.hpp"
#include "transport/udp_flow.hpp"

namespace vela {

// A flow waiting for a connection of its address, or for its late check.
struct WaitingFlow {
  std::shared_ptr<UDPFlow> flow;
  Slot slot = Slot::video;
  std::string remote;               // the printed source endpoint
  std::string ip;                   // its host part: connections take flows by it
  std::vector<std::string> blocks;  // its address blocks, widest first (peerAddressBlocks)
  uint64_t arrival = 0;             // order of arrival among connections and flows
  uint64_t sinceUs = 0;
  bool claimable = false;           // a connection of its address was waiting when it came
  bool returning = false;           // its port opened a flow here lately (ReturningFlowSources)
  uint64_t owner = 0;               // claimable: the arrival of that connection, the newest of its address
  std::optional<tavlo::Scheduler::JobId> lateCheck;  // the listener's
  // Once a keyed connection took it: the keyed connections of its address share it until one's session
  // proves its key on it (the listener's).
  std::shared_ptr<SharedFlow> shared;
};

class WaitingFlowRoom {
 public:
  // Flows of one address and slot in the room of those no connection waits for: a moved client opens
  // one, a few more let a neighbour behind its address open flows at the same moment without pushing
  // the client's out.
  static constexpr size_t perSlotCap = 4;
  // Flows of one address and slot in the room of claimable ones, and what a connection takes of a slot
  // once it proves itself. More: the client's flow must still be among its address's newest when its
  // hello is read, and a busy client or host can put that a hundred milliseconds after its bind
  // datagram (a thread held up on a loaded machine: the host drains a UDP port before it reads the
  // hello that came meanwhile), while a neighbour flooding from its address opens a flow of the slot
  // every few milliseconds. (Until one of them proves the session key, they share a thin sample of the
  // sends, sixteen at a time: RebindableUDPFlow.)
  static constexpr size_t claimablePerSlotCap = 64;

  // The claimable room for connections that may wait at once: one entry per slot of each.
  static constexpr size_t claimableCapFor(size_t connections) { return 3 * connections; }

  WaitingFlowRoom(size_t unclaimedCap, size_t claimableCap);
  // Sizes the claimable room anew (the listener knows its room of connections only once it starts).
  void setClaimableCap(size_t claimableCap) { claimableCap_ = std::max<size_t>(claimableCap, 1); }

  // Files `waiting` in its room (by its `claimable`, under its `owner`); returns the flows it pushed
  // out, oldest first, for the caller to close: `waiting` itself when a full room refuses it.
  std::vector<std::shared_ptr<WaitingFlow>> add(const std::shared_ptr<WaitingFlow>& waiting);
  bool contains(const std::shared_ptr<WaitingFlow>& waiting) const;
  void remove(const std::shared_ptr<WaitingFlow>& waiting);
  // Takes out the claimable flows of the connection that arrived as `owner` (it was refused or
  // closed), for the caller to close.
  std::vector<std::shared_ptr<WaitingFlow>> dropOwnedBy(uint64_t owner);

  // Takes out the flows of `ip` that came after `arrival`: of each slot the newest `perSlot` of each
  // kind (keepPreferred) in `bySlot`; the others in `surplus`.
  struct Taken {
    std::array<std::vector<std::shared_ptr<WaitingFlow>>, 3> bySlot;
    std::vector<std::shared_ptr<WaitingFlow>> surplus;
  };
  Taken takeAfter(const std::string& ip, uint64_t arrival, size_t perSlot);
  // The same flows as takeAfter, left in the room for other connections of `ip` to share.
  Taken shareAfter(const std::string& ip, uint64_t arrival, size_t perSlot) const;
  // What a connection keeps of the flows of one slot it may be sending from: the newest `perSlot` of the
  // returning ones and of the fresh ones, the returning ones first, each kind oldest first (so the fresh
  // ones are the newest contenders); the rest are moved to `surplus`.
  static void keepPreferred(std::vector<std::shared_ptr<WaitingFlow>>& flows, size_t perSlot,
                            std::vector<std::shared_ptr<WaitingFlow>>& surplus);
  // Takes out the flows of `ip` that came before `arrival`, oldest first.
  std::vector<std::shared_ptr<WaitingFlow>> takeBefore(const std::string& ip, uint64_t arrival);

  size_t size() const { return waitingCount_; }
  size_t claimableCount() const { return claimableCount_; }
  // Every waiting flow, by address, each address's oldest first.
  std::vector<std::shared_ptr<WaitingFlow>> all() const;

 private:
  using SlotFlows = std::array<std::vector<std::shared_ptr<WaitingFlow>>, 3>;  // by Slot, each oldest first
  // Files a claimable flow under its owner; returns what it pushed out (`waiting` itself when refused).
  std::vector<std::shared_ptr<WaitingFlow>> addClaimable(const std::shared_ptr<WaitingFlow>& waiting);
  // The flows of the unclaimed room of the address and slot of `waiting`, oldest first.
  std::vector<std::shared_ptr<WaitingFlow>> unclaimedOfSlot(const WaitingFlow& waiting) const;
  // Drops `waiting` from the index and from its room.
  void erase(const std::shared_ptr<WaitingFlow>& waiting);

  std::map<std::string, std::vector<std::shared_ptr<WaitingFlow>>> byIp_;  // each oldest first
  size_t waitingCount_ = 0;
  tavlo::CappedWaitingList<WaitingFlow> unclaimed_;
  std::map<uint64_t, SlotFlows> byOwner_;
  size_t claimableCount_ = 0;
  size_t claimableCap_;
};

}  // namespace vela
