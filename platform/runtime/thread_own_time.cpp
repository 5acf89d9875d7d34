#include "platform/runtime/thread_own_time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tavlo {
namespace {

// The second number of the file: nanoseconds spent runnable but waiting for a CPU. 0 when unreadable.
uint64_t runQueueDelayNs(int schedstat) {
  if (schedstat < 0) return 0;
  char text[96];
  const ssize_t length = ::pread(schedstat, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* end = nullptr;
  (void)std::strtoull(text, &end, 10);  // time spent on a CPU
  if (end == text) return 0;
  return std::strtoull(end, nullptr, 10);
}

}  // namespace

ThreadOwnTime::ThreadOwnTime() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

ThreadOwnTime::~ThreadOwnTime() {
  if (schedstat_ >= 0) ::close(schedstat_);
}

uint64_t ThreadOwnTime::nowUs() const {
  // The delay and the clock are read apart: a thread kept off the CPU between the two would count that
  // wait in the clock but not yet in the delay. The kernel adds it to the delay as the thread runs again,
  // so a delay read again unchanged brackets a clock reading that had no such wait.
  uint64_t delayNs = runQueueDelayNs(schedstat_);
  for (int attempt = 0;; ++attempt) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const uint64_t after = runQueueDelayNs(schedstat_);
    if (after == delayNs || attempt == 3) return static_cast<uint64_t>(now.count()) - after / 1000;
    delayNs = after;
  }
}

}  // namespace tavlo
