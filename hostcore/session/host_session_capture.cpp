// The capture callback and the encode job: a short driver over the steps of capture_frame_steps.hpp,
// which captured frames are encoded (clog halving, frame-rate pacing, back-pressure, forced keyframes),
// the keyframe timer and the capture statistics.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/session/capture_frame_steps.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "hostcore/session/session_time.hpp"
#include "platform/runtime/checked_number.hpp"

namespace vela {

namespace {

constexpr int64_t statsEveryFrames = 60;
constexpr int64_t maxEncodePending = 1;        // a frame is submitted only while at most this many wait
constexpr int64_t maxEncoderInFlight = 5;      // nor while the encoder holds this many
// A software encoder codes one frame at a time: a second frame waiting in it keeps it busy; a third
// only waits longer (the throughput stays the same) and stretches every frame's latency by an encode,
// unless the encoder codes faster than the frames come (see softwareEncoderInFlight).
constexpr int64_t minSoftwareEncoderInFlight = 2;
constexpr int64_t maxSoftwareEncoderInFlight = 3;
constexpr uint64_t slowCaptureIntervalUs = 41'667;  // slower than 24 fps
constexpr int64_t slowSourceFpsCap = 24;
constexpr int64_t sourceFpsRaiseStep = 5;
constexpr uint64_t sourceFpsRaiseEveryUs = 1'000'000;

}  // namespace

// The steps are inlined into the callback, as cheap per frame as the one body they were cut from.
[[gnu::flatten]]
void HostSession::onCapturedFrame(const std::shared_ptr<const tavlo::Nv12Buffer>& pixelBuffer,
                                  uint64_t captureTimestampUs) {
  const uint64_t now = nowUs();
  refreshCapacityIfDue(now);
  if (isolationGateBlocks(now)) return;
  CaptureVerdict verdict;
  std::shared_ptr<EncoderEngine> encoder;
  {
    Locked locked(*this);
    encoder = locked->engines.encoder;
    verdict = chooseCapturedFrame(locked.state(), now, encoder && !encoder->hardwareAccelerated());
  }
  if (verdict.fpsChanged && encoder) encoder->setEffectiveFps(verdict.effFps);
  std::optional<uint64_t> submitUs;
  if (!verdict.paused && !verdict.drop && admitToEncoder(verdict, encoder.get())) {
    postEncode(pixelBuffer, captureTimestampUs, verdict);
    submitUs = nowUs() - now;
  }
  // Every captured frame counts towards the statistics, the ones not encoded too.
  std::optional<CaptureStats> stats;
  {
    Locked locked(*this);
    stats = closeCaptureStats(locked.state(), verdict.count, submitUs, now);
  }
  if (stats) {
    log("📡 SCK: " + std::to_string(stats->fps) + " fps (interwał " + std::to_string(stats->intervalUs / 1000) +
        "ms), submit-enkod avg " + std::to_string(stats->submitAvgUs() / 1000) + "ms, enkod-drop " +
        std::to_string(stats->dropped) + "/" + std::to_string(statsEveryFrames));
  }
}

void HostSession::refreshCapacityIfDue(uint64_t now) {
  bool capacityDue;
  int64_t targetFps;
  {
    Locked locked(*this);
    const auto& g = locked->geometry;
    capacityDue = g.lastCapacityDrainUs == 0 || now < g.lastCapacityDrainUs || now - g.lastCapacityDrainUs > 999'999;
    targetFps = g.targetFps;
  }
  if (capacityDue) {
    updateEncoderCapacity(targetFps);
    updateSurfaceLadder();
  }
}

bool HostSession::admitToEncoder(const CaptureVerdict& verdict, const EncoderEngine* encoder) {
  const int64_t inFlight = encoder ? encoder->framesInFlight() : 0;
  const bool software = encoder && !encoder->hardwareAccelerated();
  Locked locked(*this);
  auto& send = locked->send;
  const auto& g = locked->geometry;
  // What the encoder was measured to carry, not the budget it started from (a stored or default value).
  const int64_t softwareLimit =
      softwareEncoderInFlight(g.capacityEwmaPxFps, tavlo::saturatingMul(g.currentPw, g.currentPh), verdict.effFps);
  if (!verdict.forceKeyframe && !verdict.ltrRefresh &&
      encoderBusy(send.encodePending, inFlight, software, softwareLimit)) {
    send.encodeDropped += 1;
    return false;
  }
  send.encodePending += 1;
  return true;
}

void HostSession::postEncode(const std::shared_ptr<const tavlo::Nv12Buffer>& pixelBuffer, uint64_t captureTimestampUs,
                             CaptureVerdict& verdict) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  components_.encodeQueue->post([weak, pixelBuffer, captureTimestampUs, forceKF = verdict.forceKeyframe,
                                 ltrRefresh = verdict.ltrRefresh, tokens = std::move(verdict.tokens)] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<EncoderEngine> encoder;
    {
      Locked locked(*self);
      encoder = locked->engines.encoder;
    }
    if (encoder) {
      auto frame = self->softFiltered(self->hqDownscaled(pixelBuffer));
      encoder->encode(frame, captureTimestampUs, forceKF, ltrRefresh, tokens);
    }
    Locked locked(*self);
    locked->send.encodePending -= 1;
  });
}

CaptureVerdict chooseCapturedFrame(SessionState& s, uint64_t now, bool softwareEncoder) {
  CaptureVerdict v;
  auto& g = s.geometry;
  v.paused = g.videoPaused;
  const bool asked = std::exchange(s.keyframes.forceKeyframeNext, false);
  v.ltrRefresh = std::exchange(s.keyframes.ltrPendingRefresh, false);
  v.count = ++s.send.capturedFrames;
  const bool exempt = asked || v.ltrRefresh || v.paused;
  if (!exempt && s.adaptation.cloggedNow && v.count % 2 == 1) v.drop = true;  // halving under clog

  // A software encoder's frames keep the bit budget of the stream's rate when its measured capacity
  // paces them below it: budgeted at the capped rate, each was larger, slower to code, and the
  // capacity measured on them lower still. Lighter, they raise the capacity and so the cap.
  const int64_t budgetCap = softwareEncoder ? GeometryState::maxFps : g.encFpsCap;
  v.effFps = std::min({g.softFpsTarget, budgetCap, g.targetFps, g.sourceFpsCap, g.decodeFpsCap});
  v.forceKeyframe = keyframeTimerDue(s.keyframes, s.adaptation, asked, v.paused, now);
  if (v.effFps != g.lastEffFpsApplied) {
    g.lastEffFpsApplied = v.effFps;
    v.fpsChanged = true;
  }
  // Frames are paced to the stream's rate against the source's measured one (the source cap, which
  // only describes the source, stays out of it): a source slower than the stream keeps every frame,
  // a faster one is thinned evenly in time.
  const int64_t paceFps = std::min({g.softFpsTarget, g.encFpsCap, g.targetFps, g.decodeFpsCap});
  if (!v.drop && !v.forceKeyframe && !v.ltrRefresh && !v.paused && !s.adaptation.cloggedNow &&
      !g.framePacer.due(now, paceFps, s.diag.diagSckFps)) {
    v.drop = true;
  }
  if (!v.drop && !v.paused) g.framePacer.kept(now, paceFps);
  if (!v.drop) v.tokens = std::exchange(s.keyframes.ltrAckedVTTokens, {});
  auto& d = s.diag;
  if (d.lastCaptureUs != 0) {
    d.captureIntervalSumUs += now - std::min(now, d.lastCaptureUs);
    d.captureIntervalCount += 1;
  }
  d.lastCaptureUs = now;
  return v;
}

bool keyframeTimerDue(KeyframeState& k, const AdaptationState& a, bool forced, bool paused, uint64_t now) {
  if (forced) {
    k.lastIdrWallUs = now;
    return true;
  }
  if (paused || k.lastIdrWallUs == 0) return false;
  // The interval the encoder is given (relief and WAN floor included): the encoder's own limit stands
  // behind this timer, so the timer is what brings the keyframes at that interval.
  const double interval = encoderKeyframeIntervalSec(k, a);
  if (double(now - std::min(now, k.lastIdrWallUs)) < interval * 1'000'000.0) return false;
  k.gopForcedWindow += 1;
  k.lastIdrWallUs = now;
  return true;
}

bool encoderBusy(int64_t encodePending, int64_t inFlight, bool software, int64_t softwareLimit) {
  // For a software encoder, frames still on the way to it count as held by it.
  const bool full = software ? inFlight + encodePending >= softwareLimit : inFlight >= maxEncoderInFlight;
  return encodePending > maxEncodePending || full;
}

int64_t softwareEncoderInFlight(double capacityPxFps, int64_t area, int64_t fps) {
  if (!(capacityPxFps > 0) || area <= 0 || fps <= 0) return minSoftwareEncoderInFlight;
  const double frameSec = static_cast<double>(area) / capacityPxFps;
  const double intervalSec = 1.0 / static_cast<double>(fps);
  // A frame waits behind (limit − 1) frames' coding: at most one interval.
  const double behind = std::floor(intervalSec / frameSec + 1e-9);
  return std::clamp<int64_t>(1 + tavlo::truncateSaturating<int64_t>(behind), minSoftwareEncoderInFlight,
                             maxSoftwareEncoderInFlight);
}

std::optional<CaptureStats> closeCaptureStats(SessionState& s, int64_t count, std::optional<uint64_t> submitUs,
                                              uint64_t now) {
  auto& d = s.diag;
  if (submitUs) {
    d.submitSumUs += *submitUs;
    d.submitCount += 1;
  }
  if (count % statsEveryFrames != 0) return std::nullopt;
  const int64_t n = d.captureIntervalCount;
  const uint64_t sum = d.captureIntervalSumUs, submitSum = d.submitSumUs;
  const int64_t submitted = d.submitCount;
  d.captureIntervalSumUs = 0;
  d.submitSumUs = 0;
  d.submitCount = 0;
  d.captureIntervalCount = 0;
  if (n < 1) return std::nullopt;
  const uint64_t avg = sum / uint64_t(n);
  const uint64_t div = avg == 0 ? 1 : avg;
  CaptureStats stats{int64_t(1'000'000 / div), avg, submitSum, submitted, std::exchange(s.send.encodeDropped, 0)};
  d.diagSckFps = stats.fps;
  d.diagSckIntervalMs = int64_t(avg / 1000);
  d.diagDrop = stats.dropped;
  followSourceFps(s.geometry, div, stats.fps, now);
  return stats;
}

void followSourceFps(GeometryState& g, uint64_t intervalUs, int64_t fps, uint64_t now) {
  const int64_t cap = intervalUs >= slowCaptureIntervalUs ? slowSourceFpsCap : std::min<int64_t>(fps, 60);
  if (cap < g.sourceFpsCap) {
    g.sourceFpsCap = cap;
  } else if (cap > g.sourceFpsCap && !isWithin(now, g.lastSrcFpsRaiseUs, sourceFpsRaiseEveryUs + 1)) {
    g.sourceFpsCap = std::min(g.sourceFpsCap + sourceFpsRaiseStep, cap);
    g.lastSrcFpsRaiseUs = now;
  }
}

}  // namespace vela
