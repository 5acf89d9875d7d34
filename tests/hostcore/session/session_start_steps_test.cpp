// The steps that start a stream or a new generation of it, each on its own state: the link memory's
// seed, the client's capabilities and VPN path, engine setup's seeded relief, and a reconfiguration's
// new generation with its bitrate controller.
#include "hostcore/session/session_start_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "hostcore/session/frame_send_math.hpp"
#include "hostcore/session/keyframe_policy.hpp"

namespace vela {
namespace {

TEST(SessionStartSteps, ALinkSeedStartsTheStreamWhereTheDevicesLastLinkLeftIt) {
  SessionState clean;
  applyLinkSeed(clean, LinkSeed{5'000'000, false, false, 3'000'000, false}, 1'000);
  EXPECT_EQ(clean.adaptation.seededStartBps, 5'000'000);
  EXPECT_EQ(clean.adaptation.seededProvenBps, 3'000'000);
  EXPECT_FALSE(clean.adaptation.seedReliefPending);
  EXPECT_FALSE(clean.adaptation.wanLink);
  EXPECT_EQ(clean.adaptation.reliefChronicUntilUs, 0u);

  SessionState lossy;
  applyLinkSeed(lossy, LinkSeed{5'000'000, true, true, 0, true}, 1'000);
  EXPECT_EQ(lossy.adaptation.seededStartBps, 800'000) << "a recent loss restarts at most at 800 kbit/s";
  EXPECT_TRUE(lossy.adaptation.seedReliefPending);
  EXPECT_EQ(lossy.adaptation.reliefChronicUntilUs, 1'000u + 120'000'000u);
  EXPECT_TRUE(lossy.adaptation.wanLink);
  EXPECT_TRUE(lossy.keyframes.bootstrapIdrDupPending) << "the first keyframe on a WAN goes twice";
  EXPECT_TRUE(lossy.keyframes.bootstrapMinQPPending);
}

TEST(SessionStartSteps, TheClientsCapabilitiesAreNotedAndAVpnEndsLanPacing) {
  SessionState s;
  s.path.lanSession = true;
  ClientHello hello;
  hello.audioCaps = AudioCaps::opus;
  hello.featureCaps = FeatureCaps::micStream | FeatureCaps::viaVPN;
  EXPECT_TRUE(noteClientCaps(s, hello));
  EXPECT_FALSE(s.path.lanSession);
  EXPECT_TRUE(s.media.clientOpusCapable);
  EXPECT_TRUE(s.media.clientMicCapable);
  EXPECT_FALSE(s.media.clientCamCapable);
  EXPECT_FALSE(s.identity.clientUnlockCapable);
  EXPECT_TRUE(s.identity.clientVpn);
  EXPECT_FALSE(noteClientCaps(s, hello)) << "no LAN session left to end";
}

TEST(SessionStartSteps, ASeededReliefOpensItsWindowsOnceAndSoftensOnlyALinkThatProvedLittle) {
  const SessionTunables t;
  SessionState none;
  EXPECT_FALSE(startSeededRelief(none, t, 1'000));
  EXPECT_FALSE(none.adaptation.lossReliefActive);

  SessionState s;
  s.adaptation.seedReliefPending = true;
  s.adaptation.seededProvenBps = 1'000'000;
  EXPECT_TRUE(startSeededRelief(s, t, 1'000));
  EXPECT_FALSE(s.adaptation.seedReliefPending);
  EXPECT_TRUE(s.adaptation.lossReliefActive);
  EXPECT_EQ(s.adaptation.dupUntilUs, 5'001'000u);
  EXPECT_EQ(s.adaptation.lossReliefUntilUs, 8'001'000u);
  EXPECT_EQ(s.adaptation.slowRecoveryUntilUs, 30'001'000u);
  EXPECT_EQ(s.adaptation.lastAppliedMaxQP, AdaptationState::reliefMaxQP);
  EXPECT_EQ(s.geometry.softPermille, 500);
  EXPECT_EQ(s.geometry.softSeedUntilUs, 4'001'000u);
  EXPECT_FALSE(startSeededRelief(s, t, 2'000)) << "once";

  SessionState proven;
  proven.adaptation.seedReliefPending = true;
  proven.adaptation.seededProvenBps = 1'200'000;
  const int64_t softBefore = proven.geometry.softPermille;
  EXPECT_TRUE(startSeededRelief(proven, t, 1'000));
  EXPECT_EQ(proven.geometry.softPermille, softBefore) << "a link that proved 1.2 Mbit/s keeps its picture";

  // A soft-seed setting of any size gives a window that ends, or never does, without an undefined cast.
  for (const auto& [seconds, until] : {std::pair{1e300, UINT64_MAX}, std::pair{-3.0, uint64_t{1'000}}}) {
    SessionTunables odd;
    odd.softSeedSec = seconds;
    SessionState soft;
    soft.adaptation.seedReliefPending = true;
    soft.adaptation.seededProvenBps = 1'000'000;
    EXPECT_TRUE(startSeededRelief(soft, odd, 1'000));
    EXPECT_EQ(soft.geometry.softSeedUntilUs, until) << seconds;
  }
}

TEST(SessionStartSteps, ANewGenerationForgetsTheReferencesAndItsControllerKeepsWhatTheLinkProved) {
  SessionState s;
  s.identity.generation = 65535;
  s.keyframes.ltrWireToVT[3] = 7;
  s.keyframes.ltrNextWire = 4;
  s.keyframes.ltrHaveAcked = true;
  s.send.configSent = true;
  s.geometry.lastResizeWindowPx = std::pair<int64_t, int64_t>{1600, 1000};
  startGeneration(s, nullptr, 1280, 720, 9);
  EXPECT_EQ(s.identity.generation, 0) << "wraps";
  EXPECT_FALSE(s.send.configSent);
  EXPECT_TRUE(s.keyframes.ltrWireToVT.empty());
  EXPECT_EQ(s.keyframes.ltrNextWire, 0);
  EXPECT_FALSE(s.keyframes.ltrHaveAcked);
  EXPECT_TRUE(s.keyframes.forceKeyframeNext);
  EXPECT_EQ(s.engines.providedDisplay->displayID, 9u);
  EXPECT_EQ(s.engines.providedDisplay->pixelWidth, 1280);
  EXPECT_EQ(s.warm.warmPxH, 720);
  EXPECT_EQ(s.warm.warmHelloW, 1600);
  EXPECT_EQ(s.warm.warmHelloH, 1000);

  const tavlo::Settings settings;
  AdaptationState a;
  rebuildBitrateController(a, s.keyframes, 1280, 720, 60, std::nullopt, settings);
  EXPECT_EQ(a.bitrateController->appliedBitrate(), 12'000'000) << "no controller to ask";
  EXPECT_EQ(a.bitrateController->floorBps(), bitrateFloorBps(1280, 720, keyframeIntervalInForce(s.keyframes)));
  a.bitrateController->seedProven(4'000'000);
  a.overshootEwma = 3.0;
  const int64_t applied = a.bitrateController->appliedBitrate();
  rebuildBitrateController(a, s.keyframes, 1920, 1080, 60, std::nullopt, settings);
  EXPECT_EQ(a.bitrateController->appliedBitrate(), applied);
  EXPECT_EQ(a.bitrateController->provenRateBps(), 4'000'000);
  EXPECT_EQ(a.overshootEwma, 1.0);
}

}  // namespace
}  // namespace vela
