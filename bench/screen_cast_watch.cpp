#include "bench/screen_cast_watch.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>

namespace tavlo::bench {

struct PlainScreenConsumer::Events {
  spa_hook hook{};
  pw_stream_events events{};
  pw_stream* stream = nullptr;
  Handler handler;
  std::atomic<bool> streaming{false};
  // Loop thread.
  int32_t width = 0, height = 0;
};

namespace {

void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* events = static_cast<PlainScreenConsumer::Events*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  events->width = static_cast<int32_t>(info.size.width);
  events->height = static_cast<int32_t>(info.size.height);
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[2] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
          SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4),
                                   int(sizeof(spa_meta_cursor)),
                                   int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 512 * 512 * 4))))};
  pw_stream_update_params(events->stream, params, 2);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  static_cast<PlainScreenConsumer::Events*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
}

void onProcess(void* data) {
  auto* events = static_cast<PlainScreenConsumer::Events*>(data);
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(events->stream)) {
    PlainScreenConsumer::Arrival arrival;
    arrival.atUs = nowUs();
    spa_buffer* spa = buffer->buffer;
    if (auto* cursor = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(spa, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        cursor && cursor->id != 0) {
      arrival.pointer = std::make_pair(cursor->position.x, cursor->position.y);
    }
    BgrxView rows;
    if (spa->n_datas > 0 && spa->datas[0].data && spa->datas[0].chunk && spa->datas[0].chunk->size > 0 &&
        events->width > 0 && events->height > 0) {
      const spa_data& block = spa->datas[0];
      const int32_t stride = block.chunk->stride > 0 ? block.chunk->stride : events->width * 4;
      const uint64_t needed = uint64_t(stride) * uint64_t(events->height - 1) + uint64_t(events->width) * 4;
      if (stride >= events->width * 4 && needed <= block.chunk->size &&
          uint64_t(block.chunk->offset) + needed <= block.maxsize) {
        rows = {static_cast<const uint8_t*>(block.data) + block.chunk->offset, stride, events->width, events->height};
        arrival.rows = &rows;
      }
    }
    events->handler(arrival);
    pw_stream_queue_buffer(events->stream, buffer);
  }
}

}  // namespace

std::unique_ptr<PlainScreenConsumer> PlainScreenConsumer::open(const std::string& remote, uint32_t node,
                                                               Handler handler, std::string& error) {
  std::unique_ptr<PlainScreenConsumer> self(new PlainScreenConsumer());
  self->context_ = PipeWireContext::connect({}, error, remote);
  if (!self->context_) return nullptr;
  self->events_ = std::make_unique<Events>();
  Events& events = *self->events_;
  events.handler = std::move(handler);
  events.events.version = PW_VERSION_STREAM_EVENTS;
  events.events.param_changed = onParamChanged;
  events.events.state_changed = onStateChanged;
  events.events.process = onProcess;
  PipeWireLock lock(self->context_->loop());
  events.stream = pw_stream_new(self->context_->core(), "tavlo-bench-consumer",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!events.stream) {
    error = "pw_stream_new failed";
    return nullptr;
  }
  pw_stream_add_listener(events.stream, &events.hook, &events.events, &events);
  // Whatever the node sends: a second consumer takes the format its first one agreed on.
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle smallest{1, 1}, largest{16384, 16384}, preferred{1920, 1080};
  spa_fraction none{0, 1}, fastest{1000, 1}, usual{60, 1};
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&preferred, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&usual, &none, &fastest)))};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(events.stream, PW_DIRECTION_INPUT, node, flags, params, 1) < 0) {
    error = "cannot link to node " + std::to_string(node);
    return nullptr;
  }
  return self;
}

PlainScreenConsumer::~PlainScreenConsumer() {
  if (context_ && events_ && events_->stream) {
    PipeWireLock lock(context_->loop());
    spa_hook_remove(&events_->hook);
    pw_stream_destroy(events_->stream);
  }
  context_.reset();
}

bool PlainScreenConsumer::streaming() const { return events_ && events_->streaming.load(); }

PixelBox brightBox(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height, PixelBox within,
                   uint8_t threshold) {
  PixelBox box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  const int32_t top = std::max(within.top, 0), bottom = std::min(within.bottom, height);
  const int32_t left = std::max(within.left, 0), right = std::min(within.right, width);
  for (int32_t y = top; y < bottom; ++y) {
    const uint8_t* row = pixels + size_t(y) * size_t(bytesPerRow);
    for (int32_t x = left; x < right; ++x) {
      const uint8_t* p = row + size_t(x) * 4;
      if (std::max({p[0], p[1], p[2]}) <= threshold) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  return box.left == INT32_MAX ? PixelBox{} : box;
}

Spread spreadOf(std::vector<double> values) {
  Spread spread;
  spread.count = values.size();
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.median = values[values.size() / 2];
  spread.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  spread.max = values.back();
  return spread;
}

Cadence cadenceOf(const std::vector<uint64_t>& arrivalsUs, uint64_t fromUs, uint64_t toUs) {
  std::vector<uint64_t> inside;
  for (uint64_t at : arrivalsUs) {
    if (at >= fromUs && at < toUs) inside.push_back(at);
  }
  Cadence cadence;
  if (toUs > fromUs) cadence.framesPerSecond = double(inside.size()) * 1e6 / double(toUs - fromUs);
  std::vector<double> gaps;
  for (size_t i = 1; i < inside.size(); ++i) gaps.push_back(double(inside[i] - inside[i - 1]) / 1000.0);
  cadence.medianGapMs = spreadOf(gaps).median;
  return cadence;
}

}  // namespace tavlo::bench
