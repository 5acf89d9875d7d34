#pragma once
// The UDP flows that reached the host's listener before a connection of their address took them. UDP
// needs no handshake, so anyone can open a flow from any address, and what waits is bounded; but the
// flows an honest client opens right after its connection must not be the ones that go.
//
// So the flows wait in two rooms. A flow that comes while a connection of its address is waiting (its
// client's connection comes before its flows) is claimable and waits in a room of its own; one that
// comes with no connection of its address waiting (a moved client's, or anyone's from anywhere) waits
// in the other, for its late check. Flows from addresses with no connection of theirs never push a
// claimable flow out, however many they are.
//
// In each room a flow is filed under its address blocks and its slot (CappedWaitingList): an address
// holds a few flows of one slot, its newest (a neighbour behind the client's address who opens flows
// from ever new ports pushes out its own, and a client's flow, among the last before its connection
// proves itself, is among the newest), and a full room pushes out the oldest flow of the fullest
// block, a tie sparing the arriving flow's own.
//
// Not locked: the listener guards it.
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
  std::optional<tavlo::Scheduler::JobId> lateCheck;  // the listener's
};

class WaitingFlowRoom {
 public:
  // Flows of one address and slot in the room of those no connection waits for: a moved client opens
  // one, a few more let a neighbour behind its address open flows at the same moment without pushing
  // the client's out.
  static constexpr size_t perSlotCap = 4;
  // Flows of one address and slot in the room of claimable ones, and what a connection takes of a slot
  // once it proves itself. More: the client's flow must still be among its address's newest when its
  // hello is read, and a busy client or host can put that tens of milliseconds after its bind datagram,
  // while a neighbour flooding from its address opens a flow of the slot every few milliseconds. (Until
  // one of them proves the session key, each gets what the session sends.)
  static constexpr size_t claimablePerSlotCap = 16;

  WaitingFlowRoom(size_t unclaimedCap, size_t claimableCap);

  // Files `waiting` in its room (by its `claimable`); returns the flows it pushed out, oldest first,
  // for the caller to close.
  std::vector<std::shared_ptr<WaitingFlow>> add(const std::shared_ptr<WaitingFlow>& waiting);
  bool contains(const std::shared_ptr<WaitingFlow>& waiting) const;
  void remove(const std::shared_ptr<WaitingFlow>& waiting);

  // Takes out the flows of `ip` that came after `arrival`: of each slot the newest `perSlot` (oldest
  // first) in `bySlot`, the older ones of those in `surplus`.
  struct Taken {
    std::array<std::vector<std::shared_ptr<WaitingFlow>>, 3> bySlot;
    std::vector<std::shared_ptr<WaitingFlow>> surplus;
  };
  Taken takeAfter(const std::string& ip, uint64_t arrival, size_t perSlot);
  // Takes out the flows of `ip` that came before `arrival`, oldest first.
  std::vector<std::shared_ptr<WaitingFlow>> takeBefore(const std::string& ip, uint64_t arrival);

  size_t size() const { return waitingCount_; }
  // Every waiting flow, by address, each address's oldest first.
  std::vector<std::shared_ptr<WaitingFlow>> all() const;

 private:
  tavlo::CappedWaitingList<WaitingFlow>& roomOf(const WaitingFlow& waiting);
  // Drops `waiting` from the index and from its room.
  void erase(const std::shared_ptr<WaitingFlow>& waiting);

  std::map<std::string, std::vector<std::shared_ptr<WaitingFlow>>> byIp_;  // each oldest first
  size_t waitingCount_ = 0;
  tavlo::CappedWaitingList<WaitingFlow> unclaimed_;
  tavlo::CappedWaitingList<WaitingFlow> claimable_;
};

}  // namespace vela
