// The second hold of a frame feedback's adaptation, after the link verdict: loss relief, the startup
// quantiser floor, the receive-rate averages, the keyframe interval, the chronic window's floors,
// overshoot, the cascade and the encoder's targets (the steps of feedback_steps.hpp), inlined into
// the hold that runs them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hostcore/session/feedback_cascade.hpp"
#include "hostcore/session/feedback_log_text.hpp"
#include "hostcore/session/feedback_steps.hpp"
#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "platform/runtime/checked_number.hpp"

namespace vela {

namespace {

using Status = FrameFeedback::Status;
using namespace feedback_text;  // the log lines' numbers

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

}  // namespace

[[gnu::flatten]]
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
    lines.push_back(g.softFpsTarget >= GeometryState::maxFps ? std::string("🎞 fps 60 (pełne tempo)")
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
