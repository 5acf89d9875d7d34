// The decision "a frame converted now would be dropped: don't convert it yet", against consumers that
// pace what they keep as the streaming session does: to a frame rate (thinning a faster source evenly,
// with a quarter interval's slack) and to a busy encoder (nothing while it codes the frame before).
#include "platform/capture/frame_demand.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tavlo {
namespace {

// A consumer keeping frames at `fps`: a frame is kept when it comes no more than a quarter interval
// before the next one is due (the session's pacing of a faster source).
struct RatePacedConsumer {
  uint64_t intervalUs;
  uint64_t nextDueUs = 0;
  bool take(uint64_t nowUs) {
    if (nextDueUs != 0 && nowUs + intervalUs / 4 < nextDueUs) return false;
    nextDueUs = (nextDueUs == 0 || nowUs >= nextDueUs + intervalUs)
                    ? nowUs + intervalUs
                    : std::max(nextDueUs + intervalUs, nowUs + intervalUs / 2);
    return true;
  }
};

// A consumer whose encoder codes one frame at a time for `encodeUs`: a frame coming meanwhile is dropped.
struct BusyEncoderConsumer {
  uint64_t encodeUs;
  uint64_t busyUntilUs = 0;
  bool take(uint64_t nowUs) {
    if (nowUs < busyUntilUs) return false;
    busyUntilUs = nowUs + encodeUs;
    return true;
  }
};

struct Outcome {
  int converted = 0;
  int kept = 0;
  double keptPerSecond = 0;
};

// Pictures every `pictureUs` for `seconds`; each one converted only when the pace says it is due (or at
// the moment it becomes due, with the newest picture, as the stream waits for it).
Outcome run(const std::function<bool(uint64_t)>& consumer, uint64_t pictureUs, double seconds, bool paced) {
  KeptFramePace pace;
  Outcome outcome;
  const uint64_t start = 1'000'000, end = start + uint64_t(seconds * 1e6);
  bool pending = false;
  uint64_t nextPicture = start;
  for (uint64_t now = start; now < end; now += 500) {  // the stream's thread, looked at every 0.5 ms
    if (now >= nextPicture) {
      pending = true;
      nextPicture += pictureUs;
    }
    if (!pending || (paced && !pace.due(now))) continue;
    pending = false;
    ++outcome.converted;
    const bool kept = consumer(now);
    outcome.kept += kept ? 1 : 0;
    pace.report(now, kept);
  }
  outcome.keptPerSecond = outcome.kept / seconds;
  return outcome;
}

TEST(KeptFramePace, ConvertsLittleMoreThanARatePacedConsumerKeepsAndKeepsItsRate) {
  // Mutter's 30 pictures a second to a session keeping 8: without the pace every one is converted.
  for (uint64_t keptFps : {8u, 15u, 24u}) {
    RatePacedConsumer unpacedConsumer{1'000'000 / keptFps};
    const Outcome unpaced = run([&](uint64_t t) { return unpacedConsumer.take(t); }, 33'333, 20, false);
    RatePacedConsumer consumer{1'000'000 / keptFps};
    const Outcome paced = run([&](uint64_t t) { return consumer.take(t); }, 33'333, 20, true);
    SCOPED_TRACE(keptFps);
    EXPECT_GT(double(unpaced.converted) / unpaced.kept, 1.2);
    // Unpaced, 30 pictures a second are all converted: 3.75, 2 and 1.25 per kept frame.
    EXPECT_LE(double(paced.converted) / paced.kept, std::min(1.55, double(unpaced.converted) / unpaced.kept))
        << paced.converted << " converted, " << paced.kept << " kept";
    EXPECT_GE(paced.keptPerSecond, 0.9 * unpaced.keptPerSecond);
  }
}

TEST(KeptFramePace, ConvertsLittleMoreThanABusyEncoderTakesAndKeepsItsRate) {
  for (uint64_t encodeUs : {60'000u, 120'000u}) {
    BusyEncoderConsumer unpacedConsumer{encodeUs};
    const Outcome unpaced = run([&](uint64_t t) { return unpacedConsumer.take(t); }, 16'667, 20, false);
    BusyEncoderConsumer consumer{encodeUs};
    const Outcome paced = run([&](uint64_t t) { return consumer.take(t); }, 16'667, 20, true);
    SCOPED_TRACE(encodeUs);
    EXPECT_LE(double(paced.converted) / paced.kept, 1.55) << paced.converted << " converted, " << paced.kept << " kept";
    EXPECT_GE(paced.keptPerSecond, 0.85 * unpaced.keptPerSecond);
  }
}

TEST(KeptFramePace, AConsumerKeepingEveryFrameGetsEveryFrame) {
  const Outcome outcome = run([](uint64_t) { return true; }, 16'667, 5, true);
  EXPECT_EQ(outcome.converted, outcome.kept);
  EXPECT_GE(outcome.kept, 299);
}

TEST(KeptFramePace, BacksOffAConsumerThatTakesNothingAndComesBackWhenItTakesAgain) {
  KeptFramePace pace;
  EXPECT_TRUE(pace.due(1'000'000));  // nothing learnt: every frame is due
  pace.report(1'000'000, true);
  EXPECT_TRUE(pace.due(1'000'001));
  // A paused consumer: the offers thin out to one every kMaxIntervalUs, never fewer.
  uint64_t now = 1'000'000;
  for (int i = 0; i < 40; ++i) {
    now = std::max(now + 16'667, pace.dueAtUs());
    pace.report(now, false);
  }
  EXPECT_EQ(pace.intervalUs(), KeptFramePace::kMaxIntervalUs);
  EXPECT_FALSE(pace.due(now + 1));
  EXPECT_EQ(pace.dueAtUs(), now + KeptFramePace::kMaxIntervalUs);
  // Taking every frame again: within two seconds of its first kept frame every frame is due again.
  now = pace.dueAtUs();
  pace.report(now, true);
  const uint64_t resumed = now;
  while (pace.intervalUs() != 0 && now < resumed + 2'000'000) {
    now = std::max(now + 16'667, pace.dueAtUs());
    pace.report(now, true);
  }
  EXPECT_EQ(pace.intervalUs(), 0u) << "still " << pace.intervalUs() << " µs after " << (now - resumed) << " µs";
}

}  // namespace
}  // namespace tavlo
