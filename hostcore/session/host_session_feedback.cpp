// Feedback-driven adaptation: each frame feedback of the client through the bitrate controller, the
// link-state estimator and the fluidity governor, the session's own loss, rate, lag and motion averages,
// loss relief and its chronic window, the cascade, and the encoder's bitrate and quantiser limits. This
// file holds the driver, the link verdict and the first hold with its steps (feedback_steps.hpp); the
// second hold and its steps are in host_session_feedback_adaptation.cpp, the work of every 60th feedback
// in host_session_feedback_window.cpp. Each hold is flattened: its steps are inlined into it, as cheap
// per feedback as the one body they were cut from.
//
// The bitrate controller has no lock: it is called under the session mutex. The estimator and the
// governor guard themselves and are called without it; the encoder only after the release.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/session/feedback_log_text.hpp"
#include "hostcore/session/feedback_steps.hpp"
#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/session_time.hpp"

namespace vela {

namespace {

using Status = FrameFeedback::Status;
using namespace feedback_text;  // the log lines' numbers

// Delay overuse: each overuse adds to a run that decays by one per other feedback; a dense run or a
// receive rate far below the offer is hard congestion, which ends radio-loss tolerance for a while.
constexpr int64_t overuseRunStep = 3;
constexpr int64_t overuseRunMax = 120;
constexpr int64_t overuseRunDense = 60;
constexpr double hardCongestionRxShare = 0.75;
constexpr uint64_t radioCooldownUs = 15'000'000;
// Receive rates only anchor the delay loop's cut when losses show the link saturated.
constexpr double saturatedResidualLoss = 0.02;
// Decoding may take 80 % of a frame interval; the cap climbs back 5 fps per 1.5 s.
constexpr double decodeBudgetUsPerSecond = 800'000;
constexpr int64_t minDecodeFps = 24;
constexpr int64_t maxFps = 60;
constexpr int64_t decodeFpsRaiseStep = 5;
constexpr uint64_t decodeFpsRaiseSpacingUs = 1'500'000;
constexpr int64_t fecLogEvery = 120;
// Feedback lag hysteresis between a LAN and a WAN verdict.
constexpr double wanLagAboveUs = 90'000;
constexpr double lanLagBelowUs = 60'000;

bool isOveruse(const FrameFeedback& fb) { return fb.delaySignal == static_cast<uint8_t>(DelaySignal::overuse); }

}  // namespace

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

[[gnu::flatten]]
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

void lossLoop(BitrateController& bc, const GeometryState& g, const FrameFeedback& fb) {
  const int64_t fps = std::max<int64_t>(1, std::min({g.targetFps, g.sourceFpsCap, g.decodeFpsCap}));
  bc.onFeedback({fb.status == Status::lost, 0, fb.assembleDurationUs, static_cast<uint32_t>(1'000'000 / fps)});
}

DelaySignal delayLoop(BitrateController& bc, const AdaptationState& a, uint32_t lastIdrFrameId,
                      const SessionTunables& t, const FrameFeedback& fb, uint64_t nowUs) {
  // The frames right after a keyframe do not count as overuse.
  DelaySignal signal = delaySignalFromByte(fb.delaySignal);
  if (isOveruse(fb) && t.suppressKeyframeOveruse) {
    uint32_t sinceKeyframe = fb.frameId - lastIdrFrameId;
    if (fb.frameId > lastIdrFrameId && sinceKeyframe <= t.kfOveruseSuppressFrames) signal = DelaySignal::normal;
  }
  int64_t delayRate = int64_t{fb.recvRateKbps} * 1000;
  const bool lost = fb.status == Status::lost;
  if (!lost && t.delayCutAnchorSaturatedOnly && a.residualLossSlowEwma <= saturatedResidualLoss) delayRate = 0;
  bc.onDelaySignal(signal, delayRate, nowUs);
  return signal;
}

void hardCongestion(AdaptationState& a, BitrateController& bc, const FrameFeedback& fb, uint64_t nowUs,
                    std::vector<std::string>& lines) {
  if (!isOveruse(fb)) {
    a.delayOveruseRun = std::max<int64_t>(0, a.delayOveruseRun - 1);
    return;
  }
  const int64_t applied = bc.appliedBitrate();
  a.delayOveruseRun = std::min(overuseRunMax, a.delayOveruseRun + overuseRunStep);
  double rx = a.rxEwmaSlow > 0 ? a.rxEwmaSlow : static_cast<double>(int64_t{fb.recvRateKbps} * 1000);
  const bool hard = rx < hardCongestionRxShare * static_cast<double>(applied) ||
                    (a.delayOveruseRun >= overuseRunDense && applied > 3 * bc.floorBps() / 2);
  if (!hard) return;
  bool wasTolerant = a.radioTolerant;
  a.lastDelayOveruseUs = nowUs;
  a.radioTolerant = false;
  a.radioOkTicks = 0;
  a.radioCooldownUntilUs = nowUs + radioCooldownUs;
  bc.radioLossTolerant = false;
  if (wasTolerant)
    lines.push_back("🛰 tolerancja strat radiowych OFF (TWARDY zator: gęstość overuse " + str(a.delayOveruseRun) +
                    "/120 lub rx<75% oferty)");
}

void countWindow(AdaptationState& a, const FrameFeedback& fb) {
  const bool lost = fb.status == Status::lost;
  a.feedbackCount += 1;
  if (lost || fb.nackRounds >= 2) a.lostFeedbackWindow += 1;
  if (lost) a.residualLostWindow += 1;
  a.decodeSumUs += fb.decodeDurationUs;
  a.assembleSumUs += fb.assembleDurationUs;
  a.nackSum += fb.nackRounds;
  a.rtxSum += fb.retransmittedChunks;
  a.decodeMaxWin = std::max<int64_t>(a.decodeMaxWin, fb.decodeDurationUs);
  a.assembleMaxWin = std::max<int64_t>(a.assembleMaxWin, fb.assembleDurationUs);
}

void capDecodeFps(GeometryState& g, const AdaptationState& a, uint64_t nowUs) {
  // The average of the feedbacks of the current window: dividing by a whole window's 60 mid-window
  // would make the cap saw-tooth with the window.
  int64_t samples = (a.feedbackCount - 1) % FeedbackWindow::feedbacks + 1;
  double avgDecode = static_cast<double>(a.decodeSumUs) / static_cast<double>(samples);
  int64_t decodeTarget =
      avgDecode >= 1 ? std::clamp<int64_t>(asInt(decodeBudgetUsPerSecond / avgDecode), minDecodeFps, maxFps) : maxFps;
  if (decodeTarget < g.decodeFpsCap) {
    g.decodeFpsCap = decodeTarget;
  } else if (decodeTarget > g.decodeFpsCap) {
    auto sinceRaise = ageUs(nowUs, g.lastDecFpsRaiseUs);
    if (!sinceRaise || *sinceRaise > decodeFpsRaiseSpacingUs) {
      g.decodeFpsCap = std::min(decodeTarget, g.decodeFpsCap + decodeFpsRaiseStep);
      g.lastDecFpsRaiseUs = nowUs;
    }
  }
}

bool closeWindowIfDue(AdaptationState& a, FeedbackWindow& window) {
  if (a.feedbackCount % FeedbackWindow::feedbacks != 0) return false;
  window.lost = a.lostFeedbackWindow;
  window.residualLost = a.residualLostWindow;
  window.decodeSumUs = a.decodeSumUs;
  window.decodeMaxUs = a.decodeMaxWin;
  window.assembleSumUs = a.assembleSumUs;
  window.assembleMaxUs = a.assembleMaxWin;
  window.nackSum = a.nackSum;
  a.residualLostWindow = a.lostFeedbackWindow = 0;
  a.decodeSumUs = a.assembleSumUs = a.nackSum = a.rtxSum = 0;
  a.decodeMaxWin = a.assembleMaxWin = 0;
  return true;
}

void averageParityLoss(AdaptationState& a, const FrameFeedback& fb, std::vector<std::string>& lines) {
  const bool lost = fb.status == Status::lost;
  const bool viaFec = fb.status == Status::recoveredViaFec;
  a.fecLossEwma = 0.95 * a.fecLossEwma + 0.05 * ((lost || viaFec) ? 1.0 : 0.0);
  a.fecRecoveredEwma = 0.95 * a.fecRecoveredEwma + 0.05 * (viaFec ? 1.0 : 0.0);
  a.fecFailedEwma = 0.95 * a.fecFailedEwma + 0.05 * (lost ? 1.0 : 0.0);
  if (a.feedbackCount % fecLogEvery != 0) return;
  double sum = a.fecRecoveredEwma + a.fecFailedEwma;
  int64_t share = sum <= 0.0001 ? 100 : asInt(a.fecRecoveredEwma / sum * 100);
  lines.push_back("🛡️ FEC: redundancja=" + str(asInt(a.fecRatioEwma * 100)) + "% strata=" +
                  str(asInt(a.fecLossEwma * 100)) + "% odzysk=" + str(share) + "% residual=" +
                  fixed(a.fecFailedEwma * 100, 2) + "%");
}

void measureFeedbackLag(AdaptationState& a, const SendPathState& send, const FrameFeedback& fb, uint64_t nowUs,
                        std::vector<std::string>& lines) {
  size_t slot = fb.frameId & 0xFF;
  if (fb.status != Status::clean || send.frameCapIds[slot] != fb.frameId || send.frameCapUs[slot] == 0 ||
      nowUs < send.frameCapUs[slot])
    return;
  double lag = static_cast<double>(nowUs - send.frameCapUs[slot]);
  a.fbLagEwmaUs = a.fbLagEwmaUs == 0 ? lag : 0.95 * a.fbLagEwmaUs + 0.05 * lag;
  bool wan = a.wanLink;
  if (a.fbLagEwmaUs > wanLagAboveUs) wan = true;
  if (a.fbLagEwmaUs < lanLagBelowUs) wan = false;
  if (wan == a.wanLink) return;
  a.wanLink = wan;
  std::string ms = str(asInt(a.fbLagEwmaUs / 1000));
  lines.push_back(wan ? "🛰 tor WAN (lag " + ms + " ms) → FEC stały (NACK nie zdąży przy tym RTT)"
                      : "🛰 tor LAN (lag " + ms + " ms) → FEC wraca do okien hot");
}

}  // namespace vela
