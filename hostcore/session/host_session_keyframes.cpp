// The keyframe policy, the push of the interval in force into the encoder, the keyframe made of a
// still desktop's picture, and the late answer to a keyframe request the limit dropped.
#include <cstdio>

#include "hostcore/engines/capture_engine.hpp"
#include "hostcore/engines/encoder_engine.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/idr_request_limiter.hpp"
#include "hostcore/session/keyframe_policy.hpp"
#include "hostcore/session/session_clamps.hpp"

namespace vela {

namespace {

// A wanted keyframe is made of the last picture at once, and looked after this often until a picture
// took it or this many looks passed (a new size's first picture can take a while to come, and a still
// picture of the old size is no use).
constexpr uint64_t stillPictureWaitUs = 50'000;
constexpr int stillPictureLooks = 20;

}  // namespace

void HostSession::setKeyframePolicy(bool adaptive, double fixedSec) {
  double inForce;
  {
    Locked locked(*this);
    setKeyframePolicyFields(locked->keyframes, adaptive, fixedSec);
    locked->keyframes.kfEpoch += 1;
    inForce = keyframeIntervalInForce(locked->keyframes);
  }
  applyKeyframeToEncoder();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", inForce);
  log(std::string("🔑 keyframe: ") + (adaptive ? "adaptacyjny (AIMD)" : "stały") + " → " + seconds + "s");
}

void HostSession::applyKeyframeToEncoder() {
  for (;;) {
    double interval;
    std::shared_ptr<EncoderEngine> encoder;
    int64_t epoch;
    {
      Locked locked(*this);
      interval = encoderKeyframeIntervalSec(locked->keyframes, locked->adaptation);
      encoder = locked->engines.encoder;
      epoch = locked->keyframes.kfEpoch;
    }
    // The encoder takes its own lock; the session's is never held with it. A policy change that lands
    // while the interval is on its way moves the epoch, and the loop pushes again.
    if (encoder) encoder->setKeyframeInterval(clampedKeyframeSec(interval));
    Locked locked(*this);
    if (locked->keyframes.kfEpoch == epoch) return;
  }
}

void HostSession::keyframeFromStillPicture() { lookForStillPicture(stillPictureLooks); }

void HostSession::lookForStillPicture(int looksLeft) {
  std::shared_ptr<CaptureEngine> capture;
  {
    Locked locked(*this);
    const auto& s = locked.state();
    if (s.identity.disconnected || s.path.transportCancelled) return;
    if (!s.keyframes.forceKeyframeNext && !s.keyframes.ltrPendingRefresh) return;  // a picture took it
    capture = s.engines.capture;
  }
  if (!capture) return;
  // Handed over at once: a newer picture on its way only follows it.
  capture->repeatLastPicture();
  if (looksLeft <= 1) return;
  std::weak_ptr<HostSession> weak = weak_from_this();
  deps_.scheduler->after(stillPictureWaitUs, [weak, looksLeft] {
    if (auto self = weak.lock()) self->lookForStillPicture(looksLeft - 1);
  });
}

void HostSession::awaitDeferredIdrGap() {
  std::optional<uint64_t> dueInUs;
  {
    Locked locked(*this);
    auto& keyframes = locked->keyframes;
    const auto& s = locked.state();
    if (!s.identity.disconnected && !s.path.transportCancelled)
      dueInUs = deferredIdrDueInUs(keyframes, s.adaptation, nowUs());
    keyframes.idrDeferralArmed = dueInUs && *dueInUs > 0;
    if (dueInUs && *dueInUs == 0) {
      const bool refresh = grantIdrRequest(keyframes, nowUs(), keyframes.idrDeferredPermitsRefresh) ==
                           IdrVerdict::ltrRefresh;
      locked.log(refresh ? "IDR_REQUEST odłożony → LTR-refresh po odstępie limitu"
                         : "IDR_REQUEST odłożony → wymuszam keyframe po odstępie limitu");
    }
  }
  if (!dueInUs) return;
  if (*dueInUs == 0) {
    keyframeFromStillPicture();
    return;
  }
  deps_.scheduler->after(*dueInUs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->awaitDeferredIdrGap();
  });
}

}  // namespace vela
