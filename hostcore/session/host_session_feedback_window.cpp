// The adaptation's work once per window of 60 feedbacks: the summary line, the slow loss averages,
// radio-loss tolerance, the motion average, the diagnostics snapshot, the keyframe budget floor, the
// throughput anchor, dynamic QP and the keyframe interval (its steps: feedback_window_steps.cpp).
//
// The keyframe budget floor, the throughput anchor and dynamic QP run whether or not the owner listens
// for diagnostics: a host without a panel adapts like one with it. Only building and delivering the
// snapshot depend on the callback.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/session/feedback_window.hpp"
#include "hostcore/session/feedback_window_steps.hpp"
#include "hostcore/session/host_session_locked.hpp"

namespace vela {

void HostSession::closeFeedbackWindow(const FeedbackWindow& w, const FrameFeedback& fb) {
  const uint64_t now = w.nowUs;
  std::shared_ptr<EncoderEngine> encoder;
  {
    Locked locked(*this);
    encoder = locked->engines.encoder;
  }
  int64_t qp = encoder ? encoder->currentMaxQP() : w.decision.maxFrameQP;
  const bool software = encoder && !encoder->hardwareAccelerated();

  bool diagnosticsWanted = static_cast<bool>(callbacks()->onDiagnostics);
  std::optional<DiagSnapshot> snapshot;
  bool intervalMoved = false;
  std::optional<int64_t> codingFloor;
  {
    Locked locked(*this);
    SessionState& s = locked.state();
    AdaptationState& a = s.adaptation;
    BitrateController* bc = a.bitrateController.get();
    if (!bc) return;
    const int64_t applied = bc->appliedBitrate();
    std::vector<std::string> lines;
    lines.push_back(windowSummary(s, w, fb, applied, qp));
    WindowLoss loss = averageSlowLoss(a, w);
    radioTolerance(a, *bc, tunables_.radioTolerantEnabled, loss, applied, now, lines);
    averageMotion(s.geometry, s.diag);

    // The window's sent video, taken whether or not a snapshot is built.
    const int64_t txBits = s.diag.diagTxBytes * 8;
    const int64_t txFrames = s.diag.diagTxFrames;
    if (diagnosticsWanted) snapshot = fillSnapshotLocked(s, w, fb, qp, now);
    s.diag.diagTxBytes = s.diag.diagTxFrames = s.diag.diagTxPkts = 0;
    s.diag.diagSentWindowUs = now;
    const bool keepsUp = encoderKeepsUp(s.geometry, s.diag, software);
    if (txFrames > 0 && s.geometry.currentPw >= 1) {
      intervalMoved = keyframeBudgetFloor(s.keyframes, applied, lines);
      throughputAnchor(a, *bc, w, txBits, lines);
      if (tunables_.dynamicQpEnabled) dynamicQp(a, w, txBits, applied, keepsUp);
    }
    if (keyframeIntervalByLosses(s.keyframes, tunables_, w, applied, keepsUp, lines)) intervalMoved = true;
    if (software && codingFloorStep(a, keepsUp, lines)) codingFloor = a.codingFloorQP;
    for (auto& line : lines) locked.log(std::move(line));
  }
  if (intervalMoved) applyKeyframeToEncoder();
  if (codingFloor && encoder) encoder->setCodingFloorQP(*codingFloor);
  if (snapshot) deliverSnapshot(std::move(*snapshot));
}

}  // namespace vela
