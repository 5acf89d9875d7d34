// Which captured frames reach the encoder, on the session's clock: a source slower than the stream keeps
// every frame (a damage-driven desktop delivers what its compositor paints, well under 60/s), a faster
// one is thinned to the stream's rate evenly in time, and a 60 Hz capture keeps what it kept before.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hostcore/engines/encoder_engine.hpp"
#include "platform/video/nv12_buffer.hpp"
#include "tests/hostcore/session/session_test_kit.hpp"
#include "tests/hostcore/session/streaming_session.hpp"

namespace vela {
namespace {

using testkit::SessionRig;

struct Row {
  const char* why;
  std::vector<uint64_t> intervalsUs;  // the source's rhythm, repeated
  int64_t softFpsTarget;              // the stream's rate (the client asks for 60)
  double expectedFps;                 // frames a second reaching the encoder once the source is measured
  uint64_t medianGapUs;               // between two frames reaching it
  uint64_t shortestGapUs;             // no two closer than this
};

// What reached the encoder of a session fed by a source of `row`'s rhythm for four seconds: the
// capture times of the frames kept in the last two (the first second measures the source).
std::vector<uint64_t> keptFrames(const Row& row) {
  SessionRig rig;
  rig.make();
  auto engines = testkit::makeStreaming(rig);
  rig.session->setKeyframePolicy(false, 30.0);  // no timed keyframe in the window
  rig.probe([&](SessionState& s) {
    s.keyframes.forceKeyframeNext = false;
    s.keyframes.lastIdrWallUs = rig.clock().nowUs();
    s.geometry.softFpsTarget = row.softFpsTarget;
  });
  auto frame = tavlo::Nv12Buffer::make(1280, 720);
  const uint64_t start = rig.clock().nowUs();
  std::vector<uint64_t> kept;
  size_t submitted = 0;
  size_t i = 0;
  for (uint64_t t = start; t < start + 4'000'000; t += row.intervalsUs[i++ % row.intervalsUs.size()]) {
    rig.clock().setUs(t);
    rig.probe([&](SessionState& s) { s.geometry.softFpsTarget = row.softFpsTarget; });  // not raised meanwhile
    HostSessionProbe::captured(*rig.session, frame, t);
    // Each frame is coded before the next comes: the encoder's back-pressure never drops one here.
    EXPECT_TRUE(testkit::eventually([&] {
      return rig.probe([](SessionState& s) { return s.send.encodePending; }) == 0 &&
             engines.encoder->framesInFlight() == 0;
    }));
    const size_t now = rig.encoderBackend->lastSession()->submitted().size();
    if (now > submitted && t >= start + 2'000'000) kept.push_back(t);
    submitted = now;
  }
  return kept;
}

TEST(HostSessionCapturePacing, ASlowSourceKeepsEveryFrameAndAFastOneIsThinnedEvenlyToTheStreamsRate) {
  const Row rows[] = {
      {"mutter painting on its 60 Hz clock at 37.5/s (gaps of one and two refreshes): every frame, where "
       "pacing against an assumed 60/s kept 37.5/60 of them",
       {16'667, 33'333, 33'333, 16'667, 33'333}, 60, 37.5, 33'333, 16'667},
      {"a source at 20/s: every frame, where the cap of 24 against 60 kept 40 % of them", {50'000}, 60, 20.0, 50'000,
       50'000},
      {"mutter painting on a 120 Hz clock at 75/s: the client's 60, a refresh apart, never two within one",
       {8'333, 16'667, 8'333, 16'667, 16'667}, 60, 60.0, 16'667, 8'333},
      {"a 60 Hz capture with its jitter: every frame, as before", {16'667, 18'667, 14'667}, 60, 60.0, 16'667, 14'667},
      {"a 60 Hz capture with the soft target at 30: every second frame, as before", {16'667}, 30, 30.0, 33'334,
       33'334},
  };
  for (const Row& row : rows) {
    const std::vector<uint64_t> kept = keptFrames(row);
    ASSERT_GE(kept.size(), 2u) << row.why;
    const double fps = double(kept.size() - 1) * 1e6 / double(kept.back() - kept.front());
    EXPECT_NEAR(fps, row.expectedFps, row.expectedFps * 0.05) << row.why;
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < kept.size(); ++i) gaps.push_back(kept[i] - kept[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(double(gaps[gaps.size() / 2]), double(row.medianGapUs), 1'000.0) << row.why;
    EXPECT_GE(gaps.front(), row.shortestGapUs) << row.why;
  }
}

// The capture statistics close a window every 60 captured frames whatever became of them: frames
// refused at the encoder's door, thinned by the pacing or held back by a pause count as captured, so that
// the line and the measured source rate (which the source's frame-rate cap follows) stay fresh under
// load. Before, a window closed only when its 60th frame went to the encoder.
TEST(HostSessionCapturePacing, EverySixtyCapturedFramesCloseAStatisticsWindowWhetherEncodedOrNot) {
  struct Case {
    const char* why;
    std::function<void(SessionState&)> hold;
    const char* dropLine;  // what the line says of the frames refused at the encoder's door
    int64_t pending;       // the frames waiting for the encoder once a captured frame is taken in
  };
  const Case cases[] = {
      {"the encoder's door shut (two frames wait for it): every frame refused",
       [](SessionState& s) { s.send.encodePending = 2; }, "enkod-drop 60/60", 2},
      {"the stream's pacing at 20/s keeps one frame in three", [](SessionState& s) { s.geometry.softFpsTarget = 20; },
       "enkod-drop 0/60", 0},
      {"the video paused (the client in the background)", [](SessionState& s) { s.geometry.videoPaused = true; },
       "enkod-drop 0/60", 0},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.make();
    auto engines = testkit::makeStreaming(rig);
    rig.session->setKeyframePolicy(false, 30.0);
    rig.probe([&](SessionState& s) {
      s.keyframes.forceKeyframeNext = false;
      s.keyframes.lastIdrWallUs = rig.clock().nowUs();
    });
    auto frame = tavlo::Nv12Buffer::make(640, 360);
    uint64_t t = rig.clock().nowUs();
    for (int i = 0; i < 180; ++i) {
      rig.clock().setUs(t += 16'667);
      rig.probe([&](SessionState& s) { c.hold(s); });
      HostSessionProbe::captured(*rig.session, frame, t);
      // Each frame kept is coded before the next comes: the door refuses only what the case shuts it on.
      EXPECT_TRUE(testkit::eventually([&] {
        return rig.probe([](SessionState& s) { return s.send.encodePending; }) == c.pending &&
               engines.encoder->framesInFlight() == 0;
      }));
    }
    const auto lines = rig.log.lines();
    std::vector<std::string> stats;
    for (const auto& line : lines) {
      if (line.find("📡 SCK: ") != std::string::npos) stats.push_back(line);
    }
    ASSERT_EQ(stats.size(), 3u) << c.why;
    for (const auto& line : stats) {
      EXPECT_NE(line.find("📡 SCK: 59 fps"), std::string::npos) << c.why << ": " << line;
      EXPECT_NE(line.find(c.dropLine), std::string::npos) << c.why << ": " << line;
    }
    EXPECT_EQ(rig.probe([](SessionState& s) { return s.diag.diagSckFps; }), 59) << c.why;
    rig.probe([](SessionState& s) { s.send.encodePending = 0; });
  }
}

}  // namespace
}  // namespace vela
