#pragma once
// One captured Xorg output. A capture thread of its own ("tavlo.x11grab") reads the output at most once
// a frame interval (the configuration's minimum interval, else the dummy display's 60 Hz refresh): when
// the output's picture changed it grabs, converts and posts a complete frame to the screen queue in a
// buffer of the stream's pool. The thread waits on the server's damage reports, so a drawing is read as
// soon as it arrives once an interval has passed since the last read, rather than at the next tick of a
// clock of our own (on average half an interval later); the cursor, of which the server reports no
// motion, is looked at every interval. When the picture stands still it posts one idle sample and then
// nothing until it changes again. A frame for which the pool has no free buffer (the consumer holds
// queue-depth frames) is not grabbed; the change stays pending and goes out at the next interval with a
// free buffer.
//
// System audio, when the configuration asks for it and an audio output is attached, comes from the
// backend's shared system audio source (through SystemAudioFanOut) and is posted block by block to the
// audio queue. A source that cannot start leaves the stream without sound.
//
// The capture thread's start, stop and configuration hand-over are ThreadedCaptureStream's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/capture/threaded_capture_stream.hpp"
#include "platform/capture/x11_frame_reader.hpp"
#include "platform/video/nv12_buffer_pool.hpp"

namespace tavlo {

class X11CaptureStream : public ThreadedCaptureStream {
 public:
  // Frames are read this often when the configuration sets no minimum interval: the refresh rate of
  // the dummy outputs the virtual displays are made on (60 Hz).
  static constexpr uint64_t kDefaultFrameIntervalUs = 16'667;
  // How late a read may come after the time it was allowed and still count as on time: the wait wakes
  // up to a millisecond late (poll's timeout is whole milliseconds).
  static constexpr std::chrono::microseconds kOnTimeReadSlack{1'000};

  // When the read after one made at `readAt`, which was allowed from `allowedAt`, is allowed: an interval
  // after `allowedAt` where that read came on time, else an interval after it less the slack. Counted
  // from the reads themselves, the waits' lateness added up: a drawing made at the stream's own rate
  // comes around the time its read is allowed, and every late wake-up pushed the next read later until a
  // drawing was skipped (56–57 of 60 a second were read).
  static std::chrono::steady_clock::time_point nextReadAllowedAt(std::chrono::steady_clock::time_point allowedAt,
                                                                 std::chrono::steady_clock::time_point readAt,
                                                                 std::chrono::microseconds interval);

  // Throws CaptureStreamError when the configuration cannot be delivered (size outside
  // 1…Nv12Buffer::kMaxSide, another pixel format, a queue depth below 1) or the server cannot be read.
  static std::unique_ptr<X11CaptureStream> create(const std::string& display, uint32_t outputId,
                                                  const CaptureConfiguration& configuration,
                                                  std::shared_ptr<SystemAudioFanOut> audio,
                                                  CaptureBackend::StopHandler onStop, int converterThreads);
  ~X11CaptureStream() override;

 private:
  X11CaptureStream(std::unique_ptr<X11FrameReader> reader, const CaptureConfiguration& configuration,
                   std::shared_ptr<SystemAudioFanOut> audio, CaptureBackend::StopHandler onStop);
  void run() override;
  void wakeThread() override;
  // Waits until `deadline`, a wake-up, or (with `forDrawing`) an event from the server, which it takes.
  void waitUntil(std::chrono::steady_clock::time_point deadline, bool forDrawing);

  // Touched by the capture thread only while it runs (and by the constructor before).
  std::unique_ptr<X11FrameReader> reader_;
  std::shared_ptr<Nv12BufferPool> pool_;
  // Written by a configuration or a stop to wake the thread from its wait on the server's events.
  const int wakeFd_;
};

}  // namespace tavlo
