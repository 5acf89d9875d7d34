#pragma once
// The steps of one captured frame's way to the encoder, in the order the capture callback runs them.
// Each is pure logic over the session's state (the caller holds the session mutex and passes in what a
// step reads and changes). They are defined beside the callback that runs them
// (host_session_capture.cpp), which inlines them.
#include <cstdint>
#include <optional>
#include <vector>

#include "hostcore/session/session_state.hpp"

namespace vela {

// What the capture hold decided of one captured frame.
struct CaptureVerdict {
  bool forceKeyframe = false;  // asked for, or the keyframe timer's
  bool ltrRefresh = false;
  bool paused = false;
  bool drop = false;
  bool fpsChanged = false;  // the effective frame rate is not the one last applied
  int64_t effFps = 0;
  int64_t count = 0;            // the frame's number among those captured
  std::vector<int64_t> tokens;  // the acknowledged long-term references, for a frame kept
};

// What every 60th captured frame tells of the capture: its rate and interval, the submit time of the
// frames since that went to the encoder, and the frames back-pressure dropped.
struct CaptureStats {
  int64_t fps = 0;
  uint64_t intervalUs = 0;
  uint64_t submitSumUs = 0;
  int64_t submitted = 0;  // the frames of the window that went to the encoder
  int64_t dropped = 0;

  // The mean submit time of the frames that went to the encoder, 0 when none did.
  uint64_t submitAvgUs() const { return submitted > 0 ? submitSumUs / uint64_t(submitted) : 0; }
};

// 1. Which frame this is and what is done with it: a forced keyframe or LTR refresh and a pause are
// never dropped; otherwise every second frame under clog, and a frame the stream's pacing does not
// want. The capture interval is measured for every frame. The encoder's capacity cap (encFpsCap)
// paces the frames; it sets the effective rate, at which the frames are budgeted, for a hardware
// encoder only: a software one's (`softwareEncoder`) frames keep the stream's rate's budget.
CaptureVerdict chooseCapturedFrame(SessionState& s, uint64_t nowUs, bool softwareEncoder);
// 2. The keyframe timer: the interval the encoder is given (relief and WAN floor included) has passed
// since the last keyframe, which it restarts; a forced keyframe restarts it too.
bool keyframeTimerDue(KeyframeState& k, const AdaptationState& a, bool forced, bool paused, uint64_t nowUs);
// 3. Whether the encoder is too busy for another frame: more than one frame waits for it, or it holds
// its most (a software encoder `softwareLimit`, counting the frames on their way to it).
bool encoderBusy(int64_t encodePending, int64_t inFlight, bool software, int64_t softwareLimit);
// The frames a software encoder may hold (counting those on their way to it), by its measured time per
// frame at `area` (`capacityPxFps`, 0 before it was measured) against the frame interval at `fps`: a frame waits behind the others for at most one
// frame interval. Two (one coded, one waiting: the encoder never idles between frames) unless it codes
// a frame in half an interval or less: three then, so that a keyframe's longer coding or a busy moment
// queues the frames behind it instead of dropping them, and the encoder, faster than the capture,
// catches up.
int64_t softwareEncoderInFlight(double capacityPxFps, int64_t area, int64_t fps);
// 4. Run for every captured frame, whatever became of it (dropped, paused, refused by the encoder), so
// that a window closes every 60 captured frames and the source's measured rate stays fresh under load.
// At every 60th: the capture statistics into the diagnostics and the source's frame-rate cap, the
// window's sums reset; nothing before a capture interval was measured. Other frames only add their
// submit time (`submitUs`, absent for a frame that did not go to the encoder).
std::optional<CaptureStats> closeCaptureStats(SessionState& s, int64_t count, std::optional<uint64_t> submitUs,
                                              uint64_t nowUs);
// 5. The source's frame-rate cap follows its measured interval: down at once (24 for a source slower
// than 24 fps), up by 5 fps a second at most.
void followSourceFps(GeometryState& g, uint64_t intervalUs, int64_t fps, uint64_t nowUs);

}  // namespace vela
