#pragma once
// What the GNOME host benchmark watches beside the host: a plain PipeWire consumer of a screen-cast node
// (libpipewire alone, none of the host's code: it takes whatever format the node has and hands each
// picture's rows and the pointer's metadata to a callback on its loop thread), where a pointer drawn
// into a picture is, and the figures of a series of times.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/nv12_converter.hpp"
#include "platform/pipewire/pipewire_context.hpp"

struct pw_stream;

namespace tavlo::bench {

inline uint64_t nowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

class PlainScreenConsumer {
 public:
  // One picture (rows null: a buffer with only the pointer's metadata) and the pointer's position in it
  // (none: no metadata, or no pointer), as it arrived.
  struct Arrival {
    uint64_t atUs = 0;
    const BgrxView* rows = nullptr;
    std::optional<std::pair<int32_t, int32_t>> pointer;
  };
  using Handler = std::function<void(const Arrival& arrival)>;

  // Links to `node` on the server at `remote`, taking pictures of any size; null, with why in `error`.
  static std::unique_ptr<PlainScreenConsumer> open(const std::string& remote, uint32_t node, Handler handler,
                                                   std::string& error);
  ~PlainScreenConsumer();
  PlainScreenConsumer(const PlainScreenConsumer&) = delete;
  PlainScreenConsumer& operator=(const PlainScreenConsumer&) = delete;

  bool streaming() const;

  struct Events;

 private:
  PlainScreenConsumer() = default;
  std::unique_ptr<PipeWireContext> context_;
  std::unique_ptr<Events> events_;
};

// A rectangle of pixels.
struct PixelBox {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
};

// The box around the bright pixels (any channel above `threshold`) of 4-byte pixels (B, G, R first)
// inside `within`: where a pointer drawn over a dark background is. Empty when there are none.
PixelBox brightBox(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height, PixelBox within,
                   uint8_t threshold = 150);

// Median, 99th percentile and largest of a series (zeros when it is empty).
struct Spread {
  double median = 0, p99 = 0, max = 0;
  size_t count = 0;
};
Spread spreadOf(std::vector<double> values);

// Frames a second and the median gap (ms) of arrival times (µs) inside [fromUs, toUs).
struct Cadence {
  double framesPerSecond = 0;
  double medianGapMs = 0;
};
Cadence cadenceOf(const std::vector<uint64_t>& arrivalsUs, uint64_t fromUs, uint64_t toUs);

}  // namespace tavlo::bench
