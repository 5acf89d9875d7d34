#pragma once
// A flood of fresh handshakes made with the host's signing key, which every handshake reply carries: each
// connection is a direct-path peer (openDirectPeer) whose first frame is a new E2E hello; once the host
// answers, the peer agrees the session key and sends its ClientHello sealed under it, naming a device of
// its own that nobody admitted (or, as `first` says, a second path's MbbAttach naming a session id of its
// own; or, `silent`, nothing: a connection that holds a key and names no device). Connections go when the
// host closes them, and after `holdFor` at most.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_client_handshake.hpp"
#include "e2e/seal_nonces.hpp"
#include "platform/runtime/bytes.hpp"

namespace tavlo::endtoend {

class KeyedHelloFlood {
 public:
  // What each keyed connection says first, sealed.
  enum class First : uint8_t { clientHello, mbbAttach };
  struct Options {
    First first = First::clientHello;
    std::vector<std::string> sources;  // addresses of this machine or the test's namespace, taken in turn
    std::string target = "127.0.0.1";  // the host's address, of the sources' family
    uint16_t port = 0;                 // the host's block
    Bytes key;                         // the host's signing key
    int hellosPerSecond = 1'000;
    // Hellos opened together, at `burst` / hellosPerSecond apart: an attacker that comes in bursts.
    int burst = 1;
    // When set, the time between bursts instead (a pace hellosPerSecond cannot say, 0.9 s for one).
    std::chrono::milliseconds every{0};
    // When set, every ClientHello names this device (a row re-dialled) instead of a new one each time.
    std::string deviceId;
    std::chrono::seconds maxDuration{40};
    std::chrono::milliseconds holdFor{3'000};
    size_t maxHeld = 3'000;
    bool silent = false;  // keyed, then never a ClientHello
  };
  explicit KeyedHelloFlood(Options options);
  ~KeyedHelloFlood();  // stop(), and every connection closed
  KeyedHelloFlood(const KeyedHelloFlood&) = delete;
  KeyedHelloFlood& operator=(const KeyedHelloFlood&) = delete;

  void stop();
  uint64_t hellos() const { return hellos_.load(); }        // E2E hellos sent
  uint64_t keyed() const { return keyed_.load(); }          // answered (and, unless silent, the first packet sent sealed)
  uint64_t refused() const { return refused_.load(); }      // then closed by the host
  uint64_t unanswered() const { return unanswered_.load(); }  // closed by the host before any answer
  double rate() const;                                      // E2E hellos a second so far

 private:
  struct Held {
    int fd = -1;
    std::optional<vela::E2EClientHandshake> handshake;
    Bytes received;
    bool keyed = false;
    std::chrono::steady_clock::time_point openedAt;
  };
  void run();
  void open(const std::string& source);
  // Reads what `held` got; answers the host's E2EAck with the sealed ClientHello. False once the host closed it.
  bool serve(Held& held);

  const Options options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> hellos_{0};
  std::atomic<uint64_t> keyed_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unanswered_{0};
  std::atomic<int64_t> ranUs_{0};
  uint64_t devices_ = 0;
  vela::SealNonces nonces_;
  std::deque<Held> held_;  // the flood's thread only, until stopped
  std::thread thread_;
};

}  // namespace tavlo::endtoend
