// The steps of a captured frame's way to the encoder, each on its own state: which frames a clog or the
// stream's pacing drops, the keyframe timer, the encoder's back-pressure, and the capture statistics
// with the source's frame-rate cap they move.
#include "hostcore/session/capture_frame_steps.hpp"

#include <gtest/gtest.h>

namespace vela {
namespace {

constexpr uint64_t frameUs = 16'667;

TEST(CaptureFrameSteps, UnderClogEverySecondFrameGoesExceptAnAskedKeyframe) {
  SessionState s;
  s.adaptation.cloggedNow = true;
  uint64_t now = 1'000'000;
  std::vector<bool> dropped;
  for (int i = 0; i < 4; ++i) dropped.push_back(chooseCapturedFrame(s, now += frameUs, false).drop);
  EXPECT_EQ(dropped, (std::vector<bool>{true, false, true, false}));
  s.keyframes.forceKeyframeNext = true;
  const CaptureVerdict asked = chooseCapturedFrame(s, now += frameUs, false);
  EXPECT_EQ(asked.count, 5);
  EXPECT_FALSE(asked.drop) << "the fifth frame, which the halving would drop";
  EXPECT_TRUE(asked.forceKeyframe);
  EXPECT_FALSE(s.keyframes.forceKeyframeNext) << "asked once";
  EXPECT_EQ(s.diag.captureIntervalCount, 4) << "every frame's interval after the first is measured";
  EXPECT_EQ(s.diag.captureIntervalSumUs, 4 * frameUs);
}

TEST(CaptureFrameSteps, TheEffectiveFrameRateIsTheLowestCapAndChangesOnlyOnce) {
  SessionState s;
  s.geometry.decodeFpsCap = 45;
  s.geometry.sourceFpsCap = 30;
  CaptureVerdict first = chooseCapturedFrame(s, 1'000'000, false);
  EXPECT_EQ(first.effFps, 30);
  EXPECT_TRUE(first.fpsChanged);
  EXPECT_FALSE(chooseCapturedFrame(s, 1'000'000 + frameUs, false).fpsChanged);
}

// The encoder's capacity cap thins the frames evenly whatever the encoder. A hardware encoder's frames
// are budgeted at the capped rate; a software encoder's keep the stream's rate's budget: budgeted at
// the capped rate, each had more bits, which it codes slower, and its measured capacity fell with them.
TEST(CaptureFrameSteps, OnlyAHardwareEncodersFramesAreBudgetedAtItsCapacityCap) {
  for (const bool software : {false, true}) {
    SessionState s;
    s.geometry.encFpsCap = 30;
    s.diag.diagSckFps = 60;
    uint64_t now = 1'000'000;
    int64_t kept = 0, effFps = 0;
    for (int i = 0; i < 60; ++i) {
      const CaptureVerdict v = chooseCapturedFrame(s, now += frameUs, software);
      kept += v.drop ? 0 : 1;
      effFps = v.effFps;
    }
    EXPECT_EQ(effFps, software ? 60 : 30) << (software ? "software" : "hardware");
    EXPECT_EQ(kept, 30) << (software ? "software" : "hardware");
  }
  SessionState s;
  s.geometry.encFpsCap = 30;
  s.geometry.softFpsTarget = 40;  // the link's rate still sets a software encoder's budget
  EXPECT_EQ(chooseCapturedFrame(s, 1'000'000, true).effFps, 40);
}

TEST(CaptureFrameSteps, TheKeyframeTimerRunsFromTheLastKeyframeAndRestartsWithEach) {
  KeyframeState k;
  AdaptationState a;
  k.kfAdaptive = false;
  k.kfFixedSec = 2.0;
  EXPECT_FALSE(keyframeTimerDue(k, a, false, false, 10'000'000)) << "no keyframe yet: the encoder's first is one";
  EXPECT_TRUE(keyframeTimerDue(k, a, true, false, 10'000'000));
  EXPECT_EQ(k.lastIdrWallUs, 10'000'000u);
  EXPECT_EQ(k.gopForcedWindow, 0) << "an asked keyframe is not the timer's";
  EXPECT_FALSE(keyframeTimerDue(k, a, false, false, 11'999'999));
  EXPECT_FALSE(keyframeTimerDue(k, a, false, true, 12'000'000)) << "paused";
  EXPECT_TRUE(keyframeTimerDue(k, a, false, false, 12'000'000));
  EXPECT_EQ(k.gopForcedWindow, 1);
  EXPECT_EQ(k.lastIdrWallUs, 12'000'000u);
  a.lossReliefActive = true;  // relief shortens the interval the encoder is given, and so the timer's
  EXPECT_TRUE(keyframeTimerDue(k, a, false, false, 13'000'000));
}

TEST(CaptureFrameSteps, TheEncoderTakesAFrameWhileItHasRoom) {
  struct Row {
    const char* why;
    int64_t pending, inFlight;
    bool software, busy;
  };
  const Row rows[] = {
      {"an idle hardware encoder", 0, 0, false, false},
      {"a hardware encoder holding four", 1, 4, false, false},
      {"a hardware encoder holding five", 0, 5, false, true},
      {"two frames already wait for it", 2, 0, false, true},
      {"a software encoder coding one, none on the way", 0, 1, true, false},
      {"a software encoder coding one, one on the way", 1, 1, true, true},
      {"a software encoder with two on the way", 2, 0, true, true},
  };
  for (const Row& row : rows) EXPECT_EQ(encoderBusy(row.pending, row.inFlight, row.software, 2), row.busy) << row.why;
  EXPECT_FALSE(encoderBusy(0, 2, true, 3)) << "a fast software encoder holding two takes a third";
  EXPECT_TRUE(encoderBusy(0, 3, true, 3));
}

// A frame waits behind the others for at most one frame interval: a third frame only for an encoder
// that codes one in half an interval or less, where it absorbs a keyframe's longer coding instead of
// the frames behind it being dropped; a starved encoder keeps one frame waiting, never more.
TEST(CaptureFrameSteps, ASoftwareEncoderHoldsAThirdFrameOnlyWhereItsWaitFitsAFrameInterval) {
  constexpr int64_t area = 1920 * 1080;
  struct Row {
    const char* why;
    double framesPerSecond;  // what the budget carries at the area
    int64_t fps;
    int64_t limit;
  };
  const Row rows[] = {
      {"8 ms a frame at 60 fps: two frames' coding fit the interval", 125, 60, 3},
      {"exactly half an interval", 120, 60, 3},
      {"10 ms a frame at 60 fps: one", 100, 60, 2},
      {"starved: 25 frames a second at 60 fps", 25, 60, 2},
      {"fast, at 30 fps: still never more than three", 500, 30, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(softwareEncoderInFlight(row.framesPerSecond * area, area, row.fps), row.limit) << row.why;
  }
  EXPECT_EQ(softwareEncoderInFlight(0, area, 60), 2) << "no budget yet";
  EXPECT_EQ(softwareEncoderInFlight(1e9, 0, 60), 2) << "no size yet";
}

TEST(CaptureFrameSteps, EverySixtiethFrameReportsTheCaptureAndTheSourceCapFollowsIt) {
  SessionState s;
  s.diag.captureIntervalSumUs = 59 * 50'000;
  s.diag.captureIntervalCount = 59;
  s.send.encodeDropped = 3;
  EXPECT_FALSE(closeCaptureStats(s, 58, 1'000, 5'000'000));
  EXPECT_FALSE(closeCaptureStats(s, 59, std::nullopt, 5'000'000)) << "a frame not encoded counts too";
  EXPECT_EQ(s.diag.submitSumUs, 1'000u) << "other frames add their submit time";
  const auto stats = closeCaptureStats(s, 60, 2'000, 5'000'000);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->fps, 20);
  EXPECT_EQ(stats->intervalUs, 50'000u);
  EXPECT_EQ(stats->submitSumUs, 3'000u);
  EXPECT_EQ(stats->submitted, 2);
  EXPECT_EQ(stats->submitAvgUs(), 1'500u) << "over the frames that went to the encoder";
  EXPECT_EQ(stats->dropped, 3);
  EXPECT_EQ(s.diag.diagSckFps, 20);
  EXPECT_EQ(s.diag.diagSckIntervalMs, 50);
  EXPECT_EQ(s.send.encodeDropped, 0);
  EXPECT_EQ(s.diag.captureIntervalCount, 0);
  EXPECT_EQ(s.diag.submitSumUs, 0u);
  EXPECT_EQ(s.geometry.sourceFpsCap, 24) << "a source slower than 24 fps is capped at 24 at once";
  EXPECT_EQ(s.diag.submitCount, 0);
  EXPECT_FALSE(closeCaptureStats(s, 120, std::nullopt, 6'000'000)) << "no interval measured";

  // A faster source raises the cap 5 fps at a time, a second apart.
  followSourceFps(s.geometry, frameUs, 59, 7'000'000);
  EXPECT_EQ(s.geometry.sourceFpsCap, 29);
  followSourceFps(s.geometry, frameUs, 59, 7'500'000);
  EXPECT_EQ(s.geometry.sourceFpsCap, 29);
  followSourceFps(s.geometry, frameUs, 59, 8'000'001);
  EXPECT_EQ(s.geometry.sourceFpsCap, 34);
}

}  // namespace
}  // namespace vela
