#pragma once
// Whether a second path's MbbAttach may go past the handshake gate: only to the session that runs now,
// by the id its client learned from its own sealed host hello, and only while make-before-break is on.
// Anyone who saw one handshake reply holds the key and can send an attach on a fresh keyed connection;
// refused at the gate it costs no thread and no session, and its block is paced as a refused device's.
//
// The gate's worker asks and must never wait for the main executor, so the main executor tells this
// object what runs. One mutex, held for the fields only; the running session's id is read after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/controller/controlled_session.hpp"

namespace tavlo {

class SecondPathCheck {
 public:
  enum class Verdict : uint8_t { attach, switchedOff, noSession, foreignSession };

  // The main executor's: make-before-break switched on or off, and the session running now (none: null).
  void setEnabled(bool on);
  void setRunning(const std::shared_ptr<ControlledSession>& session);
  // Any thread, never blocking on the main executor.
  Verdict check(uint32_t sessionId) const;
  // The controller's line for a refusal (never for `attach`).
  static std::string refusalLine(Verdict verdict, uint32_t sessionId);

 private:
  mutable std::mutex mutex_;
  bool enabled_ = true;
  std::weak_ptr<ControlledSession> running_;
};

}  // namespace tavlo
