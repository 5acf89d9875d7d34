#pragma once
// One picture of a screen-cast stream, 4 bytes a pixel in B, G, R, X order. It is read in place in the
// producer's buffer, which the stream keeps from the producer while the picture is held and gives back
// once its last holder lets go: a picture is converted straight out of the producer's memory, never
// copied whole first. A producer writing another channel order has its pictures copied out instead.
//
// When the stream takes its buffers back (a new size, a new format, its close) a picture still held
// reads nothing from then on: read() says so, and nothing is read from memory that is gone.
//
// HeldScreenBuffers is the stream's side: which of the producer's buffers pictures hold. It lives on
// the stream's loop thread (or with the loop locked); pictures give their buffer back from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/capture/nv12_converter.hpp"

struct pw_buffer;
struct pw_thread_loop;

namespace tavlo {

// One picture copied out of a buffer: 4 bytes a pixel in B, G, R, X order, rows `bytesPerRow` apart.
struct ScreenFrame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  uint64_t sequence = 0;  // counts the pictures of the stream, from 1
  std::vector<uint8_t> pixels;
};

class ScreenPicture {
 public:
  // A picture copied out of the producer's buffer.
  static std::shared_ptr<const ScreenPicture> copied(std::shared_ptr<const ScreenFrame> copy);
  ~ScreenPicture();
  ScreenPicture(const ScreenPicture&) = delete;
  ScreenPicture& operator=(const ScreenPicture&) = delete;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint64_t sequence() const { return sequence_; }  // counts the pictures of the stream, from 1

  // Runs `use` with the picture's rows, which stay in place until it returns. False, without calling
  // it, when the stream has taken the picture's buffer back.
  bool read(const std::function<void(const BgrxView& rows)>& use) const;

  // The C side of a held buffer (defined in the .cpp).
  struct Held;

 private:
  friend class HeldScreenBuffers;
  ScreenPicture(int32_t width, int32_t height, uint64_t sequence) : width_(width), height_(height), sequence_(sequence) {}

  const int32_t width_;
  const int32_t height_;
  const uint64_t sequence_;
  std::shared_ptr<const ScreenFrame> copy_;  // a copied picture
  std::shared_ptr<Held> held_;               // a picture in a producer's buffer
};

// A few picture copies, recycled: a copy comes back when its last user lets go, on whatever thread
// that is, so that a user keeping every copy makes later pictures be dropped, never the memory grow.
class ScreenFrameCopies {
 public:
  explicit ScreenFrameCopies(size_t limit) : pool_(std::make_shared<Pool>()), limit_(limit) {}
  // A copy to fill; null while `limit` are in use.
  std::shared_ptr<ScreenFrame> take();

 private:
  struct Pool {
    std::mutex mutex;  // guards the fields below
    std::vector<std::unique_ptr<ScreenFrame>> free;
    size_t outstanding = 0;
  };
  const std::shared_ptr<Pool> pool_;
  const size_t limit_;
};

class HeldScreenBuffers {
 public:
  // At most this many buffers are held by pictures at once: the producer keeps the rest to draw into.
  static constexpr size_t kMaxHeld = 4;
  using GiveBack = std::function<void(pw_buffer* buffer)>;

  // With the loop locked; `giveBack` runs on the loop thread and queues a buffer to the producer again.
  HeldScreenBuffers(pw_thread_loop* loop, GiveBack giveBack);
  // With the loop locked: every picture still held reads nothing from now on; their buffers stay with
  // the stream (which is about to go).
  ~HeldScreenBuffers();
  HeldScreenBuffers(const HeldScreenBuffers&) = delete;
  HeldScreenBuffers& operator=(const HeldScreenBuffers&) = delete;

  // A picture reading `rows`, which lie in `buffer`; null when `limit` (at most kMaxHeld) buffers are
  // held already (the caller gives the buffer back at once then).
  std::shared_ptr<const ScreenPicture> hold(pw_buffer* buffer, const BgrxView& rows, uint64_t sequence,
                                            size_t limit = kMaxHeld);
  // The stream takes `buffer` back: a picture holding it reads nothing from now on.
  void forget(pw_buffer* buffer);
  size_t held() const { return buffers_.size(); }

  // The pictures' way back to the loop thread (defined in the .cpp).
  struct Returns;

 private:
  void giveBackReturned();

  pw_thread_loop* const loop_;
  const GiveBack giveBack_;
  std::shared_ptr<Returns> returns_;
  struct Entry {
    pw_buffer* buffer = nullptr;
    std::weak_ptr<ScreenPicture::Held> held;
  };
  std::map<uint64_t, Entry> buffers_;  // by the id their picture gives back
  uint64_t nextId_ = 1;
};

}  // namespace tavlo
