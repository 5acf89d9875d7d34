#pragma once
// The connections that have reached the host but not yet agreed a session key. Anyone who completes a
// connection (one TCP connect and three datagrams, or a relay join) gets one, so a waiting connection
// costs no thread of its own: one worker answers the first E2E handshake of every connection, woken by
// its streams, and only a connection whose hello passed the gate key gets its encrypting wrapper and
// its session, with their threads. Before that nothing but a valid E2E hello could pass the wrapper
// anyway: the other packets are dropped as they come, so a waiting connection holds no growing queue.
//
// Waiting connections are capped in total and per remote address (a new one over a cap closes the
// oldest waiting one) and each is closed when it has not agreed a key within handshakeTimeoutUs.
// A hello is answered once: a copy of one answered before (the answered hellos, shared with the
// listener's first look) is refused before any key agreement, signature or thread.
//
// A keyed connection still costs no thread until its device is admitted: anyone who saw one handshake
// reply holds the key and can agree as many session keys as it likes. The worker opens the client's
// first sealed control packets itself. A ClientHello of a device the owner admits (admitsDevice), or a
// second path's MbbAttach naming the session that runs now (attachesSession), goes on to the wrapper as
// its first control item, with the wrapper's threads and the session; any other device or attach gets
// the sealed busy HostHello here, its address is told as a refused device's, and its connection closes
// refusalCloseDelayUs later from a capped list of closing connections, which one timer serves.
//
// The keyed connections waiting for their hello are capped in total, per /24 (an IPv6 /48) and per
// address, filed under both: a /24 over its cap loses the oldest entry of its fullest address, so a
// neighbour flooding from its own address pushes out only itself. An entry is kept until its hello is due
// (keyedSparedForUs, a round trip) and never pushed out before: a newcomer that would need it gone is
// closed instead, before its key agreement. The room for a new one is made before its key agreement and
// signature; each waits at most timeoutUs for its hello. Sources an admitted device was accepted from (its
// address, its block: KeyingBudget's standing) have a room of their own, which nobody else's flood can
// fill, sized for their allowance over the time their hello is due (keyedAdmittedSparedForUs): a stranger
// at the device's own address, keyed within that allowance, never pushes out the device's connection. A
// keyed connection that ends without naming a device (closed, timed out, pushed out, or saying something
// else first) is told to the budget as a refusal: fresh hellos that never name a device slow their address
// as refused devices do. An MbbAttach is checked only within its address's pace of wrong attaches
// (KeyingBudget::mayCheckAttach); over it, it is refused unchecked, as a wrong one is.
//
// The worker's queue is bounded too, by the time a connection waits in it: once the worker took the last
// one more than takeDelayTargetUs after it was handed over, a newcomer is closed at once on the caller's
// thread while takeBacklogFloor or more wait, and never more than takeBacklogCap wait. A worker that
// falls behind (a flood on a busy machine) would otherwise hold a queue of key agreements that grows as
// long as the flood lasts, answered for peers long gone, and stop() behind it; a count alone lets a
// starved worker keep the device's hello past the client's wait for its key, while a closed device dials
// again at once. stop() marks the gate stopped before it waits for the worker: what is still queued closes
// without its key work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "transport/log_rate_limiter.hpp"
#include "e2e/answered_hellos.hpp"
#include "e2e/e2e_identity.hpp"
#include "e2e/encrypted_transport.hpp"
#include "e2e/seal_nonces.hpp"
#include "host/controller/keying_budget.hpp"
#include "hostcore/session/session_callbacks.hpp"
#include "platform/runtime/capped_waiting_list.hpp"
#include "platform/runtime/scheduler.hpp"
#include "platform/runtime/serial_executor.hpp"
#include "platform/runtime/system_log.hpp"
#include "protocol/path_messages.hpp"
#include "protocol/transport_interfaces.hpp"

namespace tavlo {

class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  // As long as a session waits for its hello: a client sends its E2E hello right after connecting.
  static constexpr uint64_t handshakeTimeoutUs = 8'000'000;
  static constexpr const char* workerLabel = "vela.handshake";
  // Items of each stream one wake-up of a connection takes before the other connections' turn.
  static constexpr size_t drainBudget = 256;

  // Given the keyed wrapper of a connection whose handshake was answered and whose device is admitted
  // (or that attaches a second path); runs on the gate's worker.
  using Keyed = std::function<void(std::shared_ptr<vela::EncryptedTransport> wrapper)>;
  // Whether the device a ClientHello names is admitted; runs on the gate's worker, must not block.
  using AdmitsDevice = std::function<bool(const vela::DeviceAsking& asking)>;
  // Whether a second path's MbbAttach names a session that runs now and takes it (the owner writes the
  // line of a refusal); runs on the gate's worker, must not block.
  using AttachesSession = std::function<bool(const vela::MbbAttach& attach)>;

  // The keyed connections waiting for their hello: in total, per /24 (IPv6 /48) and per address; and
  // those of sources an admitted device was accepted from, in total (one address may take it all).
  static constexpr size_t keyedTotalCap = 64;
  static constexpr size_t keyedPerBlockCap = 16;
  static constexpr size_t keyedPerAddressCap = 4;
  static constexpr size_t keyedAdmittedTotalCap = 512;
  // A client's hello comes one round trip after the answer: no keyed entry younger is pushed out.
  static constexpr uint64_t keyedSparedForUs = 1'000'000;
  // In the admitted sources' room, whose allowance is much larger: the room holds it for this long.
  static constexpr uint64_t keyedAdmittedSparedForUs = 500'000;
  // A refused device's answer leaves before its connection goes: the pause lets it out.
  static constexpr uint64_t refusalCloseDelayUs = 300'000;
  // Refused connections in their pause; over it the oldest closes at once.
  static constexpr size_t closingCap = 512;
  // Sealed control packets a keyed connection may send before its hello; more and it is closed.
  static constexpr size_t earlyControlCap = 8;
  // Connections admitted and not yet taken by the worker: at most this many, and past the floor only while
  // the worker takes them within the target (a client waits 1.5 s for its key, and its hello takes the
  // queue twice: to be keyed, then to be read).
  static constexpr size_t takeBacklogCap = 128;
  static constexpr size_t takeBacklogFloor = 16;
  static constexpr uint64_t takeDelayTargetUs = 250'000;

  static constexpr uint64_t peerLineWindowUs = 10'000'000;
  static constexpr uint32_t peerLinesPerWindow = 12;

  struct Options {
    std::shared_ptr<const vela::E2EIdentity> identity;
    // The hellos answered so far; a memory of the gate's own when absent.
    std::shared_ptr<vela::AnsweredHellos> answered;
    // Asked before each relayed key agreement (the listener asks for direct ones) and before each attach
    // is checked, told of every refusal, wrong attach and admitted device; absent, nobody is slowed.
    std::shared_ptr<KeyingBudget> keyingBudget;
    Scheduler* scheduler = nullptr;  // required: times the waits and the log budget; must outlive the gate
    LogSink onLog;
    Keyed onKeyed;
    // Absent: every device is admitted.
    AdmitsDevice admitsDevice;
    // Absent: no second path goes on.
    AttachesSession attachesSession;
    std::string hostName = "Mac";  // named in the busy answer
    size_t totalCap = CappedWaitingList<int>::defaultTotalCap;
    size_t perAddressCap = CappedWaitingList<int>::defaultPerAddressCap;
    size_t keyedTotal = keyedTotalCap;
    size_t keyedPerBlock = keyedPerBlockCap;
    size_t keyedPerAddress = keyedPerAddressCap;
    size_t keyedAdmittedTotal = keyedAdmittedTotalCap;
    uint64_t keyedSparedFor = keyedSparedForUs;
    uint64_t keyedAdmittedSparedFor = keyedAdmittedSparedForUs;
    uint64_t timeoutUs = handshakeTimeoutUs;
  };

  // Throws std::invalid_argument without a scheduler: nothing would end a wait.
  static std::shared_ptr<HandshakeGate> create(Options options);
  // Closes every connection still waiting.
  ~HandshakeGate();
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // Takes `transport` to wait for its handshake; from any thread, returns at once. Over the worker's
  // backlog (see above), or once stopped, it is closed at once instead.
  void admit(std::shared_ptr<vela::SessionTransport> transport);
  // Closes every waiting connection and every later one; what is queued by then closes unanswered.
  void stop();

  // For diagnostics and tests: the connections waiting now (for a key or, keyed, for their hello), the
  // refused ones in their pause, and a wait until the worker has run everything queued before the call.
  size_t waitingCount();
  size_t keyedWaitingCount();
  size_t closingCount();
  void waitIdle();
  // Whether stop() was called (from any thread, without waiting for the worker).
  bool isStopping() const { return stopping_.load(); }

 private:
  struct Waiting;
  struct Private {};

 public:
  HandshakeGate(Private, Options options);

 private:
  void take(const std::shared_ptr<vela::SessionTransport>& transport);  // worker
  void watch(const std::shared_ptr<Waiting>& waiting);                   // worker
  void drain(const std::shared_ptr<Waiting>& waiting);                   // worker
  // Drain of a keyed connection: its sealed control packets until its hello; true when it left the gate.
  bool drainKeyed(const std::shared_ptr<Waiting>& waiting, vela::PacketStream& control, bool& more);
  // Answers the hello `packet` after making room among the keyed connections; true when keyed.
  bool key(const std::shared_ptr<Waiting>& waiting, ByteView packet);
  // Files `waiting`, whose hello passed the gate, among the keyed connections; false when the room
  // refused it (it is closed).
  bool makeKeyedRoom(const std::shared_ptr<Waiting>& waiting);
  // Closes `waiting`; a keyed one that named no device counts as a refusal of its address.
  void closeUnnamed(const std::shared_ptr<Waiting>& waiting);
  void handOn(const std::shared_ptr<Waiting>& waiting);
  void refuseDevice(const std::shared_ptr<Waiting>& waiting);
  void closeDueRefusals();                                               // worker
  void armCloser();                                                      // worker
  // Any thread: queues one drain of `waiting` on the worker.
  static void queueDrain(SerialExecutor& worker, std::weak_ptr<HandshakeGate> gate, std::weak_ptr<Waiting> waiting);
  void expire(const std::shared_ptr<Waiting>& waiting);                  // worker
  // (Re)starts the wait that expire() ends.
  void armTimeout(const std::shared_ptr<Waiting>& waiting);              // worker
  // Stops waiting for `waiting`: no more timer or wake-ups, and the gate lets go of it.
  void release(const std::shared_ptr<Waiting>& waiting);  // worker
  void closeAll();                                        // worker, or the destructor once it has stopped
  void log(const std::string& line) const;
  // Worker only: whether a line any peer can provoke may be written now, and how it ends (peerLines_).
  std::optional<std::string> admitPeerLine();

  const Options options_;
  // Shared with the stream observers, which only ever post to it.
  const std::shared_ptr<SerialExecutor> worker_;
  // Any thread: set by stop() before it waits for the worker; the connections admitted and not yet taken;
  // those closed over takeBacklogCap since the last line about them.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> queuedTakes_{0};
  std::atomic<uint64_t> lastTakeDelayUs_{0};  // how long the last connection taken waited for the worker
  std::atomic<uint64_t> closedOverBacklog_{0};

  // The worker's own fields.
  bool stopped_ = false;
  CappedWaitingList<Waiting> list_;
  // Lines any peer can provoke (displaced, timed out, refused) share one budget: a flood of half-open
  // connections writes a few lines and a count, not one line each.
  vela::LogRateLimiter peerLines_{peerLineWindowUs, peerLinesPerWindow};
  // The line of each connection keyed: anyone who saw one handshake reply holds the key and can make
  // many, so they have a budget of their own.
  vela::LogRateLimiter keyedLines_{peerLineWindowUs, peerLinesPerWindow};
  std::set<std::shared_ptr<Waiting>> held_;
  CappedWaitingList<Waiting> keyed_;
  CappedWaitingList<Waiting> admittedKeyed_;  // of sources an admitted device was accepted from
  // The refused connections in their pause, oldest first, and the one timer that closes them.
  struct Closing {
    std::shared_ptr<vela::SessionTransport> transport;
    uint64_t closeAtUs = 0;
  };
  std::deque<Closing> closing_;
  ScopedTimer closer_;
  // The busy answers are sealed under each connection's own key: one counter keeps every nonce unique.
  vela::SealNonces refusalNonces_;
};

}  // namespace tavlo
