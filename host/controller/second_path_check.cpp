#include "host/controller/second_path_check.hpp"

namespace tavlo {

void SecondPathCheck::setEnabled(bool on) {
  std::lock_guard guard(mutex_);
  enabled_ = on;
}

void SecondPathCheck::setRunning(const std::shared_ptr<ControlledSession>& session) {
  std::lock_guard guard(mutex_);
  running_ = session;
}

SecondPathCheck::Verdict SecondPathCheck::check(uint32_t sessionId) const {
  std::shared_ptr<ControlledSession> running;
  {
    std::lock_guard guard(mutex_);
    if (!enabled_) return Verdict::switchedOff;
    running = running_.lock();
  }
  if (!running) return Verdict::noSession;
  // A session has no id until its display is up (0): no path can name it before its client learned it.
  const uint32_t runningId = running->sessionId();
  if (runningId == 0) return Verdict::noSession;
  return sessionId == runningId ? Verdict::attach : Verdict::foreignSession;
}

std::string SecondPathCheck::refusalLine(Verdict verdict, uint32_t sessionId) {
  switch (verdict) {
    case Verdict::switchedOff:
      return "🔀 MBB_ATTACH odrzucony — MbB wyłączone";
    case Verdict::foreignSession:
      return "🔀 MBB_ATTACH do obcej sesji (sessionId " + std::to_string(sessionId) + ") — odrzucam";
    case Verdict::noSession:
    case Verdict::attach:
      break;
  }
  return "🔀 MBB_ATTACH bez aktywnej sesji prymarnej — odrzucam";
}

}  // namespace tavlo
