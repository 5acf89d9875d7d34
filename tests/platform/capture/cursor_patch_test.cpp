// The pointer drawn into an already converted NV12 picture over the area it covers gives the very
// picture that blending it into a copy of the whole BGRX picture and converting that gives, wherever the
// pointer is (odd offsets, edges, partly or wholly outside), and leaves the BGRX picture as it was.
#include "platform/capture/cursor_patch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/video/nv12_buffer.hpp"

namespace tavlo {
namespace {

Nv12View viewOf(Nv12Buffer& buffer) {
  return {buffer.lumaPlane(), static_cast<int32_t>(buffer.lumaStride()), buffer.chromaPlane(),
          static_cast<int32_t>(buffer.chromaStride()), buffer.width(), buffer.height()};
}

bool samePlanes(Nv12Buffer& a, Nv12Buffer& b) {
  for (int32_t y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.lumaPlane() + size_t(y) * a.lumaStride(), b.lumaPlane() + size_t(y) * b.lumaStride(),
                    size_t(a.width())) != 0) {
      return false;
    }
  }
  for (int32_t y = 0; y < (a.height() + 1) / 2; ++y) {
    if (std::memcmp(a.chromaPlane() + size_t(y) * a.chromaStride(), b.chromaPlane() + size_t(y) * b.chromaStride(),
                    size_t((a.width() + 1) / 2 * 2)) != 0) {
      return false;
    }
  }
  return true;
}

TEST(CursorPatch, DrawsThePointerAsABlendIntoTheWholePictureWouldWhereverItIs) {
  struct Row {
    const char* why;
    int32_t width, height, left, top;
  };
  const Row rows[] = {
      {"inside, at even offsets", 64, 48, 10, 12},
      {"inside, at odd offsets (its chroma blocks are shared with the picture around it)", 64, 48, 11, 13},
      {"over the top-left corner", 64, 48, -5, -7},
      {"over the bottom-right corner of a picture of odd sides", 63, 47, 55, 41},
      {"wholly outside", 64, 48, 70, 10},
  };
  CursorImage pointer;
  pointer.width = 12;
  pointer.height = 9;
  for (int32_t i = 0; i < pointer.width * pointer.height; ++i) {
    const uint32_t alpha = uint32_t(i * 37 % 256);
    const uint32_t grey = alpha * 3 / 4;  // premultiplied
    pointer.argb.push_back(alpha << 24 | grey << 16 | (grey / 2) << 8 | grey / 3);
  }
  for (const Row& row : rows) {
    const int32_t bytesPerRow = row.width * 4 + 8;  // a padded stride, as a producer's buffer has
    std::vector<uint8_t> picture(size_t(bytesPerRow) * size_t(row.height));
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 13 + i / 97);
    const std::vector<uint8_t> untouched = picture;
    auto converter = Nv12Converter::create(row.width, row.height, row.width, row.height, 1);
    ASSERT_TRUE(converter && converter->direct()) << row.why;

    // The reference: the pointer blended into a copy of the whole picture, then converted.
    std::vector<uint8_t> withPointer = picture;
    blendCursor(pointer, row.left, row.top, withPointer.data(), bytesPerRow, row.width, row.height);
    auto expected = Nv12Buffer::make(row.width, row.height);
    ASSERT_TRUE(converter->convert({withPointer.data(), bytesPerRow, row.width, row.height}, viewOf(*expected)));

    auto drawn = Nv12Buffer::make(row.width, row.height);
    const BgrxView source{picture.data(), bytesPerRow, row.width, row.height};
    ASSERT_TRUE(converter->convert(source, viewOf(*drawn)));
    std::vector<uint8_t> scratch;
    drawCursorIntoNv12(pointer, row.left, row.top, source, viewOf(*drawn), scratch);
    EXPECT_TRUE(samePlanes(*drawn, *expected)) << row.why;
    EXPECT_EQ(picture, untouched) << row.why;
  }
}

}  // namespace
}  // namespace tavlo
