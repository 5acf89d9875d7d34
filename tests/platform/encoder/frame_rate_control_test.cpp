// The per-frame rate control against a model encoder whose frames cost C × 2^(−QP/6) bits (with some
// jitter): on target, quick to follow a step, never outside the QP limits or the data-rate limits.
#include "platform/encoder/frame_rate_control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavlo {
namespace {

constexpr int64_t kPixels = 1280 * 720;
constexpr int64_t kFrameUs = 16'667;
constexpr int kFps = 60;

struct ModelEncoder {
  double interBitsAtQP30 = 0.1 * kPixels;
  double keyframeBitsAtQP30 = 1.5 * kPixels;
  uint32_t jitterState = 1;

  int64_t bytes(bool keyframe, int32_t qp) {
    jitterState = jitterState * 1664525u + 1013904223u;
    const double jitter = 0.9 + 0.2 * (jitterState >> 8) / double(1u << 24);
    const double bits = (keyframe ? keyframeBitsAtQP30 : interBitsAtQP30) * std::exp2((30.0 - qp) / 6.0) * jitter;
    return int64_t(bits / 8);
  }
};

struct SimulatedRun {
  std::vector<int64_t> bytes;
  std::vector<int32_t> qps;
  std::vector<bool> keyframes;

  double mbps(int firstFrame, int frames) const {
    int64_t sum = 0;
    for (int i = firstFrame; i < firstFrame + frames; ++i) sum += bytes[size_t(i)];
    return double(sum) * 8 / (double(frames) / kFps) / 1e6;
  }
};

// Runs `frames` frames; `settingsAt` gives the settings of each frame, `keyframeEvery` > 0 forces one.
template <typename SettingsAt>
SimulatedRun simulate(int frames, SettingsAt settingsAt, int keyframeEvery = 0, ModelEncoder encoder = {}) {
  FrameRateControl control(kPixels);
  SimulatedRun run;
  for (int i = 0; i < frames; ++i) {
    const RateControlSettings settings = settingsAt(i);
    const bool keyframe = i == 0 || (keyframeEvery > 0 && i % keyframeEvery == 0);
    const int64_t pts = i * kFrameUs;
    const int32_t qp = control.chooseQP(settings, keyframe, pts, kFrameUs);
    const int64_t bytes = encoder.bytes(keyframe, qp);
    control.frameCoded(settings, keyframe, qp, bytes, pts, kFrameUs);
    run.bytes.push_back(bytes);
    run.qps.push_back(qp);
    run.keyframes.push_back(keyframe);
  }
  return run;
}

RateControlSettings at(int64_t bitrate, int32_t minQP = 10, int32_t maxQP = 44) {
  RateControlSettings settings;
  settings.bitrateBps = bitrate;
  settings.minQP = minQP;
  settings.maxQP = maxQP;
  return settings;
}

TEST(FrameRateControl, MeetsTheTargetOverFiveSecondsIncludingKeyframes) {
  for (int64_t bitrate : {4'000'000, 12'000'000}) {
    const SimulatedRun run = simulate(5 * kFps, [&](int) { return at(bitrate); }, 2 * kFps);
    EXPECT_NEAR(run.mbps(0, 5 * kFps), bitrate / 1e6, 0.05 * bitrate / 1e6) << bitrate;
  }
}

TEST(FrameRateControl, FollowsAStepDownWithinASecond) {
  const SimulatedRun run = simulate(6 * kFps, [](int i) { return at(i < 3 * kFps ? 12'000'000 : 4'000'000); });
  EXPECT_NEAR(run.mbps(2 * kFps, kFps), 12.0, 12.0 * 0.1);
  // The second after the step is already on the new target.
  EXPECT_NEAR(run.mbps(3 * kFps + 6, kFps), 4.0, 4.0 * 0.15);
  EXPECT_NEAR(run.mbps(4 * kFps, kFps), 4.0, 4.0 * 0.1);
}

TEST(FrameRateControl, KeepsEveryFrameWithinTheQPLimitsWhateverTheTarget) {
  struct Row {
    const char* why;
    int64_t bitrate;
    int32_t minQP, maxQP;
  };
  const Row rows[] = {
      {"a starved target stops at the ceiling", 50'000, 10, 30},
      {"a generous target stops at the floor", 500'000'000, 24, 44},
      {"a floor above the ceiling yields to the ceiling", 4'000'000, 40, 30},
      {"no target codes at the floor", 0, 18, 44},
  };
  for (const Row& row : rows) {
    const SimulatedRun run = simulate(2 * kFps, [&](int) { return at(row.bitrate, row.minQP, row.maxQP); }, kFps / 2);
    for (int32_t qp : run.qps) {
      EXPECT_LE(qp, row.maxQP) << row.why;
      EXPECT_GE(qp, std::min(row.minQP, row.maxQP)) << row.why;
    }
  }
  EXPECT_EQ(simulate(10, [](int) { return at(50'000, 10, 30); }).qps.back(), 30);
  EXPECT_EQ(simulate(10, [](int) { return at(0, 18, 44); }).qps.back(), 18);
}

TEST(FrameRateControl, PlansEveryFrameWithinTheDataRateLimits) {
  RateControlSettings settings = at(40'000'000);
  settings.limits = {{60'000, 0.03}, {400'000, 1.0}};
  const SimulatedRun run = simulate(3 * kFps, [&](int) { return settings; }, kFps);
  for (int i = 0; i < int(run.bytes.size()); ++i) {
    int64_t window = 0, second = 0;
    for (int j = std::max(0, i - 1); j <= i; ++j) window += run.bytes[size_t(j)];  // 0.03 s holds two frames
    for (int j = std::max(0, i - kFps + 1); j <= i; ++j) second += run.bytes[size_t(j)];
    // The model encoder's ±10 % jitter is the only way past a limit: the plan stays inside it.
    EXPECT_LE(window, 60'000 * 1.03) << "frame " << i;
    EXPECT_LE(second, 400'000 * 1.03) << "frame " << i;
  }
}

TEST(FrameRateControl, LowersTheInterQPStepByStepAfterACheapFrame) {
  FrameRateControl control(kPixels);
  const RateControlSettings settings = at(12'000'000);
  control.frameCoded(settings, true, 30, 100'000, 0, kFrameUs);
  // An almost empty inter frame at QP 44 would make a naive model jump to the floor.
  control.frameCoded(settings, false, 44, 100, kFrameUs, kFrameUs);
  EXPECT_EQ(control.chooseQP(settings, false, 2 * kFrameUs, kFrameUs), 44 - FrameRateControl::kMaxQPDrop);
}

// An ample target gives a keyframe a quarter second of the bitrate, which its own model would spend on
// a QP far below the inter frames' (QP 12 beside inter frames at 30): bounded against the inter frames
// it costs a few of them, not dozens, in bits and in a software encoder's time. Before any inter frame
// it follows its own model.
TEST(FrameRateControl, BoundsAKeyframesQPAgainstTheInterFrames) {
  const RateControlSettings ample = at(60'000'000, 10, 44);
  // A keyframe, then an inter frame at `interQP` of the same cost whatever its QP: the next keyframe's
  // QP (its own model's choice depends on what was spent, not on the inter frame's QP).
  auto nextKeyframeQP = [&](int32_t interQP, const RateControlSettings& settings) {
    FrameRateControl control(kPixels);
    control.frameCoded(ample, true, 14, 400'000, 0, kFrameUs);
    control.frameCoded(ample, false, interQP, 20'000, kFrameUs, kFrameUs);
    return control.chooseQP(settings, true, 2 * kFrameUs, kFrameUs);
  };
  const int32_t own = nextKeyframeQP(10, ample);
  ASSERT_LT(own, 20) << "the case: an ample share buys a keyframe a very low QP";
  struct Row {
    const char* why;
    int32_t interQP;
    int32_t expected;
  };
  const Row rows[] = {
      {"inter frames at 30: the keyframe three steps below", 30, 30 - FrameRateControl::kKeyframeQPBelowInter},
      {"inter frames at 44 on a starved link", 44, 44 - FrameRateControl::kKeyframeQPBelowInter},
      {"inter frames near the keyframe's own choice: its own", own + 2, own},
  };
  for (const Row& row : rows) EXPECT_EQ(nextKeyframeQP(row.interQP, ample), row.expected) << row.why;
  EXPECT_EQ(nextKeyframeQP(44, at(60'000'000, 10, 36)), 36) << "the ceiling wins";
  FrameRateControl first(kPixels);
  EXPECT_LT(first.chooseQP(ample, true, 0, kFrameUs), 20) << "before any inter frame, its own model";
}

}  // namespace
}  // namespace tavlo
