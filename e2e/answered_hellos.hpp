#pragma once
// The E2E hellos this host has answered, so that a copy of one is never answered again.
//
// A hello carries no time and the host cannot ask the client anything before it answers: the gate MAC
// covers only the client's ephemeral key and nonce, so a hello seen once on the wire passes the gate
// from any address for as long as the host keeps its signing key. A copy cannot agree a key (its
// sender lacks the client's ephemeral secret), but each answer costs an X25519 agreement, a signature,
// an encrypting wrapper and a session with its threads. So nothing but a count bounds how long a copy
// stays worth refusing, and the memory is bounded by count, the oldest forgotten first.
//
// What the count holds against: only a hello that passes the gate and was never answered enters, and
// a replayed copy adds nothing (it is refused). But the gate's key is the host's public signing key,
// which every handshake reply carries in the clear: whoever saw one reply (on the same network, on
// the path, or running the relay) can make fresh hellos and push entries out, 65,536 hellos later.
// The memory only keeps a copy from costing the host a key agreement, a signature and a connection;
// it lets no one in: a keyed connection is admitted only for a device the user admitted, whose
// identifier travels sealed in its hello. Without such pushing, an entry is forgotten after `capacity`
// later handshakes: at the default, more than a month of one connection a minute around the clock. A
// copy is answered again only after that, once. The host keeps the memory in a file of its private
// data folder (keepIn), so a restart forgets nothing: each hello is written before it is answered.
//
// A hello is known by the first 12 bytes of its gate MAC: HMAC-SHA256 under the host's key over
// exactly the ephemeral key and nonce, so equal pairs give equal MACs and different ones collide with
// negligible chance. 20 to 28 bytes per hello held (at most about 1.5 MiB). Thread-safe.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>

#include "e2e/e2e_messages.hpp"
#include "e2e/replay_window.hpp"
#include "platform/runtime/system_log.hpp"

namespace vela {

class AnsweredHellos {
 public:
  static constexpr size_t defaultCapacity = size_t{1} << 16;

  explicit AnsweredHellos(size_t capacity = defaultCapacity);

  // Whether `hello` (one whose gate MAC checked) was answered already; changes nothing, so a first
  // look before the handshake does not spend the hello. False without a gate MAC.
  bool wasAnswered(const E2EHello& hello) const;
  // Records `hello` as answered: true the first time, false for a copy of one answered before. A hello
  // without a gate MAC is not remembered (true): a host that answers those answers anyone anyway.
  bool remember(const E2EHello& hello);
  size_t size() const { return hellos_.size(); }

  // Keeps the memory in `file` as well: reads what it holds now (a file that cannot be read whole gives
  // what it held intact, and a line to `onLog`) and writes it again whole and atomically (0600); then
  // each hello remember() records is appended (12 bytes) before it returns. A flood of fresh hellos
  // (anyone who saw a handshake reply can make them) so costs a small write each, never a rewrite of
  // the whole memory: only once the file holds twice the capacity is it written anew with what the
  // memory holds. A file that cannot be written costs a line, never the answer.
  ~AnsweredHellos();
  AnsweredHellos(const AnsweredHellos&) = delete;
  AnsweredHellos& operator=(const AnsweredHellos&) = delete;
  void keepIn(std::filesystem::path file, tavlo::LogSink onLog);
  static constexpr const char* fileName = "answered-hellos";
  // The file in the host's private data folder; none without one.
  static std::optional<std::filesystem::path> defaultPath();

 private:
  void save(const E2EEnvelope::Nonce& key);
  // Writes the memory's hellos as the whole file and opens it for appending; the error, if any.
  // fileMutex_ held.
  std::optional<std::string> rewrite();

  ReplayWindow hellos_;
  std::mutex fileMutex_;  // the fields below, and each write to the file
  std::optional<std::filesystem::path> file_;
  tavlo::LogSink onLog_;
  int appendFd_ = -1;          // the file, open for appending; -1 when it could not be opened
  size_t entriesInFile_ = 0;   // hellos the file holds, copies of forgotten ones included
  bool writeFailed_ = false;   // a failure is logged once, until a write succeeds again
};

}  // namespace vela
