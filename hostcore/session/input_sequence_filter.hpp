#pragma once
// Which of the client's unreliable input datagrams (pointer moves, pencil samples, relative moves) the
// session applies, by the sequence number of their packet header: never one older than the newest it
// applied.
//
// Why: the flow's replay window holds the nonces of its last 32,768 datagrams, so a copy of an older one,
// sent by someone who captured it, opens as new. Applied, an old relative move moves the pointer again
// and old pencil samples draw again, and while a button or the pen is held an old position drags. The
// header's sequence number is covered by the seal, and a client numbers the datagrams of its flow in
// order, so a copy is older than what the client has sent since.
//
// What a client may do with its numbers, and how each is met:
// - wrap around: numbers compare as serial numbers (RFC 1982): of two, the one less than 2^31 ahead
//   is the newer, so 0 follows 4,294,967,295;
// - send the same number every time (a client that does not number): an equal number is applied;
// - start over on a new session: the filter is the session's own;
// - start over when it rebinds its flow (a new socket) or its NAT moves it: the host moves a flow to a
//   new source at once only for a datagram numbered after every one delivered (which goes on the
//   count), else only after nothing came on it for RebindableUDPFlow::primarySilenceUs, while a client
//   that stays keeps its flow busy with a keepalive a second. So after such a silence the first
//   datagram starts the count afresh, whatever its number.
// A datagram that arrives after a later one (reordered on the way) is dropped too: the next one
// supersedes it, as for a lost one. Pure logic; the session guards it with its mutex.
#include <cstdint>

#include "transport/rebindable_udp_flow.hpp"

namespace vela {

class InputSequenceFilter {
 public:
  // The silence after which the host moves a flow: longer than the client's one-second keepalive.
  static constexpr uint64_t restartSilenceUs = RebindableUDPFlow::primarySilenceUs;

  // Anything the flow delivered at `nowUs` that carries no input (a keepalive, an undecodable packet).
  void heard(uint64_t nowUs) { lastHeardUs_ = nowUs; }
  // Whether the input datagram numbered `seq`, delivered at `nowUs`, is applied.
  bool admit(uint32_t seq, uint64_t nowUs);

 private:
  bool counting_ = false;  // a datagram was applied since the count (re)started
  uint32_t newest_ = 0;    // the newest number applied
  uint64_t lastHeardUs_ = 0;  // 0: nothing yet
};

}  // namespace vela
