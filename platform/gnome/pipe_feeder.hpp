#pragma once
// Writes what the clipboard serves into the pipes of pasting applications without holding up whoever
// hands a pipe over: one thread waits on every pipe at once and writes what each one takes. A pipe
// whose reader takes nothing for `stallLimit` (an application that stopped reading) is given up, so
// that no reader holds up the others, and every pipe still open when the feeder goes is given up at
// once, so that none holds up the end.
//
// Each feed ends in exactly one call of its `done` (true: every byte was written), on the feeder's
// thread, after its pipe was closed. Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/bytes.hpp"

namespace tavlo {

class PipeFeeder {
 public:
  using Done = std::function<void(bool written)>;

  PipeFeeder(std::string label, std::chrono::milliseconds stallLimit);
  // Gives up the feeds still open (each `done(false)`) and ends the thread.
  ~PipeFeeder();
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  // Takes `fd` (a pipe's writing end, closed here in every case) and writes `bytes` into it.
  void feed(int fd, std::shared_ptr<const Bytes> bytes, Done done);
  // Feeds not yet ended.
  size_t pending() const;

 private:
  struct Feed {
    int fd = -1;
    std::shared_ptr<const Bytes> bytes;
    size_t written = 0;
    std::chrono::steady_clock::time_point lastProgress;
    Done done;
  };
  void run();
  // Writes what the pipe takes now; true once the feed has ended (written, broken or stalled).
  bool advance(Feed& feed, bool writable, std::chrono::steady_clock::time_point now, bool& ok);
  void wake();

  const std::string label_;
  const std::chrono::milliseconds stallLimit_;
  int wakeFd_ = -1;

  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Feed> incoming_;
  size_t active_ = 0;
  bool stopping_ = false;

  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace tavlo
