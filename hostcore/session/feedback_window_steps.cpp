#include "hostcore/session/feedback_window_steps.hpp"

#include <algorithm>

#include "hostcore/session/feedback_log_text.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "hostcore/session/session_time.hpp"

namespace vela {

namespace {

using namespace feedback_text;  // the log lines' numbers

constexpr double slowLossKeep = 0.85;
constexpr double radioBaseMin = 0.08;
constexpr double radioBaseMargin = 0.05;
constexpr double radioRxShare = 0.75;
constexpr uint64_t radioDelayQuietUs = 3'000'000;
constexpr double radioQuietParityLoss = 0.02;
constexpr double radioMinBaseLoss = 0.01;
constexpr int64_t radioTicksMax = 12;
constexpr int64_t radioTicksToEnter = 4;  // more than this many good windows
constexpr int64_t radioTicksToStay = 1;
constexpr int64_t radioWaitLogEvery = 600;
constexpr double motionFullFps = 50;
// A keyframe may take at most a quarter of the bandwidth.
constexpr double keyframeBandwidthShare = 0.25;
constexpr double minBudgetRateBps = 200'000;
constexpr double budgetFloorLogStepSec = 0.2;
constexpr int64_t anchorLossWindows = 2;
constexpr int64_t anchorMinTxBits = 600'000;
constexpr double anchorSendShare = 0.7;
constexpr double dynQpUnderuseShare = 0.6;
constexpr int64_t dynQpStepDown = 3;
constexpr int64_t dynQpStepUp = 6;
constexpr int64_t dynQpMin = 12;
constexpr int64_t dynQpMax = 51;

std::string clogText(const GovernorDecision& d) {
  if (!d.engaged) return "off";
  int64_t capK = d.capBps == GovernorDecision::noCap ? 0 : d.capBps / 1000;
  return "P" + str(d.phase) + "/" + str(capK) + "k";
}

// Why tolerance is not entered yet: "🛰 czekam (…)".
std::string radioWaitLine(const AdaptationState& a, bool delayQuiet, bool rxOk, const WindowLoss& loss,
                          const std::string& overuseAgo) {
  std::string reasons;
  auto add = [&reasons](const std::string& r) { reasons += (reasons.empty() ? "" : " · ") + r; };
  if (!delayQuiet) add("delay overuse " + overuseAgo + "s temu");
  if (!rxOk) add("goodput " + str(asInt(a.rxEwmaSlow / 1000)) + "k < 75% oferty");
  if (loss.lossShare > loss.radioBaseLoss)
    add("straty " + str(asInt(loss.lossShare * 100)) + "% > próg " + str(asInt(loss.radioBaseLoss * 100)) + "%");
  return "🛰 czekam (" + str(a.radioOkTicks) + "/5): " + (reasons.empty() ? "warunki OK, zbieram okna" : reasons);
}

}  // namespace

std::string windowSummary(SessionState& s, const FeedbackWindow& w, const FrameFeedback& fb, int64_t appliedBps,
                          int64_t encoderMaxQP) {
  const AdaptationState& a = s.adaptation;
  const GeometryState& g = s.geometry;
  KeyframeState& kf = s.keyframes;
  std::string line =
      "📶 rx=" + str(fb.recvRateKbps) + "kbps applied=" + str(appliedBps / 1'000'000) + "M enc=" +
      str(a.lastSetBitrate / 1000) + "k straty=" + str(w.lost) + "/60 fecLoss=" + str(asInt(a.fecLossEwma * 100)) +
      "% | " + linkRegimeName(w.link.regime) + " zator=" + clogText(w.decision) + " QP=" + str(encoderMaxQP) +
      " | skład=" + str(w.assembleSumUs / w.samples / 1000) + "/" + str(w.assembleMaxUs / 1000) + "ms dekod=" +
      str(w.decodeSumUs / w.samples / 1000) + "/" + str(w.decodeMaxUs / 1000) + "ms nack=" + str(w.nackSum) +
      " | 🔑kf=" + fixed(keyframeIntervalInForce(kf), 2) + "s idr=" + str(kf.idrReqWindow) + "req/" +
      str(kf.idrForcedWindow) + "kf gop=" + str(kf.gopForcedWindow) + " kfB=" + str(kf.lastIdrBytes / 1000) +
      "k | 🪜 detal " + str(g.softPermille) + "‰ fps " + str(g.softFpsTarget) + " | 📊 tx " +
      str(s.diag.diagTxPktsLog) + " dgram";
  kf.idrReqWindow = kf.idrForcedWindow = kf.gopForcedWindow = 0;
  s.diag.diagTxPktsLog = 0;
  return line;
}

WindowLoss averageSlowLoss(AdaptationState& a, const FeedbackWindow& w) {
  double lossW = static_cast<double>(w.lost) / FeedbackWindow::feedbacks;
  double residW = static_cast<double>(w.residualLost) / FeedbackWindow::feedbacks;
  a.rawLossSlowEwma = slowLossKeep * a.rawLossSlowEwma + (1 - slowLossKeep) * lossW;
  a.residualLossSlowEwma = slowLossKeep * a.residualLossSlowEwma + (1 - slowLossKeep) * residW;
  return {lossW, std::max(radioBaseMin, a.rawLossSlowEwma + radioBaseMargin)};
}

void radioTolerance(AdaptationState& a, BitrateController& bc, bool enabled, const WindowLoss& loss, int64_t appliedBps,
                    uint64_t nowUs, std::vector<std::string>& lines) {
  auto sinceOveruse = ageUs(nowUs, a.lastDelayOveruseUs);
  bool delayQuiet = !sinceOveruse || *sinceOveruse > radioDelayQuietUs;
  bool rxOk = radioRxShare * static_cast<double>(appliedBps) <= a.rxEwmaSlow;
  bool good = rxOk && delayQuiet && loss.lossShare <= loss.radioBaseLoss &&
              (a.fecLossEwma > radioQuietParityLoss || a.rawLossSlowEwma > radioMinBaseLoss);
  a.radioOkTicks = std::min(radioTicksMax, good ? a.radioOkTicks + 1 : std::max<int64_t>(0, a.radioOkTicks - 2));
  bool tolerant = false;
  if (enabled) {
    tolerant = a.radioTolerant ? a.radioOkTicks > radioTicksToStay
                               : a.radioOkTicks > radioTicksToEnter && nowUs >= a.radioCooldownUntilUs;
  }
  std::string overuseAgo = sinceOveruse ? str(static_cast<int64_t>(*sinceOveruse / 1'000'000)) : "∞";
  if (tolerant != a.radioTolerant) {
    lines.push_back(tolerant ? "🛰 tolerancja strat radiowych ON (baza " + str(asInt(a.rawLossSlowEwma * 100)) +
                                   "%, delay płaski " + overuseAgo + "s, goodput " + str(asInt(a.rxEwmaSlow / 1000)) +
                                   "k)"
                             : std::string("🛰 tolerancja strat radiowych OFF (warunki ustały)"));
  } else if (!tolerant && a.feedbackCount % radioWaitLogEvery == 0 &&
             !(a.fecLossEwma <= radioQuietParityLoss && a.rawLossSlowEwma <= radioMinBaseLoss)) {
    lines.push_back(radioWaitLine(a, delayQuiet, rxOk, loss, overuseAgo));
  }
  a.radioTolerant = tolerant;
  bc.radioLossTolerant = tolerant;
  bc.goodputHintBps = asInt(a.rxEwmaSlow);
}

void averageMotion(GeometryState& g, const DiagnosticsState& diag) {
  g.motionEwma = 0.85 * g.motionEwma + 0.15 * std::min(1.0, static_cast<double>(diag.diagSckFps) / motionFullFps);
}

bool keyframeBudgetFloor(KeyframeState& kf, int64_t appliedBps, std::vector<std::string>& lines) {
  if (!kf.kfAdaptive || kf.lastIdrBytes < 1) return false;
  double before = kf.kfController.intervalSec();
  double floorSec = std::min(kf.kfController.growCeilSec(),
                             static_cast<double>(kf.lastIdrBytes) * 8 /
                                 std::max(minBudgetRateBps, keyframeBandwidthShare * static_cast<double>(appliedBps)));
  kf.kfController.setBudgetFloor(floorSec);
  double after = kf.kfController.intervalSec();
  if (after > before + budgetFloorLogStepSec) {
    lines.push_back("🔑 keyframe " + str(kf.lastIdrBytes / 1000) + "k przy ofercie " + str(appliedBps / 1000) +
                    "k → interwał min " + fixed(after, 1) + "s (≤25% pasma)");
  }
  if (after == before) return false;
  kf.kfEpoch += 1;
  return true;
}

void throughputAnchor(AdaptationState& a, BitrateController& bc, const FeedbackWindow& w, int64_t txBits,
                      std::vector<std::string>& lines) {
  if (w.lost <= 0) {
    a.lossWindowRun = 0;
    return;
  }
  a.lossWindowRun += 1;
  int64_t rx = asInt(a.recvRateEwma);
  if (a.lossWindowRun >= anchorLossWindows && txBits > anchorMinTxBits && a.recvRateEwma > 0 &&
      anchorSendShare * static_cast<double>(txBits) > static_cast<double>(rx)) {
    if (auto anchored = bc.anchor(rx * 12 / 10)) {
      lines.push_back("🪢 kotwica przepustowości: wysyłam " + str(txBits / 1000) + "k, dochodzi " + str(rx / 1000) +
                      "k → oferta " + str(*anchored / 1'000'000) + "M");
    }
  }
}

void dynamicQp(AdaptationState& a, const FeedbackWindow& w, int64_t txBits, int64_t appliedBps,
               bool encoderKeepsUp) {
  if (w.decision.engaged || w.lost != 0 || a.cloggedNow) {
    a.dynQp = std::min(dynQpMax, a.dynQp + dynQpStepUp);
    return;
  }
  if (!encoderKeepsUp) {
    if (a.dynQp < AdaptationState::defaultDynQp)
      a.dynQp = std::min(AdaptationState::defaultDynQp, a.dynQp + dynQpStepDown);
    return;
  }
  if (appliedBps >= w.sharpFloorBps &&
      static_cast<double>(txBits) / static_cast<double>(std::max<int64_t>(1, appliedBps)) < dynQpUnderuseShare)
    a.dynQp = std::max(dynQpMin, a.dynQp - dynQpStepDown);
}

bool keyframeIntervalByLosses(KeyframeState& kf, const SessionTunables& t, const FeedbackWindow& w,
                              int64_t appliedBps, bool encoderKeepsUp, std::vector<std::string>& lines) {
  if (!kf.kfAdaptive) return false;
  bool ample = t.kfShortOnAmpleEnabled && appliedBps >= t.kfAmpleMinBps && encoderKeepsUp;
  auto moved = kf.kfController.onWindow(w.lost, ample);
  if (!moved) return false;
  kf.kfEpoch += 1;
  lines.push_back("🔑 keyframe(AIMD) → " + fixed(*moved, 2) + "s");
  return true;
}

bool encoderKeepsUp(const GeometryState& g, const DiagnosticsState& d, bool software) {
  return !software || (!g.budgetCappedNow && d.diagDrop <= keepUpToleratedDrops);
}

bool codingFloorStep(AdaptationState& a, bool encoderKeepsUp, std::vector<std::string>& lines) {
  using F = CodingFloor;
  const int64_t before = a.codingFloorQP;
  if (!encoderKeepsUp) {
    a.keptUpWindows = 0;
    a.codingFloorQP = before == 0 ? F::startQP : std::min(F::maxQP, before + F::stepUp);
  } else if (before > 0 && ++a.keptUpWindows >= F::keptUpWindowsToLower) {
    a.keptUpWindows = 0;
    a.codingFloorQP = before - F::stepDown < F::startQP ? 0 : before - F::stepDown;
  }
  if (a.codingFloorQP == before) return false;
  lines.push_back(a.codingFloorQP == 0 ? std::string("🎯 podłoga QP enkodera zdjęta — enkoder nadąża")
                                       : "🎯 podłoga QP enkodera " + str(a.codingFloorQP) +
                                             (a.codingFloorQP > before ? " — enkoder nie nadąża" : " — enkoder nadąża"));
  return true;
}

}  // namespace vela
