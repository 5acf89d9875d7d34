#pragma once
// The steps over the session's state that start a stream or a new generation of it: what the client's
// hello says, the link memory's seed, engine setup's fresh averages and seeded relief, and a
// reconfiguration's new generation with its bitrate controller. Each is pure logic; the caller holds the
// session mutex. They are defined beside the drivers that run them (host_session_hello.cpp,
// host_session_engines.cpp, host_session_reconfigure.cpp).
#include <cstdint>
#include <memory>
#include <optional>

#include "hostcore/session/session_callbacks.hpp"
#include "hostcore/session/session_state.hpp"
#include "hostcore/session/session_tunables.hpp"
#include "platform/runtime/json_store.hpp"
#include "protocol/messages.hpp"

namespace vela {

class EncoderEngine;

// The link the device had last time: its start rate (capped after a recent loss, which also seeds
// relief), what it proved, a chronic window, and a WAN start with its keyframe copy and quantiser floor.
void applyLinkSeed(SessionState& s, const LinkSeed& seed, uint64_t nowUs);
// What the client says it can do (Opus, microphone, camera, remote unlock) and whether it comes
// through a VPN; true when that ends the LAN session's pacing.
bool noteClientCaps(SessionState& s, const ClientHello& hello);
// New engines start with the stream's averages, the clog verdict and the retransmission budget fresh.
void resetStreamAverages(AdaptationState& a, RetransmitState& r);
// A link remembered with a fresh loss episode starts in loss relief: frames duplicated for 5 s, relief
// for 8 s, slow recovery for 30 s, and a soft picture on a link that proved little. True when it does.
bool startSeededRelief(SessionState& s, const SessionTunables& t, uint64_t nowUs);
// A new generation starts with no long-term references and a keyframe, at the new coded size.
void startGeneration(SessionState& s, const std::shared_ptr<EncoderEngine>& encoder, int64_t pw, int64_t ph,
                     uint32_t displayID);
// The bitrate controller for the new size starts where the old one was, with what it had proven, and
// the encoder's averages start again.
void rebuildBitrateController(AdaptationState& a, const KeyframeState& k, int64_t pw, int64_t ph, int64_t fps,
                              std::optional<int64_t> capBps, const tavlo::Settings& settings);

}  // namespace vela
