#include "platform/gnome/pipe_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tavlo {

PipeRead readWholePipe(int fd, size_t maxBytes, std::chrono::milliseconds stepLimit, std::chrono::milliseconds totalLimit) {
  PipeRead read;
  const auto deadline = std::chrono::steady_clock::now() + totalLimit;
  uint8_t buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, stepLimit.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      read.outcome = ready == 0 ? PipeRead::Outcome::tooSlow : PipeRead::Outcome::failed;
      read.bytes.clear();
      return read;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.bytes.clear();
      return read;
    }
    if (n == 0) {
      read.outcome = PipeRead::Outcome::whole;
      return read;
    }
    if (read.bytes.size() + static_cast<size_t>(n) > maxBytes) {
      read.outcome = PipeRead::Outcome::tooLarge;
      read.bytes.clear();
      return read;
    }
    read.bytes.insert(read.bytes.end(), buffer, buffer + n);
  }
}

}  // namespace tavlo
