#include "tests/host/end_to_end/still_stream_checks.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "hostcore/session/idr_request_limiter.hpp"
#include "media/cam_decoder.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"

namespace tavlo::hosttest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the stream's frames until `until`, the keepalive going on: whatever the last request brought.
void drainUntil(HostTestClient& client, Clock::time_point until) {
  while (Clock::now() < until) {
    client.sendKeepalive();
    client.nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
  }
}

}  // namespace

void expectTheSecondOfTwoRequestsAnsweredAfterTheGap(HostTestClient& client, uint16_t generation, HostProcess& host) {
  const auto firstAsked = Clock::now();
  client.sendKeepalive();
  client.sendControl(vela::IdrRequest{generation, 0, vela::IdrRequest::Reason::loss});
  const auto first = client.nextKeyframe(generation, endtoend::hostAnswerBound);
  ASSERT_TRUE(first) << "the first request is not answered\n" << endtoend::linesSoFar(host);
  const double firstAfter = millisecondsSince(firstAsked);
  const auto firstCame = Clock::now();
  // The host knows nothing of the link (no reports from this client): the gap is the one a link of the
  // lowest rate the limit assumes needs for a keyframe of this size.
  const auto gap = std::chrono::microseconds(vela::idrMinGapUs(int64_t(first->data.size()), 0, false, false));
  drainUntil(client, firstAsked + 500ms);
  const auto secondAsked = Clock::now();
  client.sendControl(vela::IdrRequest{generation, 0, vela::IdrRequest::Reason::loss});
  const auto deadline = firstCame + gap + stillAnswerSlack;
  const auto second = client.nextKeyframe(
      generation, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  ASSERT_TRUE(second) << "no keyframe within the gap of " << gap.count() / 1000 << " ms + "
                      << stillAnswerSlack.count() << " ms after the first keyframe\n"
                      << endtoend::linesSoFar(host);
  std::printf("[figures] still desktop, a request 0.5 s after the first (answered in %.0f ms): keyframe %.0f ms "
              "after it, %.0f ms after the first (gap %lld ms)\n",
              firstAfter, millisecondsSince(secondAsked), millisecondsSince(firstAsked),
              static_cast<long long>(gap.count() / 1000));
  EXPECT_TRUE(host.waitForLine("IDR_REQUEST odłożony → wymuszam keyframe po odstępie limitu")) << host.output();
}

void expectAWarmReturnAnsweredAtOnce(HostTestClient& client, HostTestClient& returned, uint16_t base, const Bytes& key,
                                     HostProcess& host, uint16_t width, uint16_t height) {
  client.close();  // gone without a goodbye
  ASSERT_TRUE(host.waitForLine("🅿️ ciepła rezerwa: SCK+enkoder zaparkowane")) << host.output();
  std::string error;
  ASSERT_TRUE(returned.connect(base, key, &error)) << error << "\n" << host.output();
  returned.sendHello(width, height);
  const auto hello = returned.nextControl<vela::HostHello>(endtoend::hostAnswerBound);
  ASSERT_TRUE(hello && hello->accepted) << endtoend::linesSoFar(host);
  const auto admitted = Clock::now();
  returned.setSession(hello->sessionId, hello->generation);
  returned.sendKeepalive();
  const auto config = returned.nextControl<vela::VideoConfig>(warmAnswerWithin);
  ASSERT_TRUE(config) << "no configuration within " << warmAnswerWithin.count() << " ms of the return\n"
                      << endtoend::linesSoFar(host);
  const double configAfter = millisecondsSince(admitted);
  EXPECT_TRUE(host.waitForLine("♨️ warm resume: przejmuję żywe SCK+enkoder")) << host.output();
  returned.setSession(hello->sessionId, config->generation);
  const auto left = warmAnswerWithin - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - admitted);
  const auto keyframe = returned.nextKeyframe(config->generation, std::max(left, 1ms));
  ASSERT_TRUE(keyframe) << "no keyframe within " << warmAnswerWithin.count() << " ms of the return\n"
                        << endtoend::linesSoFar(host);
  std::printf("[figures] still desktop, warm return: configuration after %.0f ms, keyframe after %.0f ms\n",
              configAfter, millisecondsSince(admitted));
  auto decoder = vela::CamDecoder::create(0, 0, config->hvcc);
  ASSERT_NE(decoder, nullptr);
  const auto picture = decoder->decode(keyframe->data, keyframe->captureTimestampUs);
  ASSERT_TRUE(picture) << "the keyframe does not decode";
  EXPECT_EQ(picture->width, width);
  EXPECT_EQ(picture->height, height);
}

}  // namespace tavlo::hosttest
