// The steps of one frame feedback's adaptation, each on its own state: the window's counters and their
// close, the WAN verdict from the feedback lag, the chronic window's floors, overshoot against a user cap,
// and the encoder's bitrate and quantiser ceiling.
#include <gtest/gtest.h>

#include "hostcore/session/feedback_steps.hpp"

namespace vela {
namespace {

using Status = FrameFeedback::Status;

BitrateController controller(std::optional<int64_t> userCapBps = std::nullopt) {
  return BitrateController(1920, 1080, 60, 8'000'000, 1'000'000, userCapBps, BitrateController::Tunables{});
}

TEST(FeedbackSteps, TheSixtiethFeedbackHandsTheWindowsCountersOverAndResetsThem) {
  AdaptationState a;
  FeedbackWindow window;
  FrameFeedback fb;
  for (int i = 1; i <= 60; ++i) {
    fb.status = i % 20 == 0 ? Status::lost : Status::clean;
    fb.nackRounds = i == 7 ? 2 : 0;  // a clean frame that needed two rounds counts as lost, not residual
    fb.decodeDurationUs = i == 30 ? 9'000 : 1'000;
    countWindow(a, fb);
    EXPECT_EQ(closeWindowIfDue(a, window), i == 60) << i;
  }
  EXPECT_EQ(window.lost, 4);
  EXPECT_EQ(window.residualLost, 3);
  EXPECT_EQ(window.decodeSumUs, 59 * 1'000 + 9'000);
  EXPECT_EQ(window.decodeMaxUs, 9'000);
  EXPECT_EQ(window.nackSum, 2);
  EXPECT_EQ(a.lostFeedbackWindow + a.residualLostWindow + a.decodeSumUs + a.decodeMaxWin + a.nackSum, 0);
  EXPECT_EQ(a.feedbackCount, 60) << "the feedback count runs on across windows";
}

TEST(FeedbackSteps, TheWanVerdictHasHysteresisAndOnlyCleanFramesOfAKnownSendCount) {
  AdaptationState a;
  SendPathState send;
  std::vector<std::string> lines;
  auto feed = [&](uint32_t frameId, uint64_t lagUs, Status status = Status::clean) {
    const uint64_t sentUs = 1'000'000'000;
    send.frameCapIds[frameId & 0xFF] = frameId;
    send.frameCapUs[frameId & 0xFF] = sentUs;
    FrameFeedback fb;
    fb.frameId = frameId;
    fb.status = status;
    measureFeedbackLag(a, send, fb, sentUs + lagUs, lines);
  };
  feed(1, 100'000, Status::lost);
  EXPECT_EQ(a.fbLagEwmaUs, 0) << "a lost frame's lag says nothing";
  feed(2, 100'000);
  EXPECT_TRUE(a.wanLink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "🛰 tor WAN (lag 100 ms) → FEC stały (NACK nie zdąży przy tym RTT)");
  for (uint32_t id = 3; id < 40; ++id) feed(id, 70'000);
  EXPECT_TRUE(a.wanLink) << "between 60 and 90 ms the verdict stays";
  EXPECT_EQ(lines.size(), 1u);
  for (uint32_t id = 40; id < 200 && a.wanLink; ++id) feed(id, 10'000);
  EXPECT_FALSE(a.wanLink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("🛰 tor LAN (lag 5")) << lines[1];

  FrameFeedback stale;
  stale.frameId = 300;  // its slot holds another frame's stamp
  send.frameCapIds[300 & 0xFF] = 44;
  stale.status = Status::clean;
  double before = a.fbLagEwmaUs;
  measureFeedbackLag(a, send, stale, 2'000'000'000, lines);
  EXPECT_EQ(a.fbLagEwmaUs, before);
}

TEST(FeedbackSteps, TheChronicWindowLowersTheFloorsOnceAndItsEndRestoresThem) {
  AdaptationState a;
  a.rxEwmaSlow = 2'000'000;
  BitrateController bc = controller();
  std::vector<std::string> lines;
  EXPECT_EQ(chronicFloors(a, bc, false, 1, lines), std::nullopt) << "nothing to restore";
  EXPECT_EQ(chronicFloors(a, bc, true, 2, lines), 35);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(chronicFloors(a, bc, true, 3, lines), std::nullopt) << "the quantiser floor is set once";
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(chronicFloors(a, bc, false, 4, lines), 10);
  EXPECT_EQ(a.lastChronicExpireUs, 4u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "⬆️ podłoga AIMD przywrócona (1000k) + QP wolne — okno chroniczne wygasło");
}

TEST(FeedbackSteps, OvershootCountsAfterItsWarmUpAndOnlyAgainstAPressedUserCap) {
  AdaptationState a;
  a.rxEwmaSlow = 40'000'000;  // ten times the applied rate
  BitrateController capped = controller(4'000'000);
  for (int i = 0; i < 180; ++i) overshootPressure(a, capped);
  EXPECT_EQ(a.overshootEwma, 1.0) << "the warm-up moves nothing";
  double pressure = 0;
  for (int i = 0; i < 200; ++i) pressure = overshootPressure(a, capped);
  EXPECT_GT(a.overshootEwma, 3.5) << "the ratio is capped at 4";
  EXPECT_EQ(pressure, 1.0);

  AdaptationState free;
  free.rxEwmaSlow = 40'000'000;
  free.overshootEwma = 3.0;
  free.ovsWarmupTicks = 180;
  BitrateController uncapped = controller();
  for (int i = 0; i < 200; ++i) pressure = overshootPressure(free, uncapped);
  EXPECT_LT(free.overshootEwma, 1.1) << "without a user cap the average returns to 1";
  EXPECT_EQ(pressure, 0.0);
}

TEST(FeedbackSteps, TheEncodersBitrateAndCeilingFollowDuplicationParityAndRelief) {
  struct Row {
    const char* why;
    bool duplicating, wan, relief;
    int64_t bitrate, qp;
  };
  const Row rows[] = {
      {"a clean LAN link: the whole rate, the dynamic quantiser", false, false, false, 8'000'000, 34},
      {"duplicated frames share the rate", true, false, false, 4'000'000, 34},
      {"parity takes its share on a WAN", false, true, false, 6'400'000, 34},
      {"relief raises the ceiling to 51", false, false, true, 8'000'000, 51},
  };
  for (const Row& row : rows) {
    AdaptationState a;
    a.dupUntilUs = row.duplicating ? 2'000 : 0;
    a.wanLink = row.wan;
    a.fecRatioEwma = 0.25;
    GeometryState g;
    g.currentPw = 1920;
    g.currentPh = 1080;
    FeedbackVerdict v{.nowUs = 1'000, .appliedBps = 8'000'000, .reliefActive = row.relief};
    EncoderTargets t = encoderTargets(a, g, SessionTunables{}, GovernorDecision{}, v);
    EXPECT_EQ(t.bitrate, row.bitrate) << row.why;
    EXPECT_EQ(t.maxQP, row.qp) << row.why;
    EXPECT_EQ(t.sharpFloorBps, 2'488'320) << row.why;
    EncoderTargets again = encoderTargets(a, g, SessionTunables{}, GovernorDecision{}, v);
    EXPECT_FALSE(again.bitrate || again.maxQP) << row.why << ": an unchanged target is not set again";
  }
}

}  // namespace
}  // namespace vela
