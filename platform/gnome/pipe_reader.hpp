#pragma once
// Reads what another program hands over through a pipe (a desktop program's clipboard, through
// mutter), to its end and within bounds: no step may wait longer than `stepLimit`, the whole no longer
// than `totalLimit`, and no more than `maxBytes` is held.
#include <chrono>
#include <cstddef>

#include "platform/runtime/bytes.hpp"

namespace tavlo {

struct PipeRead {
  enum class Outcome { whole, tooSlow, tooLarge, failed };
  Outcome outcome = Outcome::failed;
  Bytes bytes;  // everything, when whole
};

PipeRead readWholePipe(int fd, size_t maxBytes, std::chrono::milliseconds stepLimit, std::chrono::milliseconds totalLimit);

}  // namespace tavlo
