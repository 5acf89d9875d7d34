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
  const uint64_t delayUs = runQueueDelayNs(schedstat_) / 1000;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(now.count()) - delayUs;
}

}  // namespace tavlo
