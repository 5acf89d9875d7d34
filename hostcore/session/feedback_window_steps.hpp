#pragma once
// The steps of the adaptation's work once per window of 60 feedbacks, in the order the session runs
// them: the summary line, the slow loss averages, radio-loss tolerance, the motion average, and, while
// video was sent, the keyframe budget floor, the throughput anchor and dynamic QP; last the keyframe
// interval by the window's losses. Each is pure logic over the session's state (the caller holds the
// session mutex) and leaves the log lines of its changes in `lines`, in the order they are to be written.
// `appliedBps` is the applied bitrate as the window closed, before the anchor may move it.
#include <cstdint>
#include <string>
#include <vector>

#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/session_state.hpp"
#include "hostcore/session/session_tunables.hpp"

namespace vela {

// The window's loss shares and the loss a radio link may show while it still counts as clean.
struct WindowLoss {
  double lossShare = 0;      // frames lost or needing 2 or more NACK rounds
  double radioBaseLoss = 0;  // the slow raw loss average plus a margin, at least 8 %
};

// 1. The window's summary line ("📶 rx=…"); the window's keyframe and datagram counters restart.
std::string windowSummary(SessionState& s, const FeedbackWindow& w, const FrameFeedback& fb, int64_t appliedBps,
                          int64_t encoderMaxQP);
// 2. The slow loss averages (raw and residual).
WindowLoss averageSlowLoss(AdaptationState& a, const FeedbackWindow& w);
// 3. Radio-loss tolerance: losses on a link whose delay is flat and whose goodput keeps up are radio
// noise, not congestion. Entered after more than 4 good windows (not within the cooldown of hard
// congestion), left when fewer than 2 remain; the bitrate controller follows.
void radioTolerance(AdaptationState& a, BitrateController& bc, bool enabled, const WindowLoss& loss, int64_t appliedBps,
                    uint64_t nowUs, std::vector<std::string>& lines);
// 4. The motion average, from the capture rate (an idle screen captures few frames).
void averageMotion(GeometryState& g, const DiagnosticsState& diag);
// Keyframe budget floor: a keyframe may take at most a quarter of the bandwidth. True when the
// interval in force moved.
bool keyframeBudgetFloor(KeyframeState& kf, int64_t appliedBps, std::vector<std::string>& lines);
// Throughput anchor: lossy windows in a row while far more is sent than arrives.
void throughputAnchor(AdaptationState& a, BitrateController& bc, const FeedbackWindow& w, int64_t txBits,
                      std::vector<std::string>& lines);
// Dynamic QP: sharper while the stream leaves its budget unused on a clean link and the encoder keeps up,
// coarser on trouble. An encoder that does not keep up comes back towards the default ceiling: the link's
// unused budget is no reason to sharpen where coding the frames is the limit (a software encoder codes a
// QP 12 picture several times slower than a QP 30 one, and drops the frames meanwhile).
void dynamicQp(AdaptationState& a, const FeedbackWindow& w, int64_t txBits, int64_t appliedBps,
               bool encoderKeepsUp);
// 6. The keyframe interval by the window's losses. True when it moved. An ample link shortens it (a
// keyframe repairs every loss at once, and there the link carries it) only while the encoder keeps up
// (`encoderKeepsUp`): where the encoder rather than the link is the limit, each keyframe costs the
// coding time of several frames, and the frames that come meanwhile are dropped.
bool keyframeIntervalByLosses(KeyframeState& kf, const SessionTunables& t, const FeedbackWindow& w,
                              int64_t appliedBps, bool encoderKeepsUp, std::vector<std::string>& lines);
// The QP floor of a software encoder that does not keep up: each window it does not, the floor rises
// from 16 three steps a window to 22; after five windows in a row that it does, it comes down two steps,
// and is gone where it would fall below 16. The encoder's coding time follows its bits: an ample link
// otherwise buys QP 10 frames, which on dense, changing content x265 codes three to four times slower
// than QP 20 ones; past 22 the time hardly falls further, on lighter content not even that far
// (BM_X265CodingFloor), so the floor stops where it costs little detail. True when it moved.
struct CodingFloor {
  static constexpr int64_t startQP = 16;
  static constexpr int64_t maxQP = 22;
  static constexpr int64_t stepUp = 3;
  static constexpr int64_t stepDown = 2;
  static constexpr int64_t keptUpWindowsToLower = 5;
};
bool codingFloorStep(AdaptationState& a, bool encoderKeepsUp, std::vector<std::string>& lines);
// Whether the encoder keeps up with the stream: a hardware encoder always; a software one while its
// budget does not cap the frame rate and the last capture window dropped at most
// `keepUpToleratedDrops` frames at its door (a keyframe's longer coding may cost one or two of 60
// without the encoder being the limit: counted against it, a keyframe every few seconds ratcheted its
// coding floor up to the top).
constexpr int64_t keepUpToleratedDrops = 2;
bool encoderKeepsUp(const GeometryState& g, const DiagnosticsState& d, bool software);

}  // namespace vela
