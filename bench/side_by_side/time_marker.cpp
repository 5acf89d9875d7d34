#include "bench/side_by_side/time_marker.hpp"

namespace tavlo::bench {
namespace {

constexpr int kCellsPerWidth = 64;
constexpr int kBits = 32;

// Whether the middle half of a cell is bright (1), dark (0), or neither (-1: blurred by the coding, or
// not a marker at all).
int cellValue(const uint8_t* pixels, int32_t bytesPerRow, double cell, int column, int row) {
  const int x0 = int(column * cell + cell / 4), x1 = int(column * cell + cell * 3 / 4);
  const int y0 = int(row * cell + cell / 4), y1 = int(row * cell + cell * 3 / 4);
  uint64_t sum = 0, count = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* line = pixels + int64_t(y) * bytesPerRow;
    for (int x = x0; x < x1; ++x) {
      sum += line[x * 4 + 1];  // green stands for the brightness of grey
      ++count;
    }
  }
  if (count == 0) return -1;
  const uint64_t mean = sum / count;
  return mean >= 170 ? 1 : mean <= 85 ? 0 : -1;
}

}  // namespace

std::optional<uint32_t> readTimeMarker(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height) {
  const double cell = double(width) / kCellsPerWidth;
  if (cell < 4 || height < 2 * cell || bytesPerRow < width * 4) return std::nullopt;
  for (int row = 0; row < 2; ++row) {
    if (cellValue(pixels, bytesPerRow, cell, 0, row) != 1 || cellValue(pixels, bytesPerRow, cell, 1, row) != 0) {
      return std::nullopt;
    }
  }
  uint32_t stamp = 0;
  for (int i = 0; i < kBits; ++i) {
    const int bit = cellValue(pixels, bytesPerRow, cell, 2 + i, 0);
    const int inverse = cellValue(pixels, bytesPerRow, cell, 2 + i, 1);
    if (bit < 0 || inverse < 0 || bit == inverse) return std::nullopt;
    stamp = (stamp << 1) | uint32_t(bit);
  }
  return stamp;
}

uint64_t markerAgeUs(uint32_t stamp, uint64_t nowUs) {
  const uint32_t now = uint32_t((nowUs / 100) & 0xFFFFFFFFu);
  return uint64_t(uint32_t(now - stamp)) * 100;
}

}  // namespace tavlo::bench
