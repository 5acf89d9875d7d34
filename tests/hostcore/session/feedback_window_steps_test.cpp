// The steps of the adaptation's work once per window, each on its own state: radio-loss tolerance, the
// throughput anchor and the keyframe interval on an ample link.
#include <gtest/gtest.h>

#include "hostcore/session/feedback_window_steps.hpp"

namespace vela {
namespace {

BitrateController controller() {
  return BitrateController(1920, 1080, 60, 8'000'000, 1'000'000, std::nullopt, BitrateController::Tunables{});
}

TEST(FeedbackWindowSteps, RadioToleranceComesAfterFiveGoodWindowsOutsideTheCooldownAndGoesAsTheyRunOut) {
  AdaptationState a;
  a.rxEwmaSlow = 8'000'000;  // goodput keeps up with the offer
  a.fecLossEwma = 0.05;      // some loss, a flat delay
  a.feedbackCount = 1;       // not a window that writes why it waits
  BitrateController bc = controller();
  std::vector<std::string> lines;
  const WindowLoss good{0.05, 0.08};
  const WindowLoss bad{0.2, 0.08};

  a.radioCooldownUntilUs = 100;
  for (int i = 0; i < 12; ++i) radioTolerance(a, bc, true, good, 8'000'000, 50, lines);
  EXPECT_FALSE(a.radioTolerant) << "hard congestion's cooldown holds it off";
  a.radioOkTicks = 0;
  for (int i = 1; i <= 5; ++i) {
    radioTolerance(a, bc, true, good, 8'000'000, 200, lines);
    EXPECT_EQ(a.radioTolerant, i == 5) << i;
  }
  EXPECT_TRUE(bc.radioLossTolerant);
  EXPECT_EQ(bc.goodputHintBps, 8'000'000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "🛰 tolerancja strat radiowych ON (baza 0%, delay płaski ∞s, goodput 8000k)");

  radioTolerance(a, bc, true, bad, 8'000'000, 300, lines);
  EXPECT_TRUE(a.radioTolerant) << "one bad window leaves 3 good ones";
  radioTolerance(a, bc, true, bad, 8'000'000, 400, lines);
  EXPECT_FALSE(a.radioTolerant);
  EXPECT_FALSE(bc.radioLossTolerant);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "🛰 tolerancja strat radiowych OFF (warunki ustały)");

  AdaptationState off;
  off.rxEwmaSlow = 8'000'000;
  off.fecLossEwma = 0.05;
  off.radioOkTicks = 12;
  radioTolerance(off, bc, false, good, 8'000'000, 500, lines);
  EXPECT_FALSE(off.radioTolerant) << "switched off by the tunables";
}

TEST(FeedbackWindowSteps, TheAnchorTakesTheSecondLossyWindowInARowThatSendsFarMoreThanArrives) {
  AdaptationState a;
  a.recvRateEwma = 1'000'000;
  BitrateController bc = controller();
  std::vector<std::string> lines;
  FeedbackWindow lossy;
  lossy.lost = 3;
  FeedbackWindow clean;

  throughputAnchor(a, bc, lossy, 4'000'000, lines);
  throughputAnchor(a, bc, clean, 4'000'000, lines);
  throughputAnchor(a, bc, lossy, 4'000'000, lines);
  EXPECT_EQ(bc.appliedBitrate(), 8'000'000) << "a clean window between two lossy ones breaks the run";
  throughputAnchor(a, bc, lossy, 1'000'000, lines);
  EXPECT_EQ(bc.appliedBitrate(), 8'000'000) << "what is sent mostly arrives";
  throughputAnchor(a, bc, lossy, 4'000'000, lines);
  EXPECT_EQ(bc.appliedBitrate(), 1'200'000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "🪢 kotwica przepustowości: wysyłam 4000k, dochodzi 1000k → oferta 1M");
}

// An ample link brings the keyframe interval down towards 1 s (a keyframe repairs every loss, and the
// link carries it) only while the encoder keeps up: on a starved software encoder each keyframe cost
// several frames' coding time and the frames meanwhile were dropped. Losses still shorten it.
TEST(FeedbackWindowSteps, AnAmpleLinkShortensTheKeyframeIntervalOnlyWhileTheEncoderKeepsUp) {
  const SessionTunables tunables;
  const int64_t ample = tunables.kfAmpleMinBps;
  auto intervalAfter = [&](int windows, bool keepsUp, int64_t lost) {
    KeyframeState kf;
    kf.kfAdaptive = true;
    kf.kfController.reset(KeyframeIntervalController::maxSec);
    std::vector<std::string> lines;
    FeedbackWindow w;
    w.lost = lost;
    for (int i = 0; i < windows; ++i) keyframeIntervalByLosses(kf, tunables, w, ample, keepsUp, lines);
    return kf.kfController.intervalSec();
  };
  EXPECT_DOUBLE_EQ(intervalAfter(30, true, 0), KeyframeIntervalController::ampleTargetSec) << "the encoder keeps up";
  EXPECT_DOUBLE_EQ(intervalAfter(30, false, 0), KeyframeIntervalController::maxSec) << "the encoder is the limit";
  EXPECT_DOUBLE_EQ(intervalAfter(4, false, 8), KeyframeIntervalController::maxSec - 4 * 0.5)
      << "heavy losses shorten it whatever the encoder";

  struct Row {
    const char* why;
    bool software, capped;
    int64_t dropped;
    bool keepsUp;
  };
  const Row rows[] = {
      {"a hardware encoder", false, true, 5, true},
      {"a software encoder neither capped nor dropping", true, false, 0, true},
      {"a software encoder whose budget caps the frame rate", true, true, 0, false},
      {"a software encoder that dropped a keyframe's frame or two at its door", true, false, 2, true},
      {"a software encoder dropping more at its door", true, false, 3, false},
  };
  for (const Row& row : rows) {
    GeometryState g;
    DiagnosticsState d;
    g.budgetCappedNow = row.capped;
    d.diagDrop = row.dropped;
    EXPECT_EQ(encoderKeepsUp(g, d, row.software), row.keepsUp) << row.why;
  }
}

// The QP ceiling sharpens while the link's budget goes unused only while the encoder keeps up: on a
// starved software encoder it went down to 12 on an ample link, and each frame at QP 12 cost several
// frames' coding time. Not keeping up, it comes back to the default ceiling, and no further; link trouble
// still coarsens it past that.
TEST(FeedbackWindowSteps, DynamicQPSharpensOnlyWhileTheEncoderKeepsUp) {
  AdaptationState a;
  FeedbackWindow clean;
  const int64_t applied = 20'000'000, underused = 2'000'000;
  for (int i = 0; i < 10; ++i) dynamicQp(a, clean, underused, applied, true);
  EXPECT_EQ(a.dynQp, 12) << "sharpened to its floor";
  std::vector<int64_t> starved;
  for (int i = 0; i < 10; ++i) {
    dynamicQp(a, clean, underused, applied, false);
    starved.push_back(a.dynQp);
  }
  EXPECT_EQ(starved, (std::vector<int64_t>{15, 18, 21, 24, 27, 30, 33, 34, 34, 34}));
  FeedbackWindow lossy;
  lossy.lost = 2;
  dynamicQp(a, lossy, underused, applied, false);
  EXPECT_EQ(a.dynQp, 40) << "losses coarsen it past the default";
  dynamicQp(a, clean, underused, applied, false);
  EXPECT_EQ(a.dynQp, 40) << "above the default, an encoder that does not keep up leaves it to the link";
}

// A software encoder that does not keep up gets a QP floor that rises a step each window it does not
// (its coding time follows its bits), up to 22; kept up for five windows in a row, it comes down two
// steps, and goes where it would fall below its start.
TEST(FeedbackWindowSteps, TheCodingFloorRisesWhileTheEncoderFallsBehindAndComesDownSlowly) {
  AdaptationState a;
  std::vector<std::string> lines;
  std::vector<int64_t> floors;
  auto window = [&](bool keepsUp) {
    codingFloorStep(a, keepsUp, lines);
    floors.push_back(a.codingFloorQP);
  };
  for (int i = 0; i < 6; ++i) window(false);
  EXPECT_EQ(floors, (std::vector<int64_t>{16, 19, 22, 22, 22, 22}));
  floors.clear();
  for (int i = 0; i < 10; ++i) window(true);
  EXPECT_EQ(floors, (std::vector<int64_t>{22, 22, 22, 22, 20, 20, 20, 20, 20, 18}));
  window(false);  // falling behind again restarts the run
  floors.clear();
  for (int i = 0; i < 15; ++i) window(true);
  EXPECT_EQ(floors[3], 21);
  EXPECT_EQ(floors[4], 19);
  EXPECT_EQ(floors[9], 17);
  EXPECT_EQ(floors.back(), 0) << "below its start it is gone";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "🎯 podłoga QP enkodera 16 — enkoder nie nadąża");
  EXPECT_EQ(lines.back(), "🎯 podłoga QP enkodera zdjęta — enkoder nadąża");
}

}  // namespace
}  // namespace vela
