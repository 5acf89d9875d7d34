#pragma once
// One captured virtual monitor of the GNOME desktop, read from its screen-cast stream. Mutter sends a
// picture only when something was drawn; each one is converted straight out of the producer's buffer
// (scaled to the configuration's size, the pointer drawn in from the stream's metadata when the
// configuration shows it: at the same size only over the area it covers) and posted as a complete frame
// in a buffer of the stream's pool, no sooner than the minimum frame interval after the
// previous one. When nothing came for a frame interval (the configuration's, else 60 Hz) it posts one
// idle sample and then nothing until the picture changes again. A picture for which the pool has no
// free buffer (the consumer holds queue-depth frames) is not converted; the newest picture goes out at
// the next interval with a free buffer. Where the consumer says which frames it keeps (the
// configuration's demand), a picture is converted only once a frame would be kept: the newest picture
// then, none of those before that the consumer would have dropped.
//
// System audio, when the configuration asks for it and an audio output is attached, comes from the
// backend's shared system audio source as on every other desktop.
//
// When the monitor's stream fails or is closed under it, the stream stops and says so through the
// backend's stop handler.
//
// The capture thread's start, stop and configuration hand-over are ThreadedCaptureStream's; the
// pictures and pointer the source sends are fields under the same lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/nv12_converter.hpp"
#include "platform/capture/threaded_capture_stream.hpp"
#include "platform/gnome/pipewire_screen_stream.hpp"
#include "platform/video/nv12_buffer_pool.hpp"

namespace tavlo {

class GnomeCaptureStream : public ThreadedCaptureStream {
 public:
  // The idle sample follows this long a quiet spell when the configuration sets no minimum interval:
  // the refresh of mutter's virtual monitors (60 Hz).
  static constexpr uint64_t kDefaultFrameIntervalUs = 16'667;
  // How often a quiet stream looks whether its monitor's stream is still there.
  static constexpr std::chrono::milliseconds kSourceCheckInterval{250};
  // Mutter sends a monitor's picture as soon as its stream runs and then nothing while nothing is drawn:
  // a session whose first picture did not come (seen on a loaded machine after an unlock and after a
  // PipeWire that stalled; where it stopped is not known) would leave the client without any. A stream
  // with no picture this long after the capture started, and again each time as long passes, is asked
  // for it again (PipeWireScreenStream::askForPictureAgain); the log says so once, with what the stream
  // is in, and when the first picture comes.
  static constexpr std::chrono::milliseconds kFirstPictureWithin{3000};

  // Throws CaptureStreamError when the configuration cannot be delivered.
  static std::unique_ptr<GnomeCaptureStream> create(std::shared_ptr<PipeWireScreenStream> source,
                                                    const CaptureConfiguration& configuration,
                                                    std::shared_ptr<SystemAudioFanOut> audio,
                                                    CaptureBackend::StopHandler onStop, int converterThreads);
  ~GnomeCaptureStream() override;

  // Throws CaptureStreamError when the monitor's stream has failed or is closed.
  void startCapture() override;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // The capture thread's own schedule.
  struct Pacing {
    std::chrono::microseconds minimumInterval{0};
    std::chrono::microseconds idleDelay{kDefaultFrameIntervalUs};
    SteadyTime nextFrame{};
    SteadyTime idleAt{};
    bool idleReported = false;
    bool forceFrame = false;  // a new configuration: deliver the current picture again
    bool showsCursor = false;
    std::shared_ptr<FrameDemand> demand;  // the consumer's, if it says what it keeps
    SteadyTime started{};
    SteadyTime pictureAskedAt{};  // the capture's start, then when the picture was last asked for again
    bool pictureSeen = false;
    bool noPictureSaid = false;
  };
  enum class Step { stop, configure, frame, idle, checkSource };
  // What a frame step renders: the picture and pointer current when the step was taken.
  struct FrameWork {
    std::shared_ptr<Nv12Buffer> target;
    std::shared_ptr<const ScreenPicture> picture;
    ScreenCursor cursor;
  };

  GnomeCaptureStream(std::shared_ptr<PipeWireScreenStream> source, const CaptureConfiguration& configuration,
                     std::shared_ptr<SystemAudioFanOut> audio, CaptureBackend::StopHandler onStop,
                     int converterThreads);
  void run() override;
  void openSource() override;
  void closeSource() override;
  Step waitForStep(Pacing& pacing, FrameWork& work, std::optional<CaptureConfiguration>& configuration);
  void configure(const CaptureConfiguration& configuration, Pacing& pacing);
  bool render(FrameWork& work, bool showsCursor);
  // Converts `rows` into `target`, with the pointer when `cursor` is drawn (non-null).
  bool convert(const BgrxView& rows, Nv12Buffer& target, const ScreenCursor* cursor);
  void receive(std::shared_ptr<const ScreenPicture> picture, const ScreenCursor& cursor);
  // Asks for the first picture again each kFirstPictureWithin until one came; says so once, and when one
  // comes.
  void watchFirstPicture(Pacing& pacing, SteadyTime now);

  const std::shared_ptr<PipeWireScreenStream> source_;
  const int converterThreads_;

  // Touched by the capture thread only while it runs.
  std::shared_ptr<Nv12BufferPool> pool_;
  std::unique_ptr<Nv12Converter> converter_;
  std::vector<uint8_t> pointerArea_;  // the rows under the pointer, with the pointer drawn in
  std::vector<uint8_t> withCursor_;   // a scaled picture with the pointer drawn in

  // Under the stream's lock; news here wakes the capture thread through its condition variable.
  std::shared_ptr<const ScreenPicture> picture_;  // the newest picture the source sent
  ScreenCursor cursor_;
  bool pictureNews_ = false;  // picture_ came after the last frame
  bool cursorNews_ = false;   // the pointer moved or changed since the last frame
  std::optional<uint64_t> subscription_;
};

}  // namespace tavlo
