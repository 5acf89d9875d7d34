#include "tests/host/end_to_end/host_test_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "protocol/flow_bind.hpp"
#include "transport/direct_dialer.hpp"
#include "transport/transport_error.hpp"

namespace tavlo::hosttest {

namespace {

uint64_t monotonicUs() { return SteadyClock::shared().nowUs(); }

// A client's NACK policy on a short path: a round every 20 ms, a keyframe given up after 1.5 s.
constexpr vela::FrameAssembler::NackPolicy nackPolicy{.holdoffUs = 20'000,
                                                      .maxRounds = 6,
                                                      .giveUpAgeUs = 400'000,
                                                      .idrMaxRounds = 10,
                                                      .idrGiveUpAgeUs = 1'500'000,
                                                      .firstNackDelayUs = 4'000,
                                                      .fecFirstNackDelayUs = 8'000};
constexpr uint64_t nackTickUs = 2'000;

uint16_t normalised(double fraction) { return static_cast<uint16_t>(std::lround(std::clamp(fraction, 0.0, 1.0) * 65535)); }

}  // namespace

bool HostTestClient::connect(uint16_t controlPort, const Bytes& hostSigningKey, std::string* error,
                             std::chrono::milliseconds roundTrip, const std::string& hostAddress) {
  std::shared_ptr<vela::SessionTransport> inner;
  try {
    vela::DirectDialer dialer;
    if (roundTrip.count() > 0) dialer.beforeFlows = [roundTrip] { std::this_thread::sleep_for(roundTrip); };
    inner = dialer.connect(hostAddress, controlPort);
    if (heldBeforeHello_.count() > 0) std::this_thread::sleep_for(heldBeforeHello_);
  } catch (const std::exception& e) {
    *error = std::string("dial: ") + e.what();
    return false;
  }
  return connectOver(std::move(inner), hostSigningKey, error);
}

bool HostTestClient::connectOver(std::shared_ptr<vela::SessionTransport> inner, const Bytes& hostSigningKey,
                                 std::string* error) {
  auto trusted = [hostSigningKey](const Uuid&, ByteView sigPub, const LogSink&) {
    return std::equal(sigPub.begin(), sigPub.end(), hostSigningKey.begin(), hostSigningKey.end());
  };
  transport_ = vela::EncryptedTransport::client(std::move(inner), hostSigningKey, trusted, {});
  if (!transport_->isEncrypted()) {
    *error = closedUnanswered() ? "the host closed the connection before answering the key hello"
                                : "no key agreed with the host's published signing key";
    return false;
  }
  videoReader_ = std::thread([this] { receiveVideo(); });
  return true;
}

HostTestClient::PictureTally HostTestClient::decodePicturesSized(
    vela::CamDecoder& decoder, int width, int height, bool orLadderSteps, const std::function<bool(int pictures)>& goOn,
    const std::function<void()>& eachTurn, const std::function<void(const vela::PixelBuffer&)>& eachPicture) {
  using namespace std::chrono_literals;
  PictureTally tally;
  auto nextKeepalive = std::chrono::steady_clock::now();
  while (goOn(tally.pictures)) {
    if (std::chrono::steady_clock::now() >= nextKeepalive) {
      sendKeepalive();
      nextKeepalive += 500ms;
    }
    if (eachTurn) eachTurn();
    auto frame = nextFrame(30ms);
    if (!frame) continue;
    auto picture = decoder.decode(frame->data, frame->captureTimestampUs);
    if (!picture) {
      tally.failures += tally.pictures > 0 ? 1 : 0;
      continue;
    }
    ++tally.pictures;
    if (orLadderSteps) {
      // The ladder keeps the aspect, each side rounded to an even number of pixels.
      const int64_t skew = int64_t(picture->width) * height - int64_t(picture->height) * width;
      EXPECT_TRUE(picture->width <= width && picture->height <= height && std::llabs(skew) <= 2 * int64_t(width + height))
          << "a picture of " << picture->width << "×" << picture->height << " is neither " << width << "×" << height
          << " nor a step down from it";
    } else {
      EXPECT_EQ(picture->width, width);
      EXPECT_EQ(picture->height, height);
    }
    if (eachPicture) eachPicture(*picture);
  }
  return tally;
}

void HostTestClient::sendHello(uint16_t windowPxW, uint16_t windowPxH, uint16_t maxDecodePxW, uint16_t maxDecodePxH) {
  vela::ClientHello hello;
  hello.protoVersion = vela::HostHello::acceptance(1, "", false).protoVersion;
  hello.platform = vela::Platform::iPad;
  hello.panelPxW = windowPxW;
  hello.panelPxH = windowPxH;
  hello.backingScalePercent = 100;
  hello.maxFps = 60;
  hello.maxDecodePxW = maxDecodePxW;
  hello.maxDecodePxH = maxDecodePxH;
  hello.windowPxW = windowPxW;
  hello.windowPxH = windowPxH;
  hello.deviceName = deviceName_;
  hello.deviceId = deviceId_;
  hello.userInitiated = true;
  transport_->control().send(vela::encodePacket(hello, 0, 0));
}

std::optional<Bytes> HostTestClient::nextControlPacket(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  const Clock& clock = SteadyClock::shared();
  return transport_->control().incoming().receiveUntil(clock, clock.nowUs() + uint64_t(left.count()));
}

bool HostTestClient::waitForEnd(std::chrono::milliseconds within, std::vector<Bytes>* received) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = nextControlPacket(deadline);
    if (packet && received) received->push_back(std::move(*packet));
    if (!packet && transport_->control().incoming().isFinished()) return true;
  }
  return transport_->control().incoming().isFinished();
}

std::optional<vela::FrameAssembler::Event> HostTestClient::nextFrame(std::chrono::milliseconds within) {
  const Clock& clock = SteadyClock::shared();
  return frames_.receiveUntil(clock, clock.nowUs() + uint64_t(within.count()) * 1000);
}

std::optional<vela::FrameAssembler::Event> HostTestClient::nextKeyframe(uint16_t generation,
                                                                       std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = nextFrame(left);
    if (!frame) return std::nullopt;
    if (frame->generation == generation && frame->flags.contains(vela::FrameFlags::idr)) return frame;
  }
}

bool HostTestClient::awaitStillStream(std::chrono::milliseconds quiet, std::chrono::milliseconds within) {
  const auto giveUp = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < giveUp) {
    sendKeepalive();
    if (!nextFrame(quiet)) return true;
  }
  return false;
}

void HostTestClient::receiveVideo() {
  const Clock& clock = SteadyClock::shared();
  auto& incoming = transport_->video().incoming();
  while (true) {
    auto datagram = incoming.receiveUntil(clock, clock.nowUs() + nackTickUs);
    if (datagram) {
      ingestVideo(*datagram);
    } else if (incoming.isFinished()) {
      break;
    }
    askForWhatWasLost(clock.nowUs());
  }
  frames_.close();
}

void HostTestClient::ingestVideo(const Bytes& datagram) {
  try {
    auto raw = vela::RawPacket::decode(datagram);
    vela::FrameAssembler::Event event;
    if (raw.header.channel == vela::VideoChunk::channel && raw.header.msgType == vela::VideoChunk::msgType) {
      event = assembler_.ingest(raw.decodePayload<vela::VideoChunk>(), monotonicUs());
    } else if (raw.header.channel == vela::VideoParity::channel && raw.header.msgType == vela::VideoParity::msgType) {
      event = assembler_.ingestParity(raw.decodePayload<vela::VideoParity>(), monotonicUs());
    } else {
      return;
    }
    if (event.kind != vela::FrameAssembler::Event::Kind::completed) return;
    lastWholeFrameId_ = event.frameId;
    frames_.send(std::move(event));
  } catch (const vela::WireError&) {
    // A datagram the client does not understand is dropped, as a client drops it.
  }
}

void HostTestClient::askForWhatWasLost(uint64_t nowUs) {
  for (const auto& request : assembler_.framesNeedingNack(nowUs, nackPolicy))
    transport_->video().send(vela::encodePacket(request.nack, sessionId_, 0));
  bool keyframeLost = false;
  for (const auto& expired : assembler_.reapExpired(nowUs, nackPolicy.giveUpAgeUs, nackPolicy.idrGiveUpAgeUs))
    keyframeLost = keyframeLost || expired.wasIdr;
  if (!keyframeLost) return;
  const vela::IdrRequest request{generation_, lastWholeFrameId_.value_or(0), vela::IdrRequest::Reason::loss};
  transport_->control().send(vela::encodePacket(request, sessionId_, 0));
}

void HostTestClient::sendPointerMove(double x, double y) {
  vela::PointerMoveBatch batch;
  batch.generation = generation_;
  batch.baseTimestampUs = monotonicUs();
  batch.samples.push_back({normalised(x), normalised(y), 0});
  transport_->inputUnreliable().send(vela::encodePacket(batch, sessionId_, ++inputSeq_));
}

void HostTestClient::sendPointerMoves(const std::vector<std::pair<double, double>>& samples, uint16_t dtUs) {
  vela::PointerMoveBatch batch;
  batch.generation = generation_;
  batch.baseTimestampUs = monotonicUs();
  for (const auto& [x, y] : samples) batch.samples.push_back({normalised(x), normalised(y), dtUs});
  transport_->inputUnreliable().send(vela::encodePacket(batch, sessionId_, ++inputSeq_));
}

void HostTestClient::sendPencilTouch(double x, double y, bool down) {
  vela::PencilDiscrete touch;
  touch.kind = down ? vela::PencilDiscrete::Kind::down : vela::PencilDiscrete::Kind::up;
  touch.sample.xNorm = normalised(x);
  touch.sample.yNorm = normalised(y);
  touch.sample.force = down ? 32768 : 0;
  touch.sample.altitude = 65535;
  touch.timestampUs = monotonicUs();
  transport_->inputReliable().send(vela::encodePacket(touch, sessionId_, 0));
}

void HostTestClient::sendPointerButton(double x, double y, bool down) {
  vela::PointerButton button;
  button.down = down;
  button.clickCount = 1;
  button.xNorm = normalised(x);
  button.yNorm = normalised(y);
  button.generation = generation_;
  button.timestampUs = monotonicUs();
  transport_->inputReliable().send(vela::encodePacket(button, sessionId_, 0));
}

void HostTestClient::sendClick(double x, double y) {
  for (bool down : {true, false}) sendPointerButton(x, y, down);
}

void HostTestClient::sendScroll(vela::ScrollEvent scroll) {
  scroll.generation = generation_;
  scroll.timestampUs = monotonicUs();
  transport_->inputReliable().send(vela::encodePacket(scroll, sessionId_, 0));
}

void HostTestClient::sendKeyTap(uint16_t hidUsage) {
  for (bool down : {true, false}) sendKey(hidUsage, down);
}

void HostTestClient::sendText(const std::string& text) {
  transport_->inputReliable().send(vela::encodePacket(vela::TextInput{text}, sessionId_, 0));
}

std::optional<vela::CursorImage> HostTestClient::sweepForCursorImage(
    const std::function<bool(const vela::CursorImage&)>& wanted, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (int turn = 0; std::chrono::steady_clock::now() < deadline; ++turn) {
    sendKeepalive();
    // Across the middle, a little elsewhere each turn: the pointer keeps entering what appears there.
    const double shift = 0.05 * (turn % 5);
    for (double f : {0.3, 0.5, 0.7}) sendPointerMove(f + shift, 1.0 - f - shift);
    while (auto image = nextControl<vela::CursorImage>(std::chrono::milliseconds(200))) {
      if (wanted(*image)) return image;
    }
  }
  return std::nullopt;
}

bool HostTestClient::clickUntilKeysArrive(const std::function<bool()>& arrived, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    sendKeepalive();
    sendClick(0.5, 0.5);
    sendKeyTap(0x04);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (arrived()) return true;
  }
  return arrived();
}

void HostTestClient::sendFrameFeedback(const vela::FrameAssembler::Event& frame) {
  vela::FrameFeedback feedback;
  feedback.frameId = frame.frameId;
  feedback.generation = frame.generation;
  feedback.clientRecvTimestampUs = monotonicUs();
  transport_->video().send(vela::encodePacket(feedback, sessionId_, 0));
}

void HostTestClient::sendCamConfig(const vela::CamConfig& config) {
  transport_->control().send(vela::encodePacket(config, sessionId_, 0));
}

void HostTestClient::sendCamFrame(uint32_t frameId, bool keyframe, const Bytes& accessUnit) {
  // Chunks of the same payload size as the host's own video.
  const size_t count = std::max<size_t>(1, (accessUnit.size() + vela::maxVideoChunkPayload - 1) / vela::maxVideoChunkPayload);
  const uint64_t now = monotonicUs();
  for (size_t i = 0; i < count; ++i) {
    vela::CamChunk chunk;
    chunk.frameId = frameId;
    chunk.chunkIdx = static_cast<uint16_t>(i);
    chunk.chunkCount = static_cast<uint16_t>(count);
    chunk.keyframe = keyframe;
    chunk.captureTimestampUs = now;
    const size_t from = i * vela::maxVideoChunkPayload;
    const size_t to = std::min(accessUnit.size(), from + vela::maxVideoChunkPayload);
    chunk.payload.assign(accessUnit.begin() + static_cast<std::ptrdiff_t>(from),
                         accessUnit.begin() + static_cast<std::ptrdiff_t>(to));
    transport_->video().send(vela::encodePacket(chunk, sessionId_, 0));
  }
}

void HostTestClient::sendMicPacket(const Bytes& opus) {
  vela::MicPcm packet;
  packet.captureTimestampUs = monotonicUs();
  packet.format = vela::micFormatOpus;
  packet.pcm = opus;
  transport_->audio().send(vela::encodePacket(packet, sessionId_, 0));
}

void HostTestClient::sendKeepalive() {
  transport_->inputUnreliable().send(vela::flowBindDatagram(vela::Channel::inputUnreliable));
}

HostTestClient::Admission HostTestClient::requestAdmission(uint16_t windowPxW, uint16_t windowPxH,
                                                           std::chrono::milliseconds within) {
  Admission admission;
  sendHello(windowPxW, windowPxH);
  admission.hello = nextControl<vela::HostHello>(within);
  if (!admission.hello || !admission.hello->accepted) return admission;
  setSession(admission.hello->sessionId, admission.hello->generation);
  sendKeepalive();
  admission.videoConfig = nextControl<vela::VideoConfig>(within);
  if (admission.videoConfig) setSession(admission.hello->sessionId, admission.videoConfig->generation);
  return admission;
}

void HostTestClient::startKeepalive() {
  if (!keepaliveTimer_) keepaliveTimer_ = std::make_unique<ThreadScheduler>(SteadyClock::shared(), "test.keepalive");
  transport_->startClientKeepalive(*keepaliveTimer_);
}

void HostTestClient::sendBye() { transport_->control().send(vela::encodePacket(vela::Bye{}, sessionId_, 0)); }

void HostTestClient::sendKey(uint16_t hidUsage, bool down, vela::KeyModifiers modifiers) {
  vela::KeyEvent key;
  key.down = down;
  key.hidUsagePage = 7;
  key.hidUsage = hidUsage;
  key.modifiers = modifiers;
  key.timestampUs = monotonicUs();
  transport_->inputReliable().send(vela::encodePacket(key, sessionId_, ++inputSeq_));
}

void HostTestClient::close() {
  // A client's goodbye: what it sent (its bye) is out before the connection ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (transport_ && transport_->control().outstandingBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (transport_) transport_->close();
  if (videoReader_.joinable()) videoReader_.join();
}

}  // namespace tavlo::hosttest
