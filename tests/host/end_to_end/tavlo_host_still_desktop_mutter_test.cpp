// The built tavlo-host on a private headless mutter whose desktop does not move (no application, no
// clock, the pointer left alone): mutter sends a picture only when something is drawn, so whatever the
// client needs of the stream comes from the picture the host already has. A keyframe request (a lost
// keyframe, a picture that did not decode, a first keyframe that never arrived) is answered with a
// keyframe of the picture shown, and a resize or a turn of the client's window with the stream's new
// configuration and a picture of the new size, each within a bound far below the seconds a client
// waited before. A request the limit held back is answered once its gap has passed, and a client that
// comes back to its parked engines gets its configuration and a keyframe without asking.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "hostcore/session/idr_request_limiter.hpp"
#include "media/cam_decoder.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/end_to_end/still_stream_checks.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::linesSoFar;

constexpr auto answerWithin = endtoend::hostAnswerBound;
// A keyframe answers a request within this on a loaded machine; a still desktop that answers none
// gives nothing at all.
constexpr auto keyframeWithin = 2000ms;
// Nothing for this long: the desktop is still, every picture the host had to send is sent.
constexpr auto stillFor = 1200ms;
// Keyframe requests closer together than this may be limited.
constexpr auto limitedFor = std::chrono::milliseconds(vela::IdrRequestLimits::maxGapUs / 1000 + 300);

class StillDesktopOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
    // gnome-session's inhibitors, as in the user's session.
    ASSERT_TRUE(sessionManager.start(mutter.busAddress()));
    std::string why;
    auto started = endtoend::startKeyedHost(home.path(), "", why, mutter.sessionProgramEnvironment());
    ASSERT_TRUE(started) << why;
    host = std::move(started->process);
    base = started->base;
    key = started->key;
  }

  void admit(hosttest::HostTestClient& client, uint16_t width, uint16_t height) {
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
    const auto [hello, videoConfig] = client.requestAdmission(width, height, answerWithin);
    ASSERT_TRUE(hello && hello->accepted) << linesSoFar(*host) << mutter.logs();
    ASSERT_TRUE(videoConfig) << linesSoFar(*host);
    generation = videoConfig->generation;
    decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
    ASSERT_NE(decoder, nullptr);
  }

  void awaitStill(hosttest::HostTestClient& client) {
    ASSERT_TRUE(client.awaitStillStream(stillFor, answerWithin)) << "the desktop never went still";
  }

  // The next keyframe of the stream within `within`, decoded at width × height.
  void expectKeyframe(hosttest::HostTestClient& client, int width, int height, std::chrono::milliseconds within,
                      const std::string& what) {
    const auto asked = std::chrono::steady_clock::now();
    const auto frame = client.nextKeyframe(generation, within);
    ASSERT_TRUE(frame) << what << ": no keyframe within " << within.count() << " ms\n" << linesSoFar(*host);
    std::printf("[figures] still desktop, %s: keyframe after %.0f ms\n", what.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    auto picture = decoder->decode(frame->data, frame->captureTimestampUs);
    ASSERT_TRUE(picture) << what << ": the keyframe does not decode";
    EXPECT_EQ(picture->width, width) << what;
    EXPECT_EQ(picture->height, height) << what;
  }

  testkit::TempDir home;
  testkit::HeadlessMutter mutter;
  testkit::FakeGnomeSessionManager sessionManager;
  std::unique_ptr<HostProcess> host;
  uint16_t base = 0;
  Bytes key;
  uint16_t generation = 0;
  std::unique_ptr<vela::CamDecoder> decoder;
};

TEST_F(StillDesktopOnMutter, EveryKeyframeRequestIsAnsweredWithThePictureShownTheFirstLostOneToo) {
  hosttest::HostTestClient client;
  ASSERT_NO_FATAL_FAILURE(admit(client, 1280, 720));
  // The first keyframe is lost: the client had nothing to decode when the desktop went still.
  ASSERT_NO_FATAL_FAILURE(awaitStill(client));
  const vela::IdrRequest::Reason reasons[] = {vela::IdrRequest::Reason::startup, vela::IdrRequest::Reason::loss,
                                              vela::IdrRequest::Reason::decodeError};
  int round = 0;
  for (const auto reason : reasons) {
    const std::string what = "request " + std::to_string(++round);
    client.sendKeepalive();
    client.sendControl(vela::IdrRequest{generation, 0, reason});
    ASSERT_NO_FATAL_FAILURE(expectKeyframe(client, 1280, 720, keyframeWithin, what));
    // The host limits the requests to what the link carries, which it does not know without the
    // client's reports (at most 5 s): the next one comes after that.
    ASSERT_TRUE(client.awaitStillStream(limitedFor, answerWithin));
  }
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
}

// A request inside the limit's gap after the first is answered once the gap has passed; a client that
// vanishes and comes back (its engines parked, then adopted) gets its configuration and a keyframe at
// once, without asking.
TEST_F(StillDesktopOnMutter, ALimitedRequestAndAWarmReturnAreAnsweredWithoutAnotherAsk) {
  hosttest::HostTestClient client;
  ASSERT_NO_FATAL_FAILURE(admit(client, 1280, 720));
  ASSERT_NO_FATAL_FAILURE(awaitStill(client));
  ASSERT_NO_FATAL_FAILURE(hosttest::expectTheSecondOfTwoRequestsAnsweredAfterTheGap(client, generation, *host));
  ASSERT_NO_FATAL_FAILURE(awaitStill(client));
  hosttest::HostTestClient returned;
  ASSERT_NO_FATAL_FAILURE(hosttest::expectAWarmReturnAnsweredAtOnce(client, returned, base, key, *host, 1280, 720));
  returned.sendBye();
  returned.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
}

TEST_F(StillDesktopOnMutter, EachResizeAndTurnBringsTheNewConfigurationAndAPictureOfTheNewSize) {
  hosttest::HostTestClient client;
  ASSERT_NO_FATAL_FAILURE(admit(client, 1280, 720));
  ASSERT_NO_FATAL_FAILURE(awaitStill(client));
  struct Step {
    uint16_t width, height;
  };
  // Larger, turned, turned back, smaller, and back to the first size.
  const Step steps[] = {{1600, 900}, {900, 1600}, {1600, 900}, {1024, 768}, {1280, 720}};
  uint32_t requestId = 0;
  for (const Step& step : steps) {
    const std::string what = std::to_string(step.width) + "×" + std::to_string(step.height);
    client.sendKeepalive();
    client.sendControl(vela::ResizeRequest{++requestId, step.width, step.height, 100, 60});
    const auto config = client.nextControlKeptAlive<vela::VideoConfig>(answerWithin);
    ASSERT_TRUE(config) << what << ": no configuration of the new size\n" << linesSoFar(*host);
    EXPECT_EQ(config->codedPxW, step.width) << what;
    EXPECT_EQ(config->codedPxH, step.height) << what;
    generation = config->generation;
    decoder = vela::CamDecoder::create(0, 0, config->hvcc);
    ASSERT_NE(decoder, nullptr);
    ASSERT_NO_FATAL_FAILURE(expectKeyframe(client, step.width, step.height, keyframeWithin, what));
    ASSERT_NO_FATAL_FAILURE(awaitStill(client));
  }
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
}

}  // namespace
}  // namespace tavlo
