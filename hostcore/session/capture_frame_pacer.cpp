#include "hostcore/session/capture_frame_pacer.hpp"

#include <algorithm>

namespace vela {
namespace {

uint64_t intervalUs(int64_t fps) { return 1'000'000 / static_cast<uint64_t>(std::max<int64_t>(fps, 1)); }

// A source counts as faster than the stream only beyond a tenth over its rate: a 60 Hz capture measured
// at 61 or 65 keeps every frame, as it did when the pacing assumed 60.
bool sourceFaster(int64_t fps, int64_t sourceFps) {
  const int64_t source = sourceFps > 0 ? sourceFps : CaptureFramePacer::kAssumedSourceFps;
  return source * 10 > std::max<int64_t>(fps, 1) * 11;
}

}  // namespace

bool CaptureFramePacer::due(uint64_t nowUs, int64_t fps, int64_t sourceFps) const {
  if (nextDueUs_ == 0 || !sourceFaster(fps, sourceFps)) return true;
  return nowUs + intervalUs(fps) / 4 >= nextDueUs_;
}

void CaptureFramePacer::kept(uint64_t nowUs, int64_t fps) {
  const uint64_t interval = intervalUs(fps);
  if (nextDueUs_ == 0 || nowUs >= nextDueUs_ + interval) {
    nextDueUs_ = nowUs + interval;
    return;
  }
  nextDueUs_ = std::max(nextDueUs_ + interval, nowUs + interval / 2);
}

}  // namespace vela
