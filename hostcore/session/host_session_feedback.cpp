// Feedback-driven adaptation: each frame feedback of the client through the bitrate controller, the
// link-state estimator and the fluidity governor, the session's own loss, rate, lag and motion averages,
// loss relief and its chronic window, the cascade, and the encoder's bitrate and quantiser limits. The
// steps are in feedback_steps.cpp; the work of every 60th feedback is in host_session_feedback_window.cpp.
//
// The bitrate controller has no lock: it is called under the session mutex. The estimator and the
// governor guard themselves and are called without it; the encoder only after the release.
#include <string>
#include <utility>
#include <vector>

#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/session/feedback_steps.hpp"
#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/host_session_locked.hpp"

namespace vela {

void HostSession::applyFeedback(const FrameFeedback& fb) {
  FeedbackWindow window;
  FeedbackLoops loops;
  if (!runFeedbackLoops(fb, loops, window)) return;  // feedback before engine setup
  readLinkVerdict(fb, loops, window);
  FeedbackEffects effects;
  if (!adaptToVerdict(fb, window, effects)) return;  // the controllers were replaced meanwhile
  if (effects.encoder) {
    if (effects.minQP) effects.encoder->setMinFrameQP(*effects.minQP);
    if (effects.bitrate) effects.encoder->setBitrate(*effects.bitrate);
    if (effects.maxQP) effects.encoder->setMaxFrameQP(*effects.maxQP);
  }
  if (effects.reliefChanged) applyKeyframeToEncoder();
  evaluateUplinks();  // takes the session lock itself and asks the owner whether the devices are in use
  if (loops.windowClosed) closeFeedbackWindow(window, fb);
}

bool HostSession::runFeedbackLoops(const FrameFeedback& fb, FeedbackLoops& loops, FeedbackWindow& window) {
  Locked locked(*this);
  SessionState& s = locked.state();
  AdaptationState& a = s.adaptation;
  BitrateController* bc = a.bitrateController.get();
  if (!bc) return false;
  const uint64_t now = nowUs();
  std::vector<std::string> lines;
  lossLoop(*bc, s.geometry, fb);
  loops.signalByte = static_cast<uint8_t>(delayLoop(*bc, a, s.keyframes.lastIdrFrameId, tunables_, fb, now));
  loops.appliedBps = bc->appliedBitrate();
  loops.floorBps = bc->floorBps();
  hardCongestion(a, *bc, fb, now, lines);
  countWindow(a, fb);
  capDecodeFps(s.geometry, a, now);
  loops.windowClosed = closeWindowIfDue(a, window);
  averageParityLoss(a, fb, lines);
  measureFeedbackLag(a, s.send, fb, now, lines);
  for (auto& line : lines) locked.log(std::move(line));
  return true;
}

void HostSession::readLinkVerdict(const FrameFeedback& fb, const FeedbackLoops& loops, FeedbackWindow& window) {
  // The link state and the governor guard themselves.
  const uint64_t now = nowUs();
  const int64_t rateBps = int64_t{fb.recvRateKbps} * 1000;
  components_.linkEstimator->onFeedback(fb.status == FrameFeedback::Status::lost,
                                        fb.status == FrameFeedback::Status::recoveredViaFec,
                                        fb.status == FrameFeedback::Status::clean, fb.assembleDurationUs,
                                        loops.signalByte, now);
  window.link = components_.linkEstimator->state(loops.appliedBps, loops.floorBps);
  int64_t targetFps;
  {
    Locked locked(*this);
    targetFps = locked->geometry.targetFps;
  }
  window.decision =
      components_.fluidityGovernor->update(window.link, rateBps, loops.appliedBps, loops.floorBps, targetFps, now);
  window.nowUs = now;
}

bool HostSession::adaptToVerdict(const FrameFeedback& fb, FeedbackWindow& window, FeedbackEffects& effects) {
  Locked locked(*this);
  SessionState& s = locked.state();
  AdaptationState& a = s.adaptation;
  BitrateController* bc = a.bitrateController.get();
  if (!bc) return false;
  effects.encoder = s.engines.encoder;
  const uint64_t now = window.nowUs;
  const LinkRegime regime = window.link.regime;
  std::vector<std::string> lines;
  LossReliefStep relief = lossRelief(a, fb, regime, now, lines);
  effects.reliefChanged = relief.changed;
  bc->slowRecovery = now < a.slowRecoveryUntilUs;  // slow recovery while loss was recently seen
  effects.minQP = endStartupQpFloor(s.keyframes, lines);
  averageReceiveRate(a, *bc, int64_t{fb.recvRateKbps} * 1000, regime);
  reliefMovesKeyframes(s.keyframes, relief, lines);
  // The uplink evaluation of the camera and microphone runs once the lock is released.
  FeedbackVerdict verdict{.nowUs = now, .reliefActive = relief.active, .chronicOpen = now < a.reliefChronicUntilUs};
  if (auto minQP = chronicFloors(a, *bc, verdict.chronicOpen, now, lines)) effects.minQP = minQP;
  verdict.overshootPressure = overshootPressure(a, *bc);
  verdict.appliedBps = bc->appliedBitrate();
  if (tunables_.softReliefEnabled)
    cascadeStep(s.geometry, a, s.keyframes, *bc, tunables_, window.decision, verdict, lines);
  EncoderTargets targets = encoderTargets(a, s.geometry, tunables_, window.decision, verdict);
  window.sharpFloorBps = targets.sharpFloorBps;
  effects.bitrate = targets.bitrate;
  effects.maxQP = targets.maxQP;
  followGovernor(a, s.retransmit, window.decision, lines);
  for (auto& line : lines) locked.log(std::move(line));
  return true;
}

}  // namespace vela
