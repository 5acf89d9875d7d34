#pragma once
// The steps of one frame feedback's adaptation, in the order the session runs them. Each is pure logic
// over the session's state (the caller holds the session mutex and passes in what a step reads and
// changes) and leaves the log lines of its changes in `lines`, in the order they are to be written.
// They are defined beside the hold that runs them (host_session_feedback.cpp,
// host_session_feedback_adaptation.cpp), which inlines them.
//
// Under the first hold: the loss loop, the delay loop, hard congestion, the window's counters, the
// decode frame-rate cap, the window's close, the parity-loss averages and the feedback lag. Then the
// link estimator and the governor (they guard themselves) give their verdict; under the second hold:
// loss relief, the startup quantiser floor, the receive-rate averages, the keyframe interval, the chronic
// window's floors, overshoot, the cascade and the encoder's targets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/loss_relief.hpp"
#include "hostcore/session/session_state.hpp"
#include "hostcore/session/session_tunables.hpp"
#include "media/delay_signal.hpp"
#include "protocol/media_messages.hpp"

namespace vela {

class EncoderEngine;

// What the first hold hands to the link verdict and to the end of the feedback.
struct FeedbackLoops {
  uint8_t signalByte = 0;  // the delay signal the controller got
  int64_t appliedBps = 0;  // the applied bitrate and the floor after the two loops
  int64_t floorBps = 0;
  bool windowClosed = false;
};

// What the second hold leaves for after the release.
struct FeedbackEffects {
  std::shared_ptr<EncoderEngine> encoder;
  std::optional<int64_t> bitrate;
  std::optional<int64_t> maxQP;
  std::optional<int64_t> minQP;
  bool reliefChanged = false;  // the keyframe interval in force moved
};

// What the steps after loss relief know of this feedback.
struct FeedbackVerdict {
  uint64_t nowUs = 0;
  int64_t appliedBps = 0;        // once the floors moved
  double overshootPressure = 0;  // 0…1
  bool reliefActive = false;
  bool chronicOpen = false;
};

// The encoder's bitrate and quantiser ceiling when they changed, and the sharp-picture bitrate floor.
struct EncoderTargets {
  std::optional<int64_t> bitrate;
  std::optional<int64_t> maxQP;
  int64_t sharpFloorBps = 0;
};

// 1. The loss loop, at the frame interval of the lowest of the target, source and decode frame rates.
void lossLoop(BitrateController& bc, const GeometryState& g, const FrameFeedback& fb);
// 2. The delay loop; overuse within the tunables' frames after a keyframe counts as normal, and the
// receive rate anchors a cut only when losses show the link saturated. Returns the signal given.
DelaySignal delayLoop(BitrateController& bc, const AdaptationState& a, uint32_t lastIdrFrameId,
                      const SessionTunables& t, const FrameFeedback& fb, uint64_t nowUs);
// 3. Each overuse lengthens a run that decays by one per other feedback; a dense run or a receive rate
// far below the offer is hard congestion, which ends radio-loss tolerance for a while.
void hardCongestion(AdaptationState& a, BitrateController& bc, const FrameFeedback& fb, uint64_t nowUs,
                    std::vector<std::string>& lines);
// 4. The window's counters.
void countWindow(AdaptationState& a, const FrameFeedback& fb);
// 5. The decode frame-rate cap, from the average decode time of the current window's feedbacks.
void capDecodeFps(GeometryState& g, const AdaptationState& a, uint64_t nowUs);
// 6. At every 60th feedback: the window's counters into `window`, and reset; true when it closed.
bool closeWindowIfDue(AdaptationState& a, FeedbackWindow& window);
// 7. The parity-loss averages, logged every 120 feedbacks.
void averageParityLoss(AdaptationState& a, const FrameFeedback& fb, std::vector<std::string>& lines);
// 8. The feedback lag of clean frames, and the WAN verdict it gives (with hysteresis).
void measureFeedbackLag(AdaptationState& a, const SendPathState& send, const FrameFeedback& fb, uint64_t nowUs,
                        std::vector<std::string>& lines);

// 10. Loss relief, armed by a critical link or a lost probe frame.
LossReliefStep lossRelief(AdaptationState& a, const FrameFeedback& fb, LinkRegime regime, uint64_t nowUs,
                          std::vector<std::string>& lines);
// 12. The startup keyframe's quantiser floor ends with the first feedback: the floor to set then.
std::optional<int64_t> endStartupQpFloor(KeyframeState& kf, std::vector<std::string>& lines);
// 13. The receive-rate averages; a critical link anchors the offer to what arrives.
void averageReceiveRate(AdaptationState& a, BitrateController& bc, int64_t rateBps, LinkRegime regime);
// 14. Relief turning on or off moves the keyframe interval.
void reliefMovesKeyframes(KeyframeState& kf, const LossReliefStep& relief, std::vector<std::string>& lines);
// 16. The chronic window lowers the bitrate floor and raises the quantiser floor; its end restores
// both. The quantiser floor to set when it changed.
std::optional<int64_t> chronicFloors(AdaptationState& a, BitrateController& bc, bool chronicOpen, uint64_t nowUs,
                                     std::vector<std::string>& lines);
// 17. Overshoot of what arrives against a user cap the stream presses on: the pressure it gives (0…1).
double overshootPressure(AdaptationState& a, const BitrateController& bc);
// 18. The cascade: frame rate first, then detail, by how far the rate falls short of full quality.
void cascadeStep(GeometryState& g, AdaptationState& a, const KeyframeState& kf, const BitrateController& bc,
                 const SessionTunables& t, const GovernorDecision& decision, const FeedbackVerdict& v,
                 std::vector<std::string>& lines);
// 19. The encoder's bitrate (halved while frames are duplicated, less the parity share on a WAN) and
// quantiser ceiling.
EncoderTargets encoderTargets(AdaptationState& a, const GeometryState& g, const SessionTunables& t,
                              const GovernorDecision& decision, const FeedbackVerdict& v);
// 19. The governor's clog verdict and retransmission budget.
void followGovernor(AdaptationState& a, RetransmitState& rtx, const GovernorDecision& decision,
                    std::vector<std::string>& lines);

}  // namespace vela
