#include "platform/gnome/pipewire_screen_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/gnome/screen_buffer_reader.hpp"
#include "platform/gnome/screen_cast_params.hpp"
#include "platform/pipewire/pipewire_context.hpp"

namespace tavlo {

struct PipeWireScreenStream::Events {
  spa_hook hook{};
  pw_stream_events events{};
  pw_stream* stream = nullptr;
  PipeWireScreenStream* owner = nullptr;
  // The fields below belong to the loop thread.
  PixelSize negotiated;
  ScreenPixelOrder order = ScreenPixelOrder::bgrx;
  bool disconnecting = false;  // our own disconnect (a resize, close): not a failure
  bool streamedSinceConnect = false;
  ScreenCursor cursor;
  uint64_t sequence = 0;
  uint64_t refused = 0;  // buffers dropped as malformed
  // Pictures in another channel order than BGRx, copied out: the newest, one a consumer converts, one
  // being filled, one spare.
  ScreenFrameCopies copies{4};
  size_t buffers = 0;  // the producer's buffers the stream has now
  std::unique_ptr<HeldScreenBuffers> held;  // BGRx pictures read in place
};

namespace {

// A malformed buffer is logged the first time and then every this many, with the count.
constexpr uint64_t kRefusalLogEvery = 1000;

bool inRange(PixelSize size) {
  return size.width >= 1 && size.height >= 1 && size.width <= PipeWireScreenStream::kMaxSide &&
         size.height <= PipeWireScreenStream::kMaxSide;
}

std::string sizeText(PixelSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

}  // namespace

// Everything below named on* runs on the loop thread with the loop locked.
class ScreenStreamCallbacks {
 public:
  using Events = PipeWireScreenStream::Events;
  using State = PipeWireScreenStream::State;

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* events = static_cast<Events*>(data);
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        events->owner->fail(std::string("screen-cast stream failed: ") + (error ? error : "unknown error"));
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        if (!events->disconnecting) events->owner->fail("the screen-cast node went away");
        break;
      case PW_STREAM_STATE_CONNECTING:
        events->owner->updateStatus([](PipeWireScreenStream::Status& status) { status.state = State::connecting; });
        break;
      case PW_STREAM_STATE_PAUSED: {
        const State now = events->streamedSinceConnect ? State::paused : State::connecting;
        events->owner->updateStatus([now](PipeWireScreenStream::Status& status) { status.state = now; });
        break;
      }
      case PW_STREAM_STATE_STREAMING:
        events->streamedSinceConnect = true;
        events->owner->updateStatus([](PipeWireScreenStream::Status& status) { status.state = State::streaming; });
        break;
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* events = static_cast<Events*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
      pw_stream_set_error(events->stream, -EINVAL, "not a raw video format");
      return;
    }
    switch (info.format) {
      case SPA_VIDEO_FORMAT_BGRx:
      case SPA_VIDEO_FORMAT_BGRA: events->order = ScreenPixelOrder::bgrx; break;
      case SPA_VIDEO_FORMAT_RGBx:
      case SPA_VIDEO_FORMAT_RGBA: events->order = ScreenPixelOrder::rgbx; break;
      default: pw_stream_set_error(events->stream, -EINVAL, "unsupported pixel format"); return;
    }
    const PixelSize size{static_cast<int32_t>(info.size.width), static_cast<int32_t>(info.size.height)};
    if (!inRange(size)) {
      pw_stream_set_error(events->stream, -EINVAL, "picture size out of range");
      return;
    }
    events->negotiated = size;
    // The maximum the producer agreed to is the virtual monitor's refresh: worth a line when it is less
    // than the stream asked for.
    if (info.max_framerate.denom != 0 &&
        info.max_framerate.num < PipeWireScreenStream::kMaxFramesPerSecond * info.max_framerate.denom) {
      events->owner->log("screen-cast node " + std::to_string(events->owner->options_.nodeId) + ": " + sizeText(size) +
                         " at up to " + std::to_string(info.max_framerate.num / info.max_framerate.denom) +
                         " frames/s only");
    }

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[kScreenCastBufferParams];
    screenCastBufferParams(builder, params);
    pw_stream_update_params(events->stream, params, kScreenCastBufferParams);
    events->owner->updateStatus([size](PipeWireScreenStream::Status& status) { status.size = size; });
  }

  // Only the newest picture waiting is taken (the pointer is read from every buffer); a BGRx one is held
  // in place until its last user lets go, another is copied out and its buffer goes back at once.
  static void onProcess(void* data) {
    auto* events = static_cast<Events*>(data);
    pw_buffer* newest = nullptr;
    BgrxView rows;
    bool cursorChanged = false;
    const uint32_t descriptionsBefore = events->cursor.descriptions;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(events->stream)) {
      BgrxView found;
      const bool picture = take(*events, *buffer->buffer, found, cursorChanged);
      if (!picture) {
        pw_stream_queue_buffer(events->stream, buffer);
        continue;
      }
      if (newest) pw_stream_queue_buffer(events->stream, newest);
      newest = buffer;
      rows = found;
    }
    std::shared_ptr<const ScreenPicture> picture;
    if (newest) {
      const uint64_t sequence = events->sequence + 1;
      const bool inPlace = events->order == ScreenPixelOrder::bgrx && events->held;
      if (inPlace) {
        // The producer keeps at least two buffers to draw into.
        const size_t limit = std::min(HeldScreenBuffers::kMaxHeld, events->buffers > 3 ? events->buffers - 2 : 1);
        picture = events->held->hold(newest, rows, sequence, limit);
      } else if (std::shared_ptr<ScreenFrame> copy = events->copies.take()) {
        copyScreenRows(rows, events->order, *copy);
        copy->sequence = sequence;
        picture = ScreenPicture::copied(std::move(copy));
      }
      // A picture not held (every held buffer or copy is still in use) is skipped.
      if (!picture || !inPlace) pw_stream_queue_buffer(events->stream, newest);
      if (picture) events->sequence = sequence;
    }
    if (picture || cursorChanged) {
      events->owner->deliver(std::move(picture), events->cursor);
    } else if (events->cursor.descriptions != descriptionsBefore) {
      events->owner->keepCursor(events->cursor);
    }
  }

  static void onAddBuffer(void* data, pw_buffer*) { ++static_cast<Events*>(data)->buffers; }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* events = static_cast<Events*>(data);
    if (events->buffers > 0) --events->buffers;
    if (events->held) events->held->forget(buffer);
  }

 private:
  // Reads one buffer: true when it holds a picture, whose rows it sets; `cursorChanged` is set when it
  // brought a change of the pointer.
  static bool take(Events& events, spa_buffer& buffer, BgrxView& rows, bool& cursorChanged) {
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return false;

    if (const spa_meta* meta = spa_buffer_find_meta(&buffer, SPA_META_Cursor)) {
      const ScreenCursor before = events.cursor;
      std::string why;
      if (!readScreenCursor(meta->data, meta->size, events.cursor, &why)) refuse(events, why);
      const bool changed = before.visible != events.cursor.visible || before.x != events.cursor.x ||
                           before.y != events.cursor.y || before.serial != events.cursor.serial ||
                           before.hotspotX != events.cursor.hotspotX || before.hotspotY != events.cursor.hotspotY;
      ++events.cursor.descriptions;
      events.cursor.describedAtUs = header && header->pts > 0 ? static_cast<uint64_t>(header->pts) / 1000 : 0;
      if (changed) ++events.cursor.changes;
      cursorChanged = cursorChanged || changed;
    }
    if (buffer.n_datas < 1 || !buffer.datas[0].chunk) return false;
    const spa_data& block = buffer.datas[0];
    // A buffer with an empty chunk carries only metadata: the pointer moved over a still picture.
    if (block.chunk->size == 0 || (block.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    if (block.type != SPA_DATA_MemPtr && block.type != SPA_DATA_MemFd) {
      refuse(events, "memory type " + std::to_string(block.type) + " was not asked for");
      return false;
    }
    const ScreenBufferBlock view{static_cast<const uint8_t*>(block.data), block.maxsize, block.chunk->offset,
                                 block.chunk->size, block.chunk->stride};
    if (auto why = screenPictureRows(view, events.negotiated, rows)) {
      refuse(events, *why);
      return false;
    }
    return true;
  }

  static void refuse(Events& events, const std::string& why) {
    const uint64_t count = ++events.refused;
    if (count % kRefusalLogEvery != 1) return;
    events.owner->log("screen-cast node " + std::to_string(events.owner->options_.nodeId) + ": dropped buffer (" +
                      why + ")" + (count > 1 ? ", " + std::to_string(count) + " so far" : std::string()));
  }
};

PipeWireScreenStream::PipeWireScreenStream(Options options) : options_(std::move(options)) {
  requested_ = options_.size;
}

std::shared_ptr<PipeWireScreenStream> PipeWireScreenStream::open(Options options, std::string* error) {
  auto failWith = [&](std::string why) -> std::shared_ptr<PipeWireScreenStream> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (!inRange(options.size)) return failWith("screen-cast size " + sizeText(options.size) + " is out of range");
  std::shared_ptr<PipeWireScreenStream> self(new PipeWireScreenStream(std::move(options)));
  std::string why;
  std::weak_ptr<PipeWireScreenStream> weak = self;
  self->context_ = PipeWireContext::connect(
      [weak] {
        if (auto stream = weak.lock()) stream->fail("the PipeWire server went away");
      },
      why, self->options_.remote);
  if (!self->context_) return failWith(why);

  self->events_ = std::make_unique<Events>();
  self->events_->owner = self.get();
  self->events_->events.version = PW_VERSION_STREAM_EVENTS;
  self->events_->events.state_changed = ScreenStreamCallbacks::onStateChanged;
  self->events_->events.param_changed = ScreenStreamCallbacks::onParamChanged;
  self->events_->events.process = ScreenStreamCallbacks::onProcess;
  self->events_->events.add_buffer = ScreenStreamCallbacks::onAddBuffer;
  self->events_->events.remove_buffer = ScreenStreamCallbacks::onRemoveBuffer;

  PipeWireLock lock(self->context_->loop());
  pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  self->events_->stream = pw_stream_new(self->context_->core(), "tavlo-screen-cast", properties);
  if (!self->events_->stream) return failWith("pw_stream_new failed");
  Events* events = self->events_.get();
  events->held = std::make_unique<HeldScreenBuffers>(
      self->context_->loop(), [events](pw_buffer* buffer) { pw_stream_queue_buffer(events->stream, buffer); });
  pw_stream_add_listener(self->events_->stream, &self->events_->hook, &self->events_->events, self->events_.get());
  if (!self->connectStream(self->options_.size, &why)) return failWith(why);
  return self;
}

bool PipeWireScreenStream::connectStream(PixelSize size, std::string* error) {
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {screenCastFormat(builder, size)};
  events_->streamedSinceConnect = false;
  events_->negotiated = {};
  // Only this node: when it goes, the stream fails instead of being moved to another source.
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT);
  const int result = pw_stream_connect(events_->stream, PW_DIRECTION_INPUT, options_.nodeId, flags, params, 1);
  if (result < 0) {
    if (error) *error = "cannot connect to screen-cast node " + std::to_string(options_.nodeId) + ": " + spa_strerror(result);
    return false;
  }
  return true;
}

PipeWireScreenStream::~PipeWireScreenStream() { close(); }

bool PipeWireScreenStream::resize(PixelSize size, std::string* error) {
  if (!inRange(size)) {
    if (error) *error = "screen-cast size " + sizeText(size) + " is out of range";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (status_.state == State::failed || status_.state == State::closed) {
      if (error) *error = status_.state == State::failed ? "the screen-cast stream failed: " + status_.error
                                                         : std::string("the screen-cast stream is closed");
      return false;
    }
    // Already agreed: a new link would only make mutter re-create the monitor.
    if (size == requested_ && size == status_.size) return true;
    requested_ = size;
  }
  std::lock_guard connection(connectionMutex_);
  if (!context_ || !events_ || !events_->stream) {
    if (error) *error = "the screen-cast stream is closed";
    return false;
  }
  // The virtual monitor takes the size its consumer negotiates when the consumer links: a new link,
  // on the same node, is what makes mutter resize it.
  PipeWireLock lock(context_->loop());
  events_->disconnecting = true;
  pw_stream_disconnect(events_->stream);
  events_->disconnecting = false;
  return connectStream(size, error);
}

void PipeWireScreenStream::askForPictureAgain() {
  std::lock_guard connection(connectionMutex_);
  if (!context_ || !events_ || !events_->stream) return;
  PipeWireLock lock(context_->loop());
  pw_stream_set_active(events_->stream, false);
  pw_stream_set_active(events_->stream, true);
}

PixelSize PipeWireScreenStream::requestedSize() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

PixelSize PipeWireScreenStream::negotiatedSize() const {
  std::lock_guard lock(mutex_);
  return status_.size;
}

PipeWireScreenStream::Status PipeWireScreenStream::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

uint64_t PipeWireScreenStream::subscribe(FrameHandler handler) {
  std::lock_guard lock(mutex_);
  const uint64_t token = nextToken_++;
  subscribers_.emplace(token, std::make_shared<const FrameHandler>(std::move(handler)));
  return token;
}

void PipeWireScreenStream::unsubscribe(uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    subscribers_.erase(token);
  }
  // Deliveries run with the loop locked: once the lock is ours, none of them still runs the handler.
  std::lock_guard connection(connectionMutex_);
  if (context_) PipeWireLock wait(context_->loop());
}

std::shared_ptr<const ScreenPicture> PipeWireScreenStream::latestFrame() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

ScreenCursor PipeWireScreenStream::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void PipeWireScreenStream::close() {
  std::unique_lock connection(connectionMutex_);
  if (context_) {
    PipeWireLock lock(context_->loop());
    if (events_ && events_->stream) {
      events_->disconnecting = true;
      // Pictures still held read nothing from now on: their buffers go with the stream.
      events_->held.reset();
      spa_hook_remove(&events_->hook);
      pw_stream_destroy(events_->stream);
      events_->stream = nullptr;
    }
  }
  // Ends the loop thread: no callback runs after this.
  context_.reset();
  connection.unlock();
  updateStatus([](Status& status) { status.state = State::closed; });
}

void PipeWireScreenStream::deliver(std::shared_ptr<const ScreenPicture> picture, const ScreenCursor& cursor) {
  std::vector<std::shared_ptr<const FrameHandler>> handlers;
  std::shared_ptr<const ScreenPicture> previous;  // let go of outside the lock
  {
    std::lock_guard lock(mutex_);
    if (picture) previous = std::exchange(latest_, picture);
    cursor_ = cursor;
    for (const auto& [token, handler] : subscribers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) (*handler)(picture, cursor);
}

void PipeWireScreenStream::keepCursor(const ScreenCursor& cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void PipeWireScreenStream::fail(const std::string& why) {
  updateStatus([&why](Status& status) {
    status.state = State::failed;
    status.error = why;
  });
}

void PipeWireScreenStream::updateStatus(const std::function<void(Status&)>& change) {
  Status now;
  {
    std::lock_guard lock(mutex_);
    // A failed or closed stream stays so.
    if (status_.state == State::failed || status_.state == State::closed) return;
    Status next = status_;
    change(next);
    if (next.state == status_.state && next.size == status_.size && next.error == status_.error) return;
    status_ = next;
    now = next;
  }
  if (options_.onStatus) options_.onStatus(now);
}

void PipeWireScreenStream::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    SystemLog::write(line);
  }
}

}  // namespace tavlo
