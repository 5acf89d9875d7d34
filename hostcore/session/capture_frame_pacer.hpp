#pragma once
// Which captured frames go to the encoder so that no more than the stream's frame rate goes out, spread
// evenly in time. Frames are judged by when they arrive, against due times one frame interval apart:
// a frame is kept once its due time is at most a quarter interval away (the jitter of a capture's
// delivery), and each kept frame moves the due time on by an interval. A frame late by less than an
// interval keeps that step (the next may follow a little sooner, down to half an interval), so that a
// source a little faster than the stream still gives the stream's full rate; later than that, the steps
// start again from it.
//
// A source measured no faster than the stream's rate keeps every frame. A desktop that captures on
// damage delivers what its compositor paints, often well under 60 frames a second: its frames are never
// thinned as though it ran at 60. Before the first measurement the source is taken to run at 60.
//
// A plain value: the session keeps it in its state, under its lock.
#include <cstdint>

namespace vela {

class CaptureFramePacer {
 public:
  // The source's rate before it is measured.
  static constexpr int64_t kAssumedSourceFps = 60;

  // Whether a frame arriving at `nowUs` is due, for a stream of `fps` frames a second from a source last
  // measured at `sourceFps` (0: not measured yet).
  bool due(uint64_t nowUs, int64_t fps, int64_t sourceFps) const;
  // A frame arriving at `nowUs` was kept (due, or kept whatever the pacing: a forced keyframe).
  void kept(uint64_t nowUs, int64_t fps);

 private:
  uint64_t nextDueUs_ = 0;  // 0: no frame kept yet
};

}  // namespace vela
