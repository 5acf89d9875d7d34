#include "platform/capture/cursor_patch.hpp"

#include <algorithm>
#include <cstring>

#include "platform/capture/bgrx_to_nv12.hpp"

namespace tavlo {

void drawCursorIntoNv12(const CursorImage& cursor, int32_t left, int32_t top, const BgrxView& picture,
                        const Nv12View& target, std::vector<uint8_t>& scratch) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<size_t>(cursor.width) * static_cast<size_t>(cursor.height)) {
    return;
  }
  if (picture.width != target.width || picture.height != target.height) return;
  // The covered area in 64-bit arithmetic (a far-off position must not wrap), then whole chroma blocks.
  const int64_t right = std::min<int64_t>(int64_t(left) + cursor.width, picture.width);
  const int64_t bottom = std::min<int64_t>(int64_t(top) + cursor.height, picture.height);
  int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
  if (x0 >= right || y0 >= bottom) return;
  x0 &= ~int64_t{1};
  y0 &= ~int64_t{1};
  const int64_t x1 = std::min<int64_t>((right + 1) & ~int64_t{1}, picture.width);
  const int64_t y1 = std::min<int64_t>((bottom + 1) & ~int64_t{1}, picture.height);
  const auto width = static_cast<int32_t>(x1 - x0), height = static_cast<int32_t>(y1 - y0);
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  scratch.resize(rowBytes * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(scratch.data() + rowBytes * size_t(y),
                picture.pixels + size_t(y0 + y) * size_t(picture.bytesPerRow) + size_t(x0) * 4, rowBytes);
  }
  blendCursor(cursor, static_cast<int32_t>(left - x0), static_cast<int32_t>(top - y0), scratch.data(),
              static_cast<int32_t>(rowBytes), width, height);
  const BgrxView patch{scratch.data(), static_cast<int32_t>(rowBytes), width, height};
  // x0 is even: its chroma pair starts x0 bytes into the interleaved row.
  const Nv12View area{target.luma + size_t(y0) * size_t(target.lumaBytesPerRow) + size_t(x0), target.lumaBytesPerRow,
                      target.chroma + size_t(y0 / 2) * size_t(target.chromaBytesPerRow) + size_t(x0),
                      target.chromaBytesPerRow, width, height};
  convertBgrxToNv12Rows(patch, area, 0, height);
}

}  // namespace tavlo
