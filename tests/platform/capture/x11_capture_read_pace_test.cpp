// When the X11 stream reads the next drawing, simulated against a drawer at a steady rate and a wait that
// wakes up to a millisecond late, as poll does: a drawer at the stream's own rate has every drawing read,
// a faster one is read at most once an interval, and an idle spell buys no burst.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/capture/x11_capture_stream.hpp"

namespace tavlo {
namespace {

using namespace std::chrono;
using Time = steady_clock::time_point;

struct ReadRun {
  int reads = 0;
  microseconds shortestGap = microseconds::max();
};

// Drawings every `drawEvery` from `phase` on, for `drawings` drawings. A drawing that comes once its read
// is allowed is read as it arrives (50 µs after, the wake-up on the server's event); one that comes
// sooner is read when the wait for the allowed time ends, late by the next of a repeating set of lateness
// values under a millisecond; a drawing superseded by a newer one before it is read is never read.
ReadRun simulate(microseconds interval, microseconds drawEvery, microseconds phase, int drawings) {
  constexpr int64_t lateUs[] = {0, 400, 999, 130, 870, 610, 50, 990};
  ReadRun run;
  Time allowed{};
  Time lastRead{};
  bool readBefore = false;
  int late = 0;
  for (int k = 0; k < drawings; ++k) {
    const Time drawn = Time{} + phase + k * drawEvery;
    const Time readAt = drawn < allowed ? allowed + microseconds(lateUs[late++ % 8]) : drawn + 50us;
    // A newer drawing by then: this one is not read on its own (the newer one is, in its turn).
    if (k + 1 < drawings && Time{} + phase + (k + 1) * drawEvery <= readAt) continue;
    if (readBefore) run.shortestGap = std::min(run.shortestGap, duration_cast<microseconds>(readAt - lastRead));
    allowed = X11CaptureStream::nextReadAllowedAt(allowed, readAt, interval);
    lastRead = readAt;
    readBefore = true;
    ++run.reads;
  }
  return run;
}

TEST(X11CaptureReadPace, ADrawerAtTheStreamsOwnRateHasEveryDrawingRead) {
  constexpr microseconds interval(X11CaptureStream::kDefaultFrameIntervalUs);
  // Ten seconds of drawings at 60 a second, at phases around the allowed time and between.
  for (const microseconds phase : {0us, 200us, 900us, 1'500us, 8'000us, 16'600us}) {
    const ReadRun run = simulate(interval, interval, phase, 600);
    EXPECT_EQ(run.reads, 600) << "phase " << phase.count() << " µs";
  }
  // A drawer a little faster than the stream is read at the stream's rate, not below it.
  const ReadRun faster = simulate(interval, microseconds(16'000), 0us, 625);
  EXPECT_GE(faster.reads, 598);
}

TEST(X11CaptureReadPace, AFasterDrawerIsReadAtMostOnceAnIntervalLessTheSlack) {
  constexpr microseconds interval(X11CaptureStream::kDefaultFrameIntervalUs);
  // 240 drawings a second for ten seconds: about 600 reads, none closer than the interval less the slack.
  const ReadRun run = simulate(interval, microseconds(4'167), 0us, 2'400);
  EXPECT_GE(run.reads, 590);
  EXPECT_LE(run.reads, 601);
  EXPECT_GE(run.shortestGap, interval - X11CaptureStream::kOnTimeReadSlack);
}

TEST(X11CaptureReadPace, AReadAfterAnIdleSpellIsFollowedAnIntervalLaterNotAtOnce) {
  constexpr microseconds interval(X11CaptureStream::kDefaultFrameIntervalUs);
  const Time lastAllowed = Time{} + 1s;
  const Time readAt = lastAllowed + 5s;  // the screen stood still for five seconds
  const Time next = X11CaptureStream::nextReadAllowedAt(lastAllowed, readAt, interval);
  EXPECT_EQ(next, readAt + interval - X11CaptureStream::kOnTimeReadSlack);
  // A read that came on time keeps to its grid, whatever its lateness within the slack.
  EXPECT_EQ(X11CaptureStream::nextReadAllowedAt(lastAllowed, lastAllowed + 999us, interval), lastAllowed + interval);
}

}  // namespace
}  // namespace tavlo
