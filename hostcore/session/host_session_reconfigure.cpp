// Reconfiguration: the encoder and the bitrate controller rebuilt for a new coded size (a new
// video configuration generation), the display brought to the mode first, capture and input following.
// A short driver over named steps: the old encoder stopped, the display's mode, the capture's size, the
// injector's display, the new encoder, and the new generation installed with its bitrate controller.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "hostcore/engines/capture_engine.hpp"
#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/engines/input_injector.hpp"
#include "hostcore/session/capture_size.hpp"
#include "hostcore/session/frame_send_math.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "hostcore/session/session_start_steps.hpp"
#include "platform/runtime/checked_number.hpp"

namespace vela {

namespace {

// A new encoder starts at this rate when there is no controller to ask.
constexpr int64_t rebuildStartBps = 12'000'000;

int64_t scaledSide(double scale, int64_t base) {
  return tavlo::truncateSaturating<int64_t>(scale * static_cast<double>(base));
}

}  // namespace

void startGeneration(SessionState& s, const std::shared_ptr<EncoderEngine>& encoder, int64_t pw, int64_t ph,
                     uint32_t displayID) {
  s.identity.generation = static_cast<uint16_t>(s.identity.generation + 1);
  s.send.configSent = false;
  s.geometry.fpsDirty = false;
  auto& k = s.keyframes;
  k.ltrPendingRefresh = false;
  k.ltrHaveAcked = false;
  k.ltrAckedVTTokens.clear();
  k.ltrWireToVT.clear();
  k.ltrNextWire = 0;
  k.forceKeyframeNext = true;
  ++k.kfEpoch;
  s.geometry.currentPw = pw;
  s.geometry.currentPh = ph;
  s.engines.providedDisplay = ProvidedDisplay{displayID, pw, ph};
  s.engines.encoder = encoder;
  auto& w = s.warm;
  w.warmPxW = pw;
  w.warmPxH = ph;
  w.warmFps = s.geometry.targetFps;
  w.warmDisplayID = displayID;
  if (auto window = s.geometry.lastResizeWindowPx) std::tie(w.warmHelloW, w.warmHelloH) = *window;
}

void rebuildBitrateController(AdaptationState& a, const KeyframeState& k, int64_t pw, int64_t ph, int64_t fps,
                              std::optional<int64_t> capBps, const tavlo::Settings& settings) {
  int64_t start = a.bitrateController ? a.bitrateController->appliedBitrate() : rebuildStartBps;
  int64_t proven = a.bitrateController ? a.bitrateController->provenRateBps() : 0;
  double floorInterval = keyframeIntervalInForce(k);
  a.bitrateController = std::make_unique<BitrateController>(pw, ph, fps, start, bitrateFloorBps(pw, ph, floorInterval),
                                                            capBps, settings);
  a.bitrateController->plateau = a.wanLink;
  if (proven >= 1) a.bitrateController->seedProven(proven);
  a.lastSetBitrate = 0;
  a.lastAppliedMaxQP = AdaptationState::defaultMaxQP;
  a.lastDataRateShort = -1;
  a.overshootEwma = 1.0;
  a.ovsWarmupTicks = 0;
  // The new encoder has no coding floor: at its new size it may keep up without one.
  a.codingFloorQP = 0;
  a.keptUpWindows = 0;
}

std::shared_ptr<EncoderEngine> HostSession::makeStreamEncoder(int64_t pw, int64_t ph, int64_t fps, int64_t bitrate,
                                                               double keyframeSec) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  // The same output handler, log and statistics as engine setup gives its encoder, for the new size.
  auto encoder = deps_.engines->makeEncoderEngine(pw, ph, fps, bitrate, keyframeSec,
                                                  [weak, points = streamPointsOf(pw, ph)](const EncodedFrame& frame) {
                                                    if (auto self = weak.lock()) {
                                                      self->handleEncoded(frame, points.first, points.second);
                                                    }
                                                  });
  std::shared_ptr<CaptureEngine> capture;
  {
    Locked locked(*this);
    capture = locked->engines.capture;
  }
  if (capture) {
    wireEngines(encoder, capture, pw, ph);
  } else {
    encoder->setOnLog([weak](const std::string& line) {
      if (auto self = weak.lock()) self->log(line);
    });
  }
  return encoder;
}

void HostSession::reconfigure(int64_t pw, int64_t ph) {
  ResizeStart start;
  if (!stopEncoderForResize(pw, ph, start)) return;
  if (!mirror_) {
    // Refused (the session is ending, or 15 s of another session's display work): capture and encoder
    // still follow the new size on the display as it is.
    if (auto lease = takeDisplayGate("ensureDisplayMode")) ensureDisplayModeGated(start.bw, start.bh, start.scale);
  }
  const int64_t fps = resizeCapture(pw, ph);
  double interval;
  const uint32_t displayID = rebindInjectorForResize(start, interval);
  auto encoder = makeStreamEncoder(pw, ph, fps, rebuildStartBps, interval);
  const bool ended = !installReconfigured(encoder, pw, ph, displayID);
  if (ended && encoder) encoder->invalidate();
  // The new size's first picture may have come before the new encoder did, and a still desktop sends
  // no other.
  if (!ended) keyframeFromStillPicture();
}

bool HostSession::stopEncoderForResize(int64_t pw, int64_t ph, ResizeStart& start) {
  std::shared_ptr<EncoderEngine> old;
  {
    Locked locked(*this);
    start.provided = locked->engines.providedDisplay;
    if (!start.provided) return false;
    start.scale = locked->geometry.scaleS;
    start.bw = locked->geometry.baseW;
    start.bh = locked->geometry.baseH;
    locked.log("resize → capture " + std::to_string(pw) + "×" + std::to_string(ph));
    // From here frames find no encoder until the new one is installed.
    old = std::exchange(locked->engines.encoder, nullptr);
  }
  if (old) old->invalidate();
  return true;
}

int64_t HostSession::resizeCapture(int64_t& pw, int64_t& ph) {
  std::shared_ptr<CaptureEngine> capture;
  std::pair<int64_t, int64_t> captureSize{pw, ph};
  int64_t fps;
  {
    Locked locked(*this);
    capture = locked->engines.capture;
    fps = locked->geometry.targetFps;
    if (!mirror_) {
      // The client's window may ask for more than the display could take: the stream is never larger
      // than the display it is captured from, and the pending size follows so the task does not rebuild
      // again for a size it can never reach.
      auto& g = locked->geometry;
      const auto asked = std::pair{pw, ph};
      std::tie(pw, ph) = fitWithin(pw, ph, g.displayPixelW, g.displayPixelH);
      if (std::pair{g.pendingResizePw, g.pendingResizePh} == asked) {
        g.pendingResizePw = pw;
        g.pendingResizePh = ph;
      }
      GeometryState next = g;
      next.currentPw = pw;
      next.currentPh = ph;
      captureSize = captureSizeForMode(next, false);
    }
  }
  if (capture) capture->updateSize(captureSize.first, captureSize.second, fps);
  return fps;
}

uint32_t HostSession::rebindInjectorForResize(const ResizeStart& start, double& keyframeSec) {
  uint32_t displayID = start.provided->displayID;
  std::shared_ptr<InputInjector> injector;
  {
    Locked locked(*this);
    if (locked->engines.providedDisplay) displayID = locked->engines.providedDisplay->displayID;
    injector = locked->engines.injector;
    keyframeSec = keyframeIntervalInForce(locked->keyframes);
  }
  auto points = mirror_ ? std::pair<int64_t, int64_t>{0, 0}
                        : realDisplayPoints(displayID, scaledSide(start.scale, start.bw) / 2,
                                            scaledSide(start.scale, start.bh) / 2);
  if (injector) injector->setDisplay(displayID, points.first, points.second);
  return displayID;
}

bool HostSession::installReconfigured(const std::shared_ptr<EncoderEngine>& encoder, int64_t pw, int64_t ph,
                                      uint32_t displayID) {
  const auto cap = wireCapBps(deps_.settings->getInt("tl.wireCapKbps"));
  Locked locked(*this);
  auto& s = locked.state();
  // Torn down or closed meanwhile: nothing may outlive the session, least of all a new encoder.
  if (s.identity.disconnected || s.path.transportCancelled) return false;
  startGeneration(s, encoder, pw, ph, displayID);
  rebuildBitrateController(s.adaptation, s.keyframes, pw, ph, s.geometry.targetFps, cap, *deps_.settings);
  locked.log("✅ rekonfiguracja gen " + std::to_string(s.identity.generation) + ": " + std::to_string(pw) + "×" +
             std::to_string(ph));
  return true;
}

}  // namespace vela
