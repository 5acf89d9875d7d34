#include "platform/gnome/gnome_capture_stream.hpp"

#include <cstring>
#include <utility>

#include "platform/capture/cursor_overlay.hpp"
#include "platform/capture/cursor_patch.hpp"

namespace tavlo {
namespace {

constexpr const char* kThreadLabel = "tavlo.gnomegrab";

bool ended(const PipeWireScreenStream::Status& status) {
  return status.state == PipeWireScreenStream::State::failed || status.state == PipeWireScreenStream::State::closed;
}

std::string whyEnded(const PipeWireScreenStream::Status& status) {
  return status.state == PipeWireScreenStream::State::failed ? "the virtual monitor's stream failed: " + status.error
                                                             : std::string("the virtual monitor's stream was closed");
}

bool samePointer(const ScreenCursor& a, const ScreenCursor& b) {
  return a.visible == b.visible && a.x == b.x && a.y == b.y && a.hotspotX == b.hotspotX && a.hotspotY == b.hotspotY &&
         a.serial == b.serial;
}

}  // namespace

std::unique_ptr<GnomeCaptureStream> GnomeCaptureStream::create(std::shared_ptr<PipeWireScreenStream> source,
                                                               const CaptureConfiguration& configuration,
                                                               std::shared_ptr<SystemAudioFanOut> audio,
                                                               CaptureBackend::StopHandler onStop,
                                                               int converterThreads) {
  validateCaptureConfiguration(configuration);
  if (!source) throw CaptureStreamError("the virtual monitor has no screen-cast stream");
  return std::unique_ptr<GnomeCaptureStream>(new GnomeCaptureStream(std::move(source), configuration, std::move(audio),
                                                                    std::move(onStop), converterThreads));
}

GnomeCaptureStream::GnomeCaptureStream(std::shared_ptr<PipeWireScreenStream> source,
                                       const CaptureConfiguration& configuration,
                                       std::shared_ptr<SystemAudioFanOut> audio, CaptureBackend::StopHandler onStop,
                                       int converterThreads)
    : ThreadedCaptureStream(kThreadLabel, configuration, std::move(audio), std::move(onStop)),
      source_(std::move(source)),
      converterThreads_(converterThreads) {}

GnomeCaptureStream::~GnomeCaptureStream() { stopCapture(); }

void GnomeCaptureStream::startCapture() {
  const PipeWireScreenStream::Status status = source_->status();
  if (ended(status)) throw CaptureStreamError(whyEnded(status));
  ThreadedCaptureStream::startCapture();
}

void GnomeCaptureStream::openSource() {
  // The handler may run until unsubscribe returns, which stopCapture waits for before the stream goes.
  const uint64_t token = source_->subscribe(
      [this](std::shared_ptr<const ScreenPicture> picture, const ScreenCursor& cursor) {
        receive(std::move(picture), cursor);
      });
  std::lock_guard lock(mutex_);
  subscription_ = token;
  // What the monitor shows now is the first frame's picture (mutter sends the next only on a change).
  picture_ = source_->latestFrame();
  cursor_ = source_->cursor();
  pictureNews_ = picture_ != nullptr;
}

void GnomeCaptureStream::closeSource() {
  std::optional<uint64_t> subscription;
  {
    std::lock_guard lock(mutex_);
    subscription = subscription_;
    subscription_.reset();
  }
  if (subscription) source_->unsubscribe(*subscription);
  // The capture thread looks at the picture no more once a stop is asked, and the source sends no more.
  std::lock_guard lock(mutex_);
  picture_.reset();
}

void GnomeCaptureStream::receive(std::shared_ptr<const ScreenPicture> picture, const ScreenCursor& cursor) {
  std::shared_ptr<const ScreenPicture> previous;  // let go of outside the lock: it gives its buffer back
  {
    std::lock_guard lock(mutex_);
    if (picture) {
      previous = std::exchange(picture_, std::move(picture));
      pictureNews_ = true;
    }
    if (!samePointer(cursor, cursor_)) cursorNews_ = true;
    cursor_ = cursor;
  }
  changed_.notify_all();
}

GnomeCaptureStream::Step GnomeCaptureStream::waitForStep(Pacing& pacing, FrameWork& work,
                                                         std::optional<CaptureConfiguration>& configuration) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopAskedLocked()) return Step::stop;
    configuration = takeConfigurationLocked();
    if (configuration) return Step::configure;
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool news = pictureNews_ || (cursorNews_ && pacing.showsCursor) || pacing.forceFrame;
    if (news && now < pacing.nextFrame) {
      changed_.wait_until(lock, pacing.nextFrame);
      continue;
    }
    if (news && picture_ && !pacing.forceFrame && pacing.demand) {
      // A picture converted now would be dropped by the consumer: the newest one is converted when one
      // would be kept.
      const SteadyTime due = SteadyTime(std::chrono::microseconds(pacing.demand->dueAtUs()));
      if (now < due) {
        changed_.wait_until(lock, due);
        continue;
      }
    }
    if (news && picture_) {
      work.target = pool_->acquire();
      if (!work.target) {
        // The consumer holds every buffer: the picture stays news until one comes back.
        pacing.nextFrame = now + std::max(pacing.minimumInterval, std::chrono::microseconds(kDefaultFrameIntervalUs));
        continue;
      }
      work.picture = picture_;
      work.cursor = cursor_;
      pictureNews_ = cursorNews_ = pacing.forceFrame = false;
      return Step::frame;
    }
    // A pointer moving before the first picture has nothing to be drawn on.
    pacing.forceFrame = cursorNews_ = false;
    if (!pacing.idleReported) {
      if (now >= pacing.idleAt) return Step::idle;
      changed_.wait_until(lock, pacing.idleAt);
      continue;
    }
    if (changed_.wait_for(lock, kSourceCheckInterval) == std::cv_status::timeout) return Step::checkSource;
  }
}

void GnomeCaptureStream::configure(const CaptureConfiguration& configuration, Pacing& pacing) {
  const auto width = static_cast<int32_t>(configuration.width);
  const auto height = static_cast<int32_t>(configuration.height);
  if (!pool_ || pool_->width() != width || pool_->height() != height ||
      pool_->maxBuffers() != static_cast<size_t>(configuration.queueDepth)) {
    pool_ = Nv12BufferPool::create(width, height, static_cast<size_t>(configuration.queueDepth));
  }
  pacing.minimumInterval = std::chrono::microseconds(configuration.minimumFrameIntervalUs);
  pacing.idleDelay = std::chrono::microseconds(
      std::max<uint64_t>(configuration.minimumFrameIntervalUs, kDefaultFrameIntervalUs));
  pacing.showsCursor = configuration.showsCursor;
  pacing.demand = configuration.demand;
  // A new configuration is delivered at once, with the picture the monitor shows.
  pacing.forceFrame = true;
  pacing.nextFrame = std::chrono::steady_clock::now();
}

bool GnomeCaptureStream::render(FrameWork& work, bool showsCursor) {
  const ScreenCursor& cursor = work.cursor;
  // The stream sends the pointer beside the pictures; drawn in only when the configuration shows it.
  const bool drawsPointer = showsCursor && cursor.visible && cursor.image && cursor.image->width > 0;
  bool converted = false;
  // A picture whose buffer the stream took back (a new size is coming) is not converted.
  const bool read = work.picture->read([&](const BgrxView& rows) {
    converted = convert(rows, *work.target, drawsPointer ? &cursor : nullptr);
  });
  if (!read || !converted) return false;
  work.target->color = ColorDescription::bt709VideoRange();
  return true;
}

bool GnomeCaptureStream::convert(const BgrxView& rows, Nv12Buffer& target, const ScreenCursor* cursor) {
  if (!converter_ || converter_->sourceWidth() != rows.width || converter_->sourceHeight() != rows.height ||
      converter_->targetWidth() != target.width() || converter_->targetHeight() != target.height()) {
    converter_ = Nv12Converter::create(rows.width, rows.height, target.width(), target.height(), converterThreads_);
  }
  if (!converter_) return false;
  const Nv12View out = nv12ViewOf(target);
  if (!cursor) return converter_->convert(rows, out);
  const int32_t left = cursor->x - cursor->hotspotX, top = cursor->y - cursor->hotspotY;
  if (converter_->direct()) {
    if (!converter_->convert(rows, out)) return false;
    drawCursorIntoNv12(*cursor->image, left, top, rows, out, pointerArea_);
    return true;
  }
  // Scaling reads around every pixel: the pointer goes into a copy of the whole picture first.
  const size_t rowBytes = size_t(rows.width) * 4;
  withCursor_.resize(rowBytes * size_t(rows.height));
  for (int32_t y = 0; y < rows.height; ++y) {
    std::memcpy(withCursor_.data() + rowBytes * size_t(y), rows.pixels + size_t(rows.bytesPerRow) * size_t(y), rowBytes);
  }
  blendCursor(*cursor->image, left, top, withCursor_.data(), static_cast<int32_t>(rowBytes), rows.width, rows.height);
  return converter_->convert({withCursor_.data(), static_cast<int32_t>(rowBytes), rows.width, rows.height}, out);
}

void GnomeCaptureStream::watchFirstPicture(Pacing& pacing, SteadyTime now) {
  if (pacing.pictureSeen) return;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - pacing.started).count();
  if (source_->latestFrame()) {
    pacing.pictureSeen = true;
    if (pacing.noPictureSaid) {
      source_->log("🖥 pierwszy obraz ekranu wirtualnego przyszedł po " + std::to_string(since) + " ms");
    }
    return;
  }
  if (now - pacing.pictureAskedAt < kFirstPictureWithin) return;
  pacing.pictureAskedAt = now;
  if (!pacing.noPictureSaid) {
    pacing.noPictureSaid = true;
    const PipeWireScreenStream::Status status = source_->status();
    const char* state = status.state == PipeWireScreenStream::State::streaming ? "streaming"
                        : status.state == PipeWireScreenStream::State::paused ? "paused"
                                                                               : "connecting";
    source_->log("🖥 mutter nie przysłał obrazu ekranu wirtualnego przez " + std::to_string(since) +
                 " ms od startu przechwytywania — proszę o niego ponownie (strumień " + state + ", " +
                 std::to_string(status.size.width) + "x" + std::to_string(status.size.height) + ", " +
                 std::to_string(source_->cursor().descriptions) + " buforów bez obrazu)");
  }
  source_->askForPictureAgain();
}

void GnomeCaptureStream::run() {
  Pacing pacing;
  pacing.started = pacing.pictureAskedAt = std::chrono::steady_clock::now();
  pacing.idleAt = pacing.started + pacing.idleDelay;
  while (true) {
    FrameWork work;
    std::optional<CaptureConfiguration> configuration;
    const Step step = waitForStep(pacing, work, configuration);
    if (step == Step::stop) break;
    const SteadyTime now = std::chrono::steady_clock::now();
    watchFirstPicture(pacing, now);
    if (step == Step::configure) {
      configure(*configuration, pacing);
      configurationApplied();
      continue;
    }
    if (step == Step::frame) {
      const bool delivered = render(work, pacing.showsCursor);
      if (delivered) post({CaptureFrameStatus::complete, std::move(work.target)});
      pacing.nextFrame = now + pacing.minimumInterval;
      pacing.idleAt = now + pacing.idleDelay;
      pacing.idleReported = false;
      continue;
    }
    if (step == Step::idle) {
      post({CaptureFrameStatus::idle, nullptr});
      pacing.idleReported = true;
    }
    const PipeWireScreenStream::Status status = source_->status();
    if (ended(status)) {
      reportStop(whyEnded(status));
      break;
    }
  }
}

}  // namespace tavlo
