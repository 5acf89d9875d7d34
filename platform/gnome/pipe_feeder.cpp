#include "platform/gnome/pipe_feeder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/runtime/pipe_signal.hpp"
#include "platform/runtime/thread_name.hpp"

namespace tavlo {

PipeFeeder::PipeFeeder(std::string label, std::chrono::milliseconds stallLimit)
    : label_(std::move(label)), stallLimit_(stallLimit), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

PipeFeeder::~PipeFeeder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PipeFeeder::feed(int fd, std::shared_ptr<const Bytes> bytes, Done done) {
  // Written as far as the pipe takes at each turn, never waiting in write().
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && fd >= 0 && bytes) {
      incoming_.push_back({fd, std::move(bytes), 0, std::chrono::steady_clock::now(), std::move(done)});
      ++active_;
      fd = -1;
    }
  }
  if (fd >= 0 || done) {
    // Refused (the feeder is going, or there is nothing to write into): it ends here.
    if (fd >= 0) ::close(fd);
    if (done) done(false);
    return;
  }
  wake();
}

size_t PipeFeeder::pending() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void PipeFeeder::wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

bool PipeFeeder::advance(Feed& feed, bool writable, std::chrono::steady_clock::time_point now, bool& ok) {
  while (writable && feed.written < feed.bytes->size()) {
    const ssize_t n = ::write(feed.fd, feed.bytes->data() + feed.written, feed.bytes->size() - feed.written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ok = false;  // the reader closed its end
      return true;
    }
    feed.written += static_cast<size_t>(n);
    feed.lastProgress = now;
  }
  ok = feed.written == feed.bytes->size();
  return ok || now - feed.lastProgress >= stallLimit_;
}

void PipeFeeder::run() {
  setCurrentThreadName(label_);
  // A reader that closes its end before it has everything must not end the program: here a write to
  // that pipe fails with EPIPE instead of raising SIGPIPE.
  blockBrokenPipeSignalOnThisThread();

  std::vector<Feed> feeds;
  std::vector<short> events;  // per feed, what the last wait saw; a new feed is tried at once
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      for (auto& feed : incoming_) {
        feeds.push_back(std::move(feed));
        events.push_back(POLLOUT);
      }
      incoming_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<Feed, bool>> ended;
    size_t kept = 0;
    for (size_t i = 0; i < feeds.size(); ++i) {
      bool ok = false;
      // POLLERR: the reader's end is closed (the next write would fail with EPIPE).
      const bool done = stopping || (events[i] & (POLLERR | POLLNVAL)) != 0 ||
                        advance(feeds[i], (events[i] & (POLLOUT | POLLHUP)) != 0, now, ok);
      if (done) {
        ended.emplace_back(std::move(feeds[i]), ok);
      } else {
        if (kept != i) feeds[kept] = std::move(feeds[i]);
        ++kept;
      }
    }
    feeds.resize(kept);
    for (auto& [feed, ok] : ended) {
      ::close(feed.fd);
      {
        std::lock_guard lock(mutex_);
        --active_;
      }
      if (feed.done) feed.done(ok);
    }
    if (stopping) return;

    std::vector<pollfd> waits{pollfd{wakeFd_, POLLIN, 0}};
    int timeoutMs = -1;
    for (const auto& feed : feeds) {
      waits.push_back(pollfd{feed.fd, POLLOUT, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(feed.lastProgress + stallLimit_ - now);
      const int bound = static_cast<int>(std::max<int64_t>(left.count(), 0));
      timeoutMs = timeoutMs < 0 ? bound : std::min(timeoutMs, bound);
    }
    const int ready = ::poll(waits.data(), waits.size(), timeoutMs);
    if (ready < 0) {
      for (auto& wait : waits) wait.revents = 0;
    }
    if (waits.front().revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    events.resize(feeds.size());
    for (size_t i = 0; i < feeds.size(); ++i) events[i] = waits[i + 1].revents;
  }
}

}  // namespace tavlo
