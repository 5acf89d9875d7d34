#include "platform/capture/frame_demand.hpp"

#include <algorithm>
#include <cmath>

namespace tavlo {

void KeptFramePace::report(uint64_t nowUs, bool kept) {
  if (anchorUs_ == 0) {
    anchorUs_ = nowUs;
    droppedSinceKept_ = !kept;
    if (!kept) intervalUs_ = kMinIntervalUs;
    return;
  }
  const uint64_t gap = nowUs - std::min(nowUs, anchorUs_);
  if (kept) {
    if (!droppedSinceKept_) {
      // Each kept frame in a row probes further: a consumer that takes every frame again is found soon.
      keptInARow_ = std::min(keptInARow_ + 1, kMaxProbeSteps);
      const auto shorter = static_cast<uint64_t>(double(intervalUs_) * std::pow(kProbeFactor, keptInARow_));
      intervalUs_ = shorter < kMinIntervalUs ? 0 : shorter;
    } else {
      keptInARow_ = 0;
    }
    anchorUs_ = nowUs;
    droppedSinceKept_ = false;
    return;
  }
  droppedSinceKept_ = true;
  const auto longer = static_cast<uint64_t>(double(std::max(intervalUs_, gap)) * kBackOffFactor);
  intervalUs_ = std::clamp<uint64_t>(longer, kMinIntervalUs, kMaxIntervalUs);
  // A consumer that took nothing for the longest interval is offered a frame that often from now on.
  if (longer >= kMaxIntervalUs) anchorUs_ = nowUs;
}

}  // namespace tavlo
