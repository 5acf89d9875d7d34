#pragma once
// Honest clients of a running host, one after the other, each doing what a client does: it connects
// (waiting a round trip between its connection and its flows, as on a real network), agrees a key, says
// its hello, keeps its flows alive, and reports each frame it receives. Counted are the clients that
// agreed a key and those that then received a frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/bytes.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"

namespace tavlo::endtoend {

struct StreamingClients {
  std::string hostAddress = "127.0.0.1";
  uint16_t base = 0;
  Bytes key;
  std::chrono::milliseconds roundTrip{0};
  int count = 10;
  // Painted while a client waits for its frames: capture sends only frames whose content changed.
  const XcbConnection* screen = nullptr;
  // Each client stays streaming until the next one has taken the session over, so every client but the
  // first connects while a session streams.
  bool overlap = false;
  // Set: the admitted device's tries reach the host over what this dials (a relayed session, say) instead
  // of dialling it directly; it throws when it cannot.
  std::function<std::shared_ptr<vela::SessionTransport>()> dial;
};

struct StreamingTally {
  int keyed = 0;
  int streaming = 0;
  std::string lastFailure;
};

StreamingTally runStreamingClients(const StreamingClients& plan);

// The admitted device dialling `tries` times, one after the other, as the plan's clients connect: each
// agrees a key (over the plan's `dial` when it has one; dialling again at once while the host closes its
// key hello unanswered or the relay closes its request), says its hello `helloAfter` later (a round trip,
// as on a real network) and counts when the host accepts it within `within` of its dial; then it says
// goodbye.
struct DeviceTries {
  int tries = 0;
  int accepted = 0;
  double slowestSeconds = 0;  // from the dial to the acceptance, of those accepted
  std::string lastFailure;
  // Of the tries, those accepted within a longer bound, the device dialling again after each failure as a
  // client does (counted by callers that dial so).
  int acceptedDiallingAgain = 0;
};
DeviceTries admittedDeviceTries(const StreamingClients& plan, std::chrono::milliseconds helloAfter, int tries,
                                std::chrono::milliseconds within);

// One client of the plan, from `address` instead of the plan's: connected, keyed and streaming (its first
// frame received, its keepalive running), or null with the reason in `failure`.
std::unique_ptr<hosttest::HostTestClient> streamingClient(const StreamingClients& plan, const std::string& address,
                                                          std::string* failure);

}  // namespace tavlo::endtoend
