// The GNOME capture backend as the capture engine drives it, on a screen-cast stream from a real
// producer: displays are the registry's live streams, pictures arrive as NV12 frames of the configured
// size, a still picture yields one idle sample, held buffers make frames be skipped (never block), none
// is converted while the consumer would drop it, a monitor that sent no first picture is asked for it
// again, audio comes from the shared system audio, and a stream whose monitor goes stops with a reason.
#include "platform/gnome/gnome_capture.hpp"

#include <gtest/gtest.h>

#include "platform/audio/synthetic_system_audio.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "tests/platform/gnome/screen_cast_producer.hpp"
#include "tests/testkit/capture_samples.hpp"
#include "tests/testkit/pipewire_stack.hpp"

namespace tavlo {
namespace {

constexpr uint64_t kWaitUs = 5'000'000;
constexpr DisplayId kDisplay = 41;

// Our consumer of the 64×48 `node` on `stack`, its lines to `log` (none: the system log).
std::shared_ptr<PipeWireScreenStream> consume(testkit::PipeWireStack& stack, uint32_t node, LogSink log,
                                              std::string* error) {
  PipeWireScreenStream::Options options;
  options.nodeId = node;
  options.size = {64, 48};
  options.remote = stack.pipewireRemote();
  options.log = std::move(log);
  return PipeWireScreenStream::open(options, error);
}

class GnomeCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.start()) << stack_.failureText();
    producer_ = std::make_unique<testkit::ScreenProducer>(stack_.pipewireRemote(), 64, 48);
    const uint32_t node = producer_->nodeId();
    ASSERT_NE(node, 0u);
    std::string error;
    source_ = consume(stack_, node, {}, &error);
    ASSERT_TRUE(source_) << error;
    ASSERT_TRUE(testkit::eventually([&] { return source_->status().state == PipeWireScreenStream::State::streaming; }))
        << stack_.logs();
    frames_->publish(kDisplay, source_);
  }

  std::unique_ptr<CaptureStream> startStream(GnomeCapture& capture, const CaptureConfiguration& configuration,
                                             CaptureBackend::StopHandler onStop = nullptr) {
    auto displays = capture.shareableDisplays();
    EXPECT_EQ(displays, (std::vector<CaptureDisplay>{{kDisplay, 64, 48}}));
    if (displays.empty()) return nullptr;
    auto stream = capture.makeStream(displays[0], configuration, std::move(onStop));
    samples_.start(*stream);
    return stream;
  }

  std::optional<ScreenSample> next(uint64_t waitUs = kWaitUs) { return samples_.next(waitUs); }

  // The next complete frame, sending red pictures until one comes (the first may be lost while the
  // producer's graph starts).
  std::optional<ScreenSample> nextFrameOfRed() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      producer_->send(0, 0, 255);
      auto sample = next(100'000);
      if (sample && sample->status == CaptureFrameStatus::complete) return sample;
    }
    return std::nullopt;
  }

  testkit::PipeWireStack stack_;
  std::unique_ptr<testkit::ScreenProducer> producer_;
  std::shared_ptr<PipeWireScreenStream> source_;
  std::shared_ptr<ScreenCastFrames> frames_ = std::make_shared<ScreenCastFrames>();
  testkit::CaptureSamples samples_;
};

TEST_F(GnomeCaptureTest, PostsScaledFramesOfTheConfiguredSizeThenOneIdleSampleWhileThePictureStandsStill) {
  GnomeCapture capture({frames_, nullptr, 2});
  CaptureConfiguration configuration;
  configuration.width = 32;
  configuration.height = 24;
  auto stream = startStream(capture, configuration);
  ASSERT_NE(stream, nullptr);
  auto frame = nextFrameOfRed();
  ASSERT_TRUE(frame && frame->image) << stack_.logs();
  EXPECT_EQ(frame->image->width(), 32);
  EXPECT_EQ(frame->image->height(), 24);
  EXPECT_EQ(frame->image->color, ColorDescription::bt709VideoRange());
  // Pure red in BT.709 video range: luma 16 + 219 × 0.2126 ≈ 63.
  EXPECT_NEAR(frame->image->lumaPlane()[frame->image->lumaStride() * 23 + 31], 63, 2);

  // Mutter sends nothing while nothing changes: the stream says idle once, then nothing.
  std::optional<ScreenSample> idle;
  for (int i = 0; i < 60 && !(idle && idle->status == CaptureFrameStatus::idle); ++i) idle = next();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, CaptureFrameStatus::idle);
  EXPECT_EQ(idle->image, nullptr);
  EXPECT_FALSE(next(300'000));

  // A new size is taken over before updateConfiguration returns and delivered at once, from the picture
  // the monitor shows: no new picture is needed.
  configuration.width = 64;
  configuration.height = 48;
  stream->updateConfiguration(configuration);
  auto resized = next();
  ASSERT_TRUE(resized && resized->image);
  EXPECT_EQ(resized->image->width(), 64);
  EXPECT_NEAR(resized->image->lumaPlane()[0], 63, 2);

  stream->stopCapture();
  samples_.drain();
  producer_->send(0, 255, 0);
  EXPECT_FALSE(next(200'000));
}

TEST_F(GnomeCaptureTest, SkipsPicturesWhileTheConsumerHoldsEveryBufferAndRespectsTheMinimumInterval) {
  GnomeCapture capture({frames_, nullptr, 2});
  CaptureConfiguration configuration;
  configuration.width = 64;
  configuration.height = 48;
  configuration.queueDepth = 2;
  auto stream = startStream(capture, configuration);
  ASSERT_NE(stream, nullptr);
  std::vector<ScreenSample> held;
  while (held.size() < 2) {
    auto frame = nextFrameOfRed();
    ASSERT_TRUE(frame) << stack_.logs();
    held.push_back(std::move(*frame));
  }
  // Both buffers are out: new pictures go nowhere, and the producer is never held up.
  for (int i = 0; i < 10; ++i) {
    producer_->send(uint8_t(i), 0, 0);
    auto sample = next(30'000);
    EXPECT_FALSE(sample && sample->status == CaptureFrameStatus::complete);
  }
  // One buffer back: the newest picture goes out without another being sent.
  held.pop_back();
  std::optional<ScreenSample> frame;
  for (int i = 0; i < 5 && !(frame && frame->status == CaptureFrameStatus::complete); ++i) frame = next();
  ASSERT_TRUE(frame && frame->image);
  held.clear();

  // Pictures at about 100 per second with a 100 ms minimum interval: at most one frame per interval
  // (and the one a new configuration brings at once), where every picture would make one otherwise.
  configuration.minimumFrameIntervalUs = 100'000;
  stream->updateConfiguration(configuration);
  samples_.drain();
  const Clock& clock = SteadyClock::shared();
  const uint64_t start = clock.nowUs();
  int sent = 0, delivered = 0;
  while (clock.nowUs() - start < 600'000) {
    sent += producer_->send(uint8_t(sent), 0, 0) ? 1 : 0;
    auto sample = next(10'000);
    if (sample && sample->status == CaptureFrameStatus::complete) ++delivered;
  }
  const uint64_t elapsedUs = clock.nowUs() - start;
  EXPECT_GE(delivered, 2) << sent;
  EXPECT_LE(uint64_t(delivered), elapsedUs / 100'000 + 2) << sent;
  stream->stopCapture();
}

// A consumer that says which frames it keeps (the engine's demand): pictures that come while a frame
// would be dropped are not converted; when one would be kept, the newest picture goes out, without
// another being sent.
TEST_F(GnomeCaptureTest, ConvertsNoPictureTheConsumerWouldDropAndTheNewestOnceOneWouldBeKept) {
  GnomeCapture capture({frames_, nullptr, 2});
  CaptureConfiguration configuration;
  configuration.width = 64;
  configuration.height = 48;
  configuration.demand = std::make_shared<FrameDemand>();
  auto stream = startStream(capture, configuration);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(nextFrameOfRed()) << stack_.logs();  // nothing learnt yet: every picture is due
  samples_.drain();
  // Kept now, one dropped 160 ms later: the next is due 200 ms from now.
  const Clock& clock = SteadyClock::shared();
  const uint64_t keptAt = clock.nowUs();
  configuration.demand->report(keptAt, true);
  configuration.demand->report(keptAt + 160'000, false);
  const uint64_t dueAt = configuration.demand->dueAtUs();
  ASSERT_EQ(dueAt, keptAt + 200'000);
  int sent = 0;
  while (clock.nowUs() < keptAt + 120'000) {
    sent += producer_->send(uint8_t(sent), 0, 255) ? 1 : 0;
    auto sample = next(10'000);
    EXPECT_FALSE(sample && sample->status == CaptureFrameStatus::complete) << "converted before it was due";
  }
  ASSERT_GT(sent, 2);
  ASSERT_TRUE(producer_->send(0, 255, 0));  // green, the newest
  std::optional<ScreenSample> frame;
  for (int i = 0; i < 5 && !(frame && frame->status == CaptureFrameStatus::complete); ++i) frame = next();
  const uint64_t deliveredAt = clock.nowUs();
  ASSERT_TRUE(frame && frame->image) << stack_.logs();
  EXPECT_GE(deliveredAt, dueAt);
  // Pure green in BT.709 video range: luma 16 + 219 × 0.7152 ≈ 173.
  EXPECT_NEAR(frame->image->lumaPlane()[0], 173, 2);
  stream->stopCapture();
}

TEST_F(GnomeCaptureTest, SharesSystemAudioAndStopsWithAReasonWhenTheMonitorsStreamGoes) {
  auto audio = std::make_shared<SyntheticSystemAudio>();
  GnomeCapture capture({frames_, audio, 2});
  CaptureConfiguration configuration;
  configuration.width = 64;
  configuration.height = 48;
  configuration.audio = CaptureAudioSettings{};
  Channel<std::string> stops;
  auto displays = capture.shareableDisplays();
  ASSERT_EQ(displays.size(), 1u);
  auto stream = capture.makeStream(displays[0], configuration, [&](const std::string& why) { stops.send(why); });
  Channel<AudioSampleBuffer> blocks;
  auto audioQueue = std::make_shared<SerialExecutor>("vela.capture.audio");
  stream->addAudioOutput([&](AudioSampleBuffer block) { blocks.send(std::move(block)); }, audioQueue);
  stream->startCapture();
  ASSERT_TRUE(audio->isRunning());
  audio->deliverBlocks(1);
  const Clock& clock = SteadyClock::shared();
  EXPECT_TRUE(blocks.receiveUntil(clock, clock.nowUs() + kWaitUs));

  // The display system closes the monitor's stream: the capture stops on its own and says why.
  source_->close();
  auto why = stops.receiveUntil(clock, clock.nowUs() + kWaitUs);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("closed"), std::string::npos);
  stream->stopCapture();
  EXPECT_FALSE(audio->isRunning());
  audioQueue->shutdown();

  // A closed stream is no display, and a display without a stream cannot be captured.
  EXPECT_TRUE(capture.shareableDisplays().empty());
  EXPECT_THROW(stream->startCapture(), CaptureStreamError);
  frames_->withdraw(kDisplay);
  EXPECT_THROW(capture.makeStream({kDisplay, 64, 48}, configuration, nullptr), CaptureStreamError);
  GnomeCapture withoutAudio({frames_, nullptr, 2});
  frames_->publish(kDisplay, source_);
  auto silent = withoutAudio.makeStream({kDisplay, 64, 48}, configuration, nullptr);
  EXPECT_THROW(silent->addAudioOutput([](AudioSampleBuffer) {}, audioQueue), CaptureStreamError);
  configuration.width = 0;
  EXPECT_THROW(withoutAudio.makeStream({kDisplay, 64, 48}, configuration, nullptr), CaptureStreamError);
}

// A capture of a scripted producer's 64×48 node on a private PipeWire stack: its samples, and the lines
// the monitor's stream logs.
class ScriptedCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.start()) << stack_.failureText();
    producer_ = std::make_unique<testkit::ScriptedProducer>(stack_.pipewireRemote(), 64, 48);
    const uint32_t node = producer_->nodeId();
    ASSERT_NE(node, 0u);
    std::string error;
    source_ = consume(stack_, node, [this](const std::string& line) { lines_.send(line); }, &error);
    ASSERT_TRUE(source_) << error;
    configuration_.width = 64;
    configuration_.height = 48;
    frames_->publish(kDisplay, source_);
    ASSERT_TRUE(testkit::eventually([&] { return producer_->streaming(); })) << stack_.logs();
  }
  void TearDown() override {
    if (stream_) stream_->stopCapture();
    queue_->shutdown();
  }

  void startCapture() {
    stream_ = capture_.makeStream({kDisplay, 64, 48}, configuration_, nullptr);
    stream_->addScreenOutput([this](ScreenSample sample) { samples_.send(std::move(sample)); }, queue_);
    stream_->startCapture();
  }
  std::optional<ScreenSample> nextComplete(uint64_t waitUs) {
    const uint64_t deadline = clock_.nowUs() + waitUs;
    while (auto sample = samples_.receiveUntil(clock_, deadline)) {
      if (sample->status == CaptureFrameStatus::complete) return sample;
    }
    return std::nullopt;
  }
  // The next line the stream logged that holds `text`, within `waitUs`.
  std::optional<std::string> lineWith(const std::string& text, uint64_t waitUs) {
    const uint64_t deadline = clock_.nowUs() + waitUs;
    while (auto line = lines_.receiveUntil(clock_, deadline)) {
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  const Clock& clock_ = SteadyClock::shared();
  testkit::PipeWireStack stack_;
  std::unique_ptr<testkit::ScriptedProducer> producer_;
  std::shared_ptr<PipeWireScreenStream> source_;
  std::shared_ptr<ScreenCastFrames> frames_ = std::make_shared<ScreenCastFrames>();
  GnomeCapture capture_{{frames_, nullptr, 2}};
  CaptureConfiguration configuration_;
  std::unique_ptr<CaptureStream> stream_;
  std::shared_ptr<SerialExecutor> queue_ = std::make_shared<SerialExecutor>("vela.capture");
  Channel<ScreenSample> samples_;
  Channel<std::string> lines_;
};

// The pointer comes beside the pictures; drawn in (an opaque white square here) when shown.
TEST_F(ScriptedCaptureTest, DrawsThePointerFromTheStreamsMetadataOnlyWhileTheConfigurationShowsIt) {
  using Pointer = testkit::ScriptedProducer::Pointer;
  configuration_.showsCursor = true;
  startCapture();
  const auto luma = [](const ScreenSample& sample, int32_t x, int32_t y) {
    return int(sample.image->lumaPlane()[sample.image->lumaStride() * size_t(y) + size_t(x)]);
  };
  constexpr int kWhite = 235, kGrey = 16 + 219 * 0x40 / 255;  // video-range luma of the two

  std::optional<ScreenSample> frame;
  for (int i = 0; i < 50 && !frame; ++i) {
    producer_->send(producer_->pictureSize(), Pointer{10, 12, true});
    frame = nextComplete(100'000);
  }
  ASSERT_TRUE(frame && frame->image) << stack_.logs();
  EXPECT_NEAR(luma(*frame, 13, 15), kWhite, 3);
  EXPECT_NEAR(luma(*frame, 40, 40), kGrey, 3);

  // Only the pointer moved (no picture in the buffer): a new frame shows it at its new place, and the
  // description counts as a change (a button waits for one after a motion, and for the frame after it).
  const uint32_t changesBefore = source_->cursor().changes;
  producer_->send(0, Pointer{30, 20, false});
  auto moved = nextComplete(kWaitUs);
  ASSERT_TRUE(moved && moved->image);
  EXPECT_NEAR(luma(*moved, 33, 23), kWhite, 3);
  EXPECT_NEAR(luma(*moved, 13, 15), kGrey, 3);
  EXPECT_NE(source_->cursor().changes, changesBefore);

  // The same description again (mutter draws another frame with the pointer where it was): no change and
  // no frame, but it counts as one more description of the pointer as it is.
  const ScreenCursor described = source_->cursor();
  producer_->send(0, Pointer{30, 20, false});
  ASSERT_TRUE(testkit::eventually([&] { return source_->cursor().descriptions == described.descriptions + 1; }))
      << stack_.logs();
  EXPECT_EQ(source_->cursor().changes, described.changes);
  EXPECT_FALSE(nextComplete(100'000));

  // Not shown: the frame is the bare picture, and a pointer that moves brings no frame.
  configuration_.showsCursor = false;
  stream_->updateConfiguration(configuration_);
  auto bare = nextComplete(kWaitUs);
  ASSERT_TRUE(bare && bare->image);
  EXPECT_NEAR(luma(*bare, 33, 23), kGrey, 3);
  producer_->send(0, Pointer{5, 5, false});
  EXPECT_FALSE(nextComplete(300'000));
  EXPECT_EQ(source_->cursor().x, 5);
}

// A monitor whose first picture never came (mutter sends it once, when its stream starts running, and
// nothing more on a still desktop): the capture asks for it again by pausing and resuming the stream,
// which starts the producer's stream anew, until a picture comes; the log says so once, with what the
// stream is in, and when the first picture came.
TEST_F(ScriptedCaptureTest, AMonitorThatSentNoPictureIsAskedAgainUntilOneComes) {
  const int startsBefore = producer_->streamingStarts();
  startCapture();
  const auto asked = lineWith("nie przysłał obrazu", 15'000'000);
  ASSERT_TRUE(asked) << stack_.logs();
  EXPECT_NE(asked->find("proszę o niego ponownie (strumień streaming, 64x48, 0 buforów bez obrazu)"),
            std::string::npos)
      << *asked;
  // Asked again each time as long passes, said once.
  const auto askedTwice = [&] { return producer_->streamingStarts() >= startsBefore + 2; };
  EXPECT_TRUE(testkit::eventually(askedTwice, std::chrono::seconds(15)))
      << producer_->streamingStarts() - startsBefore << " starts since the capture began\n" << stack_.logs();
  EXPECT_FALSE(lineWith("nie przysłał obrazu", 0));

  // The producer answers as mutter does, with its picture: the first frame comes, and the log says when.
  std::optional<ScreenSample> frame;
  for (int i = 0; i < 50 && !frame; ++i) {
    producer_->send(producer_->pictureSize());
    frame = nextComplete(100'000);
  }
  ASSERT_TRUE(frame && frame->image) << stack_.logs();
  EXPECT_TRUE(lineWith("pierwszy obraz ekranu wirtualnego przyszedł po", 5'000'000));
  const int startsWithPicture = producer_->streamingStarts();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(producer_->streamingStarts(), startsWithPicture) << "a stream that sent its picture is asked nothing more";
}

}  // namespace
}  // namespace tavlo
