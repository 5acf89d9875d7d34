#pragma once
// Which ports of each address opened a flow of each slot lately. A client opens fresh sockets for every
// connection, after the connection: its flows come from ports its address has not sent from lately. A
// neighbour behind the client's address (a carrier's NAT, a shared Wi-Fi) who sends bind datagrams blind
// can open flows only from the ports it holds, a few thousand at most behind a carrier's NAT and 65,536
// anywhere, and a flow of its that the host's rooms pushed out comes back at its next datagram from the
// same port. So a flow from a port its address opened one from lately is a returning one: it cannot be
// the fresh socket of a new connection, and (WaitingFlowRoom) it never pushes out a fresh flow nor
// contends with one; once its ports have sent, a neighbour's flows are all returning ones. The port a client's NAT gives its flow is one no live
// mapping to the same host port holds, and a neighbour that sends holds its mappings live. (Kept by
// slot: a NAT that keeps a source port where the whole address pair stays unique may give the client's
// audio flow the port of a neighbour's flow to the video port.)
//
// Memory: for each address and slot, the ports seen in two epochs of epochUs (the current and the one
// before), one bit a port: a port is remembered from epochUs to twice that after it was last seen.
// 48 KiB an address, at most addressCap addresses; over it, the address seen least lately is forgotten
// (a flooding neighbour is always among the latest: forgetting it takes more other addresses within the
// gap between two of its flows than there is room for).
//
// Not locked: the listener guards it.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vela {

class ReturningFlowSources {
 public:
  static constexpr uint64_t epochUs = 30'000'000;
  static constexpr size_t addressCap = 64;
  static constexpr size_t slots = 3;  // video, audio, unreliable input

  // Notes a new flow of `slot` (below `slots`) from `remote` ("a.b.c.d:port", "[v6]:port") at `nowUs`:
  // whether its port opened one of the slot within the memory. An endpoint with no port is never
  // returning.
  bool noteFlow(const std::string& remote, size_t slot, uint64_t nowUs);
  // The addresses remembered.
  size_t addresses() const { return byAddress_.size(); }

  // The port of an endpoint text, if it has one.
  static std::optional<uint16_t> portOf(const std::string& remote);

 private:
  struct Ports {
    std::array<std::bitset<65536>, slots> current, previous;
    uint64_t epochStartUs = 0;
    uint64_t lastSeenUs = 0;
  };
  // The ports of `ip`, made (or taken over from the address seen least lately) when new.
  Ports& portsOf(const std::string& ip, uint64_t nowUs);
  static void turnEpochs(Ports& ports, uint64_t nowUs);

  std::map<std::string, std::unique_ptr<Ports>> byAddress_;
};

}  // namespace vela
