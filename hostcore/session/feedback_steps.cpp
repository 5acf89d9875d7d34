#include "hostcore/session/feedback_steps.hpp"

#include <algorithm>

#include "hostcore/session/feedback_cascade.hpp"
#include "hostcore/session/feedback_log_text.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "hostcore/session/session_time.hpp"
#include "platform/runtime/checked_number.hpp"

namespace vela {

namespace {

using Status = FrameFeedback::Status;
using feedback_text::asInt;
using feedback_text::fixed;
using feedback_text::str;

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
constexpr double chronicFloorRxShare = 0.9;
constexpr int64_t chronicMinQP = 35;
constexpr int64_t freeMinQP = 10;
constexpr double anchorHeadroom = 1.2;
// Overshoot is watched only after a warm-up, and only against a user cap the stream presses against.
constexpr int64_t overshootWarmupTicks = 180;
constexpr double overshootRatioMax = 4.0;
constexpr double overshootCapShare = 0.9;
constexpr int64_t qpPressureBase = 34;
constexpr double qpPressureSpan = 17;
constexpr int64_t sharpQP = 30;  // the clean-link quantiser ceiling without dynamic QP

bool isOveruse(const FrameFeedback& fb) { return fb.delaySignal == static_cast<uint8_t>(DelaySignal::overuse); }

}  // namespace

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

LossReliefStep lossRelief(AdaptationState& a, const FrameFeedback& fb, LinkRegime regime, uint64_t nowUs,
                          std::vector<std::string>& lines) {
  const bool probe = a.probeFrameIds.erase(fb.frameId) > 0;
  const bool lossy = fb.status == Status::lost || fb.status == Status::recoveredViaFec;
  LossReliefStep relief = stepLossRelief(a, nowUs, regime == LinkRegime::critical || (probe && lossy));
  if (relief.chronicEndedEarly)
    lines.push_back("🌤️ chroniczność wygaszona wcześnie (rx zdrowe, relief cichy) — pełna jakość");
  return relief;
}

std::optional<int64_t> endStartupQpFloor(KeyframeState& kf, std::vector<std::string>& lines) {
  if (!kf.bootstrapMinQPActive) return std::nullopt;
  kf.bootstrapMinQPActive = false;
  lines.push_back("🎯 cap startowego keyframe'a zdjęty (1. feedback od klienta)");
  return freeMinQP;
}

void averageReceiveRate(AdaptationState& a, BitrateController& bc, int64_t rateBps, LinkRegime regime) {
  if (rateBps > 0) {
    double rate = static_cast<double>(rateBps);
    a.recvRateEwma = a.recvRateEwma == 0 ? rate : 0.15 * rate + 0.85 * a.recvRateEwma;
    a.rxEwmaSlow = a.rxEwmaSlow == 0 ? rate : 0.02 * rate + 0.98 * a.rxEwmaSlow;
  } else {
    a.recvRateEwma *= 0.7;
    a.rxEwmaSlow *= 0.95;
  }
  if (regime == LinkRegime::critical && a.recvRateEwma > 0) bc.anchor(asInt(a.recvRateEwma * anchorHeadroom));
}

void reliefMovesKeyframes(KeyframeState& kf, const LossReliefStep& relief, std::vector<std::string>& lines) {
  if (relief.changed) {
    lines.push_back(relief.active ? "🩹 relief strat ON: sufit QP→51 (critical — tanie klatki odzysku)"
                                  : "🩹 relief strat OFF (sufit QP wraca do governora)");
    kf.kfEpoch += 1;
  }
  if (relief.newlyChronic) lines.push_back("🩹 relief CHRONICZNY: flapping łącza → okno QP 30 s (przez 120 s)");
}

std::optional<int64_t> chronicFloors(AdaptationState& a, BitrateController& bc, bool chronicOpen, uint64_t nowUs,
                                     std::vector<std::string>& lines) {
  if (chronicOpen) {
    if (a.rxEwmaSlow > 0) bc.demoteFloor(asInt(a.rxEwmaSlow * chronicFloorRxShare));
    if (a.floorDemoted) return std::nullopt;
    a.floorDemoted = true;
    lines.push_back("⬇️ podłoga AIMD zdjęta (chroniczny flapping): floor→max(500k, 0.9×rx)");
    lines.push_back("🎯 podłoga QP 35 (okno chroniczne — cap kosztu keyframe'ów)");
    return chronicMinQP;
  }
  if (!a.floorDemoted) return std::nullopt;
  a.floorDemoted = false;
  a.lastChronicExpireUs = nowUs;
  bc.restoreFloor();
  lines.push_back("⬆️ podłoga AIMD przywrócona (" + str(bc.floorBps() / 1000) +
                  "k) + QP wolne — okno chroniczne wygasło");
  return freeMinQP;
}

double overshootPressure(AdaptationState& a, const BitrateController& bc) {
  const int64_t applied = bc.appliedBitrate();
  if (applied >= 1 && a.rxEwmaSlow > 0) {
    if (a.ovsWarmupTicks < overshootWarmupTicks) {
      a.ovsWarmupTicks += 1;
    } else {
      double r = 1.0;
      if (bc.hasUserCap() && static_cast<double>(applied) >= overshootCapShare * static_cast<double>(bc.ceilingBps()))
        r = std::min(overshootRatioMax, a.rxEwmaSlow / static_cast<double>(applied));
      a.overshootEwma = 0.98 * a.overshootEwma + 0.02 * r;
    }
  }
  return std::min(1.0, std::max(0.0, a.overshootEwma - 1.5));
}

void cascadeStep(GeometryState& g, AdaptationState& a, const KeyframeState& kf, const BitrateController& bc,
                 const SessionTunables& t, const GovernorDecision& decision, const FeedbackVerdict& v,
                 std::vector<std::string>& lines) {
  double qpP = (!v.reliefActive || a.radioTolerant)
                   ? static_cast<double>(std::max<int64_t>(0, decision.maxFrameQP - qpPressureBase)) / qpPressureSpan
                   : 1.0;
  CascadeInput in;
  in.nowUs = v.nowUs;
  in.pressure = std::max({v.overshootPressure, decision.pressure, qpP});
  in.applied = v.appliedBps;
  in.provenBps = bc.provenRateBps();
  in.ceilingBps = bc.ceilingBps();
  in.rxEwmaSlow = a.rxEwmaSlow;
  in.lossShare = t.lossShrinkResidual ? a.residualLossSlowEwma : a.rawLossSlowEwma;
  in.lossShrinkEnabled = t.lossShrinkEnabled;
  in.lossShrinkGain = t.lossShrinkGain;
  in.lastIdrBytes = kf.lastIdrBytes;
  in.keyframeIntervalSec = keyframeIntervalInForce(kf);
  in.chronicOpen = v.chronicOpen;
  CascadeOutcome c = runCascade(g, a.kfOverEwma, in);
  if (c.logStage) {
    lines.push_back("🪜 kaskada etap " + str(c.targets.stage) + ": fps " + str(c.targets.fps) + " · detal " +
                    fixed(static_cast<double>(c.targets.permille) / 1000, 2) + "× (deficyt " + str(c.deficitPct) +
                    "%, presja " + str(asInt(in.pressure * 100)) + "%, ruch " + str(asInt(g.motionEwma * 100)) + "%)");
  }
  if (c.softChanged) {
    lines.push_back(g.softPermille >= 1000 ? std::string("🫧 miękka rozdzielczość OFF (pełny detal)")
                                           : "🫧 miękka rozdzielczość " +
                                                 fixed(static_cast<double>(g.softPermille) / 1000, 2) + "× (rx " +
                                                 str(asInt(a.rxEwmaSlow / 1000)) + "k)");
  }
  if (c.fpsChanged) {
    lines.push_back(g.softFpsTarget >= maxFps ? std::string("🎞 fps 60 (pełne tempo)")
                                              : "🎞 fps " + str(g.softFpsTarget) + " (za przepływnością)");
  }
}

EncoderTargets encoderTargets(AdaptationState& a, const GeometryState& g, const SessionTunables& t,
                              const GovernorDecision& decision, const FeedbackVerdict& v) {
  EncoderTargets out;
  const double dupFactor = (v.nowUs < a.dupUntilUs && !decision.suppressPFec) ? 2.0 : 1.0;
  const double fecShare = a.wanLink ? a.fecRatioEwma : 0.0;
  double capped = static_cast<double>(std::min(v.appliedBps, decision.capBps));
  int64_t bitrate = asInt(capped / (dupFactor + fecShare));
  if (bitrate != a.lastSetBitrate) {
    a.lastSetBitrate = bitrate;
    out.bitrate = bitrate;
  }
  out.sharpFloorBps = asInt(t.sharpMinBppCfg * static_cast<double>(std::max<int64_t>(1, g.currentPw * g.currentPh)) *
                            static_cast<double>(g.targetFps));
  const double ovsP = v.overshootPressure;
  int64_t qp;
  if (!v.reliefActive && !decision.engaged && ovsP <= 0.01 && v.appliedBps >= out.sharpFloorBps) {
    qp = t.dynamicQpEnabled ? a.dynQp : sharpQP;
  } else {
    int64_t base = v.reliefActive ? std::max(decision.maxFrameQP, AdaptationState::reliefMaxQP) : decision.maxFrameQP;
    qp = std::max(qpPressureBase + tavlo::roundChecked<int64_t>(ovsP * qpPressureSpan).value_or(0), base);
  }
  if (qp != a.lastAppliedMaxQP) {
    a.lastAppliedMaxQP = qp;
    out.maxQP = qp;
  }
  return out;
}

void followGovernor(AdaptationState& a, RetransmitState& rtx, const GovernorDecision& decision,
                    std::vector<std::string>& lines) {
  a.cloggedNow = decision.suppressPFec;
  bool burstWas = a.burstEngaged;
  a.burstEngaged = decision.engaged;
  rtx.rtxRefillPerSec = decision.rtxRefillPerSec;
  rtx.rtxTokensMax = decision.rtxTokensMax;
  rtx.rtxTokens = std::min(rtx.rtxTokens, rtx.rtxTokensMax);
  if (burstWas == a.burstEngaged) return;
  lines.push_back(a.burstEngaged ? "🧯 zator ON: cap=" + str(decision.capBps / 1000) + "k QP≤" +
                                       str(decision.maxFrameQP) + " (rx-krater+exhausted+strata ≥1.2s)"
                                 : std::string("🧯 zator OFF (łącze czyste → pełna jakość, cap zdjęty)"));
}

}  // namespace vela
