#pragma once
// A flood of bind datagrams to the built host's three UDP ports: the bare 16-byte header a client sends
// first on each of its flows, which anyone can send from any address, since UDP needs no handshake. It
// comes from a number of sockets on each of a list of source addresses (IPv4 or IPv6, each an address of
// this machine or of the test's namespace), in turn, each socket to the video, audio and input ports in
// turn (or to the video port alone), at a given rate, until stopped or for `maxDuration` at most. The
// host's threads, memory and CPU time are sampled as it goes, and what its sockets receive from the
// host's flow ports is counted (the host may take them for the client's flows when they share its
// address).
//
// It may hold a TCP connection from each source address meanwhile, re-opened every so often, so that
// its bind datagrams come while a connection of their address waits: one that never speaks, or one
// whose first frame is refused (a copy of a hello the host answered, or a hello with a bad gate MAC),
// sent with its three bind datagrams as a client sends its hello.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket_address.hpp"
#include "platform/runtime/bytes.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/process_sampler.hpp"

namespace tavlo::endtoend {

// The TCP connection a flood holds from each of its addresses while it sends bind datagrams.
enum class HeldConnections {
  none,
  silent,       // says nothing; re-opened every 7 s
  copiedHello,  // a copy of a hello the host answered; re-opened every second
  badMacHello,  // a hello whose gate MAC does not check; re-opened every second
};

class BindFlood {
 public:
  struct Options {
    std::vector<std::string> sources;
    int socketsPerSource = 1;
    std::string target = "127.0.0.1";
    uint16_t basePort = 0;  // the host's control port: the flows' ports are the next three
    int datagramsPerSecond = 1'000;
    std::chrono::seconds maxDuration{60};
    pid_t host = 0;
    HeldConnections held = HeldConnections::none;
    Bytes firstPacket;  // what each held connection says first, when it says anything
    bool videoOnly = false;  // every datagram to the video port, none to the audio and input ports
    bool freshPorts = false;  // every datagram from a socket of its own, opened for it and closed after
  };
  explicit BindFlood(Options options);
  ~BindFlood();  // stop(), and every socket closed
  BindFlood(const BindFlood&) = delete;
  BindFlood& operator=(const BindFlood&) = delete;

  void stop();
  uint64_t sent() const { return sent_.load(); }
  // Connections opened from the sources so far.
  uint64_t connects() const { return connects_.load(); }
  // The datagrams per second achieved so far.
  double rate() const;
  // The host's highest thread count and resident set seen since the flood began.
  ProcessFigures peak() { return sampler_.peak(); }
  // The bytes the flood's sockets received from the host's video, audio and input ports so far (all of
  // it once stopped).
  std::array<uint64_t, 3> bytesReceived() const;

 private:
  void run();
  // Re-opens the held connection of each source whose time is up, and says its first packet once it is
  // connected.
  void holdConnections(const std::vector<SocketAddress>& from, const SocketAddress& target);
  // Three bind datagrams from `from`, one to each of the host's flow ports, each from a fresh port.
  void sendBinds(const SocketAddress& from);
  // `bind` to `to` from a fresh port of the address of socket `like`.
  void sendFresh(int like, const Bytes& bind, const SocketAddress& to);
  // Reads what waits on `fd`, counting it by the host's port it came from.
  void drain(int fd);

  struct Held {
    int fd = -1;
    std::chrono::steady_clock::time_point nextOpen;
    bool said = false;
  };
  const Options options_;
  std::vector<Held> held_;  // by source; the flood's thread only
  std::atomic<uint64_t> connects_{0};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::vector<int> sockets_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::array<std::atomic<uint64_t>, 3> received_{};
  std::atomic<int64_t> ranUs_{0};
  ProcessSampler sampler_{options_.host};
  std::thread thread_;
};

// One flood of bind datagrams against honest clients: who sends it, from how many ports each, how fast,
// how far away the honest client is, and whether a session from another address streams meanwhile.
struct BindFloodCase {
  const char* name;
  std::vector<std::string> sources;
  int socketsPerSource;
  int datagramsPerSecond;
  std::chrono::milliseconds roundTrip;
  bool sessionStreaming;
  HeldConnections held = HeldConnections::none;
};

// A case is named by its name in test output.
inline void PrintTo(const BindFloodCase& flood, std::ostream* out) { *out << flood.name; }

// Where a host under a flood is reached: the honest clients' address and, for a case with a session
// streaming, the other address that session's client comes from.
struct FloodTarget {
  std::string hostAddress;
  std::string streamingAddress;
  const XcbConnection* screen = nullptr;
};

// The honest clients a running host (its figures at start-up were `before`) keys and streams to without
// the flood and then under it, each of `honestClients` connecting to the target's host address; the
// figures (clients, the flood's rate, the host's threads, memory and CPU, the load average) are printed
// and recorded as test properties and checked against the bounds of a flood: at most one honest client
// lost, the flood at its rate, no thread per flow, little memory. The host must then end cleanly on
// SIGTERM.
void expectHonestClientsStreamingUnder(const BindFloodCase& flood, HostProcess& host, const KeyedHost& started,
                                       const FloodTarget& target, const ProcessFigures& before, int honestClients);

// Source addresses for a flood: `count` loopback addresses, each in a /24 of its own (127.2.0.1,
// 127.2.1.1, …), never in the honest client's 127.0.0.0/24.
std::vector<std::string> addressesInDistinctSlash24s(int count);

}  // namespace tavlo::endtoend
