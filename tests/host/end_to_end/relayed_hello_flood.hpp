#pragma once
// A stranger who holds the host's key reaching it through its relay service, from the address the admitted
// device's relayed sessions come from (one public address for both, as behind one router): each
// connection asks the relay for a session, agrees a key with the host over it and names a device nobody
// admitted (or attaches to a session that does not run, or says nothing), at a steady rate, a few connections under way at once. The relay names the same client
// address for the stranger as for the device, so the host tells them apart only by the device each names.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/bytes.hpp"
#include "transport/relay.hpp"

namespace tavlo::endtoend {

class RelayedHelloFlood {
 public:
  struct Options {
    vela::RelayService service;  // the relay as the stranger dials it (its source is this address)
    std::string hostId;          // the host's ID, which the relay knows it by
    Bytes key;                   // the host's signing key
    int hellosPerSecond = 20;
    int underWay = 8;  // connections dialled at once; a slow relay or host lowers the rate, never raises it
    std::chrono::seconds maxDuration{60};
    // What each keyed connection says first: its hello, or a second path's MbbAttach naming a session
    // id of its own.
    bool attaches = false;
    // Keyed, then never a ClientHello: each connection is held this long (unless the host closes it first),
    // well past the relay's cap of unpaired requests from one address (64) at a hundred a second; once the
    // host joined them, they count against the host's caps, not that one.
    bool silent = false;
    std::chrono::milliseconds holdFor{2'000};
  };
  explicit RelayedHelloFlood(Options options);
  ~RelayedHelloFlood();  // stop()
  RelayedHelloFlood(const RelayedHelloFlood&) = delete;
  RelayedHelloFlood& operator=(const RelayedHelloFlood&) = delete;

  // Waits for the connections under way (each within the relay's wait for its host).
  void stop();
  uint64_t hellos() const { return hellos_.load(); }          // relayed sessions the relay joined
  uint64_t keyed() const { return keyed_.load(); }            // a key agreed and the stranger's hello sent
  uint64_t refused() const { return refused_.load(); }        // answered busy
  uint64_t unanswered() const { return unanswered_.load(); }  // closed before any key
  double rate() const;                                        // relayed sessions a second so far

 private:
  // A silent connection held, with the timers of its relayed flows.
  struct Held;
  void run();
  // One stranger's connection, from its relay session to the host's answer (or, silent, to its key).
  void once(uint64_t device);
  // Closes the silent connections held past holdFor (all of them with `all`).
  void release(bool all);

  const Options options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> slots_{0};  // the dials taken so far, each at its own time of the rate
  std::atomic<uint64_t> hellos_{0};
  std::atomic<uint64_t> keyed_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unanswered_{0};
  std::atomic<int64_t> ranUs_{0};
  std::vector<std::thread> workers_;
  std::mutex heldMutex_;  // held_
  std::deque<std::unique_ptr<Held>> held_;
};

}  // namespace tavlo::endtoend
