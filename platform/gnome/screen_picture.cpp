#include "platform/gnome/screen_picture.hpp"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <vector>

namespace tavlo {

struct ScreenPicture::Held {
  std::mutex mutex;  // held while the rows are read, and while the stream takes them back
  BgrxView rows;     // pixels null once the stream took the buffer back
  uint64_t id = 0;
  std::weak_ptr<HeldScreenBuffers::Returns> returns;
};

// Ids of buffers whose pictures are gone, for the loop thread to give back; a loop event wakes it.
struct HeldScreenBuffers::Returns {
  std::mutex mutex;  // guards the fields below
  std::vector<uint64_t> ids;
  bool closed = false;  // the stream's side is gone: nothing is given back any more
  pw_loop* loop = nullptr;
  spa_source* event = nullptr;

  void giveBack(uint64_t id) {
    std::lock_guard lock(mutex);
    if (closed) return;
    ids.push_back(id);
    pw_loop_signal_event(loop, event);
  }
};

std::shared_ptr<ScreenFrame> ScreenFrameCopies::take() {
  std::unique_ptr<ScreenFrame> copy;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->free.empty()) {
      copy = std::move(pool_->free.back());
      pool_->free.pop_back();
    } else if (pool_->outstanding >= limit_) {
      return nullptr;
    } else {
      copy = std::make_unique<ScreenFrame>();
    }
    ++pool_->outstanding;
  }
  return std::shared_ptr<ScreenFrame>(copy.release(), [weak = std::weak_ptr<Pool>(pool_)](ScreenFrame* frame) {
    std::unique_ptr<ScreenFrame> back(frame);
    if (auto pool = weak.lock()) {
      std::lock_guard lock(pool->mutex);
      --pool->outstanding;
      pool->free.push_back(std::move(back));
    }
  });
}

std::shared_ptr<const ScreenPicture> ScreenPicture::copied(std::shared_ptr<const ScreenFrame> copy) {
  std::shared_ptr<ScreenPicture> picture(new ScreenPicture(copy->width, copy->height, copy->sequence));
  picture->copy_ = std::move(copy);
  return picture;
}

ScreenPicture::~ScreenPicture() {
  if (!held_) return;
  if (auto returns = held_->returns.lock()) returns->giveBack(held_->id);
}

bool ScreenPicture::read(const std::function<void(const BgrxView& rows)>& use) const {
  if (copy_) {
    use({copy_->pixels.data(), copy_->bytesPerRow, copy_->width, copy_->height});
    return true;
  }
  std::lock_guard lock(held_->mutex);
  if (!held_->rows.pixels) return false;
  use(held_->rows);
  return true;
}

HeldScreenBuffers::HeldScreenBuffers(pw_thread_loop* loop, GiveBack giveBack)
    : loop_(loop), giveBack_(std::move(giveBack)), returns_(std::make_shared<Returns>()) {
  returns_->loop = pw_thread_loop_get_loop(loop_);
  returns_->event = pw_loop_add_event(
      returns_->loop, [](void* self, uint64_t) { static_cast<HeldScreenBuffers*>(self)->giveBackReturned(); }, this);
}

HeldScreenBuffers::~HeldScreenBuffers() {
  for (auto& [id, entry] : buffers_) {
    if (auto held = entry.held.lock()) {
      std::lock_guard lock(held->mutex);
      held->rows.pixels = nullptr;
    }
  }
  {
    std::lock_guard lock(returns_->mutex);
    returns_->closed = true;
  }
  if (returns_->event) pw_loop_destroy_source(returns_->loop, returns_->event);
}

std::shared_ptr<const ScreenPicture> HeldScreenBuffers::hold(pw_buffer* buffer, const BgrxView& rows,
                                                             uint64_t sequence, size_t limit) {
  if (buffers_.size() >= std::min(limit, kMaxHeld) || !returns_->event) return nullptr;
  auto held = std::make_shared<ScreenPicture::Held>();
  held->rows = rows;
  held->id = nextId_++;
  held->returns = returns_;
  buffers_.emplace(held->id, Entry{buffer, held});
  std::shared_ptr<ScreenPicture> picture(new ScreenPicture(rows.width, rows.height, sequence));
  picture->held_ = std::move(held);
  return picture;
}

void HeldScreenBuffers::forget(pw_buffer* buffer) {
  for (auto it = buffers_.begin(); it != buffers_.end();) {
    if (it->second.buffer != buffer) {
      ++it;
      continue;
    }
    if (auto held = it->second.held.lock()) {
      std::lock_guard lock(held->mutex);
      held->rows.pixels = nullptr;
    }
    it = buffers_.erase(it);
  }
}

void HeldScreenBuffers::giveBackReturned() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(returns_->mutex);
    ids.swap(returns_->ids);
  }
  for (uint64_t id : ids) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) continue;  // taken back by the stream meanwhile
    pw_buffer* buffer = it->second.buffer;
    buffers_.erase(it);
    giveBack_(buffer);
  }
}

}  // namespace tavlo
