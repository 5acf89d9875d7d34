#include "hostcore/session/input_sequence_filter.hpp"

namespace vela {

bool InputSequenceFilter::admit(uint32_t seq, uint64_t nowUs) {
  const bool afterSilence = lastHeardUs_ != 0 && nowUs - lastHeardUs_ >= restartSilenceUs;
  lastHeardUs_ = nowUs;
  // Serial-number order: the difference, read as signed, is negative when seq is behind.
  const bool behind = counting_ && static_cast<int32_t>(seq - newest_) < 0;
  if (behind && !afterSilence) return false;
  counting_ = true;
  newest_ = seq;
  return true;
}

}  // namespace vela
