#include "platform/capture/x11_capture_stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tavlo {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kThreadLabel = "tavlo.x11grab";

std::chrono::microseconds frameInterval(const CaptureConfiguration& configuration) {
  const uint64_t us = configuration.minimumFrameIntervalUs > 0 ? configuration.minimumFrameIntervalUs
                                                               : X11CaptureStream::kDefaultFrameIntervalUs;
  return std::chrono::microseconds(us);
}

}  // namespace

std::unique_ptr<X11CaptureStream> X11CaptureStream::create(const std::string& display, uint32_t outputId,
                                                           const CaptureConfiguration& configuration,
                                                           std::shared_ptr<SystemAudioFanOut> audio,
                                                           CaptureBackend::StopHandler onStop, int converterThreads) {
  validateCaptureConfiguration(configuration);
  std::string error;
  auto reader = X11FrameReader::open(display, outputId, &error, converterThreads);
  if (!reader) throw CaptureStreamError(error);
  return std::unique_ptr<X11CaptureStream>(
      new X11CaptureStream(std::move(reader), configuration, std::move(audio), std::move(onStop)));
}

X11CaptureStream::X11CaptureStream(std::unique_ptr<X11FrameReader> reader, const CaptureConfiguration& configuration,
                                   std::shared_ptr<SystemAudioFanOut> audio, CaptureBackend::StopHandler onStop)
    : ThreadedCaptureStream(kThreadLabel, configuration, std::move(audio), std::move(onStop)),
      reader_(std::move(reader)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) throw CaptureStreamError("no descriptor to wake the capture thread with");
}

X11CaptureStream::~X11CaptureStream() {
  stopCapture();
  ::close(wakeFd_);
}

void X11CaptureStream::wakeThread() {
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses, and then a wake-up is pending anyway.
  }
}

void X11CaptureStream::waitUntil(SteadyTime deadline, bool forDrawing) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  pollfd watched[2] = {{wakeFd_, POLLIN, 0}, {reader_->eventDescriptor(), POLLIN, 0}};
  const int ready = ::poll(watched, forDrawing ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  if (ready <= 0) return;  // the deadline, or a signal: the loop looks again
  if (watched[0].revents != 0) {
    uint64_t count = 0;
    if (::read(wakeFd_, &count, sizeof count) < 0) {
      // Non-blocking: another wait took the count already.
    }
  }
  if (forDrawing && watched[1].revents != 0) reader_->handleEvents();
}

SteadyTime X11CaptureStream::nextReadAllowedAt(SteadyTime allowedAt, SteadyTime readAt,
                                               std::chrono::microseconds interval) {
  return std::max(allowedAt + interval, readAt + interval - kOnTimeReadSlack);
}

void X11CaptureStream::run() {
  std::chrono::microseconds interval(kDefaultFrameIntervalUs);
  // At `nextLook` the output (and the cursor) is read whatever the server said. Between looks a drawing
  // is read as it arrives, once `earliest` (about an interval after the last frame: nextReadAllowedAt)
  // has passed, unless the last look found no buffer free or no output (then the next look tries again).
  SteadyTime earliest = std::chrono::steady_clock::now();
  SteadyTime nextLook = earliest;
  bool drawingWakes = false;
  bool idleReported = false;
  std::shared_ptr<Nv12Buffer> target;
  const X11FrameReader::TargetSource acquire = [&]() -> std::optional<Nv12View> {
    target = pool_->acquire();
    return target ? std::optional<Nv12View>(nv12ViewOf(*target)) : std::nullopt;
  };

  while (true) {
    std::optional<CaptureConfiguration> configuration;
    {
      std::lock_guard lock(mutex_);
      if (stopAskedLocked()) break;
      configuration = takeConfigurationLocked();
    }
    if (configuration) {
      reader_->configure(static_cast<int32_t>(configuration->width), static_cast<int32_t>(configuration->height),
                         configuration->showsCursor);
      if (!pool_ || pool_->width() != configuration->width || pool_->height() != configuration->height ||
          pool_->maxBuffers() != static_cast<size_t>(configuration->queueDepth)) {
        pool_ = Nv12BufferPool::create(static_cast<int32_t>(configuration->width),
                                       static_cast<int32_t>(configuration->height),
                                       static_cast<size_t>(configuration->queueDepth));
      }
      interval = frameInterval(*configuration);
      configurationApplied();
      // A new configuration is delivered at once; its frame comes next.
      earliest = nextLook = std::chrono::steady_clock::now();
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now < nextLook) {
      const bool drawingMayBeRead = drawingWakes && now >= earliest;
      if (drawingMayBeRead) reader_->handleEvents();
      if (!drawingMayBeRead || !reader_->drawnSinceLastFrame()) {
        waitUntil(drawingWakes && now < earliest ? earliest : nextLook, drawingMayBeRead);
        continue;
      }
    }
    nextLook = now + interval;

    switch (reader_->read(acquire)) {
      case X11FrameReader::Outcome::frame:
        target->color = ColorDescription::bt709VideoRange();
        post({CaptureFrameStatus::complete, std::move(target)});
        idleReported = false;
        earliest = nextReadAllowedAt(earliest, now, interval);
        drawingWakes = true;
        break;
      case X11FrameReader::Outcome::unchanged:
        if (!idleReported) post({CaptureFrameStatus::idle, nullptr});
        idleReported = true;
        drawingWakes = true;
        break;
      case X11FrameReader::Outcome::noTarget:
      case X11FrameReader::Outcome::unavailable:
        drawingWakes = false;
        break;
    }
    target.reset();
    if (!reader_->healthy()) {
      reportStop("the connection to the X server was lost");
      break;
    }
  }
}

}  // namespace tavlo
