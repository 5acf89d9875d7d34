#pragma once
// Which frames the consumer of a capture stream keeps, so that a stream whose frames cost work before
// they are posted (a GNOME picture converted to NV12) does that work only for frames the consumer will
// keep. The consumer paces what it takes (to its encoder's rate, to the link's) and drops the rest on
// arrival: it says of each frame it was given whether it kept it, and the stream, before it converts,
// asks when a frame would be kept next and waits until then with the newest picture.
//
// KeptFramePace is the decision, on times handed in (tests drive it without a clock): the cadence of
// kept frames, learnt from what was kept and dropped. A frame kept with none dropped since the one kept
// before says the consumer may take them sooner: the interval shrinks by kProbeFactor, by its square
// after two such frames in a row and so on up to kMaxProbeSteps (and goes once it is under
// kMinIntervalUs: every frame is converted). A frame dropped says it came too
// soon: the interval grows past the time it came after the last kept one, by kBackOffFactor, up to
// kMaxIntervalUs, so that a consumer taking nothing for a while (paused, its encoder stalled) is still
// offered a frame that often, counted from the last one offered. Before the first report every frame
// is due.
//
// FrameDemand is the shared, locked one: the consumer's engine reports, the stream's thread asks.
#include <cstdint>
#include <mutex>

namespace tavlo {

class KeptFramePace {
 public:
  static constexpr double kProbeFactor = 0.9;
  static constexpr double kBackOffFactor = 1.25;
  static constexpr int kMaxProbeSteps = 4;
  static constexpr uint64_t kMinIntervalUs = 6'000;
  static constexpr uint64_t kMaxIntervalUs = 250'000;

  // The consumer kept (or dropped) the frame it was given at `nowUs`.
  void report(uint64_t nowUs, bool kept);
  // When a frame would be kept next: at or before `nowUs` when one would be now.
  uint64_t dueAtUs() const { return intervalUs_ == 0 ? 0 : anchorUs_ + intervalUs_; }
  bool due(uint64_t nowUs) const { return nowUs >= dueAtUs(); }
  // The interval learnt (0: every frame is due).
  uint64_t intervalUs() const { return intervalUs_; }

 private:
  // The frame the interval counts from: the last kept one, or the last offered once none was kept for
  // the longest interval; 0 before the first report.
  uint64_t anchorUs_ = 0;
  uint64_t intervalUs_ = 0;
  bool droppedSinceKept_ = false;
  int keptInARow_ = 0;  // kept frames since the last drop, up to kMaxProbeSteps
};

class FrameDemand {
 public:
  void report(uint64_t nowUs, bool kept) {
    std::lock_guard lock(mutex_);
    pace_.report(nowUs, kept);
  }
  uint64_t dueAtUs() const {
    std::lock_guard lock(mutex_);
    return pace_.dueAtUs();
  }
  // Forgets what was learnt: a new size or stream may be kept at another rate.
  void reset() {
    std::lock_guard lock(mutex_);
    pace_ = KeptFramePace{};
  }

 private:
  mutable std::mutex mutex_;  // guards pace_
  KeptFramePace pace_;
};

}  // namespace tavlo
