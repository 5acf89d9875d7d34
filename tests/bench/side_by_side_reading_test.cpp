// What the side-by-side benchmark reads: the time marker its animator draws (as animator.py lays it out),
// and the pictures of a peer's Annex-B HEVC stream, however its pipe cuts it.
#include <gtest/gtest.h>

#include <vector>

#include "bench/side_by_side/peer_encoder.hpp"
#include "bench/side_by_side/time_marker.hpp"

namespace tavlo::bench {
namespace {

// A BGRA picture with the marker of `stamp` drawn as the animator does: a start pair and 32 bits over
// their inverse, cells of width / 64 pixels, on a mid-grey page.
std::vector<uint8_t> pictureWithMarker(int width, int height, uint32_t stamp) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4, 128);
  const double cell = double(width) / 64;
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 34; ++i) {
      const int bit = i == 0 ? 1 : i == 1 ? 0 : int((stamp >> (31 - (i - 2))) & 1);
      const int on = row == 0 || i < 2 ? bit : 1 - bit;
      for (int y = int(row * cell); y < int((row + 1) * cell); ++y) {
        for (int x = int(i * cell); x < int((i + 1) * cell); ++x) {
          for (int c = 0; c < 3; ++c) pixels[(size_t(y) * width + x) * 4 + c] = on ? 255 : 0;
        }
      }
    }
  }
  return pixels;
}

TEST(TimeMarker, ReadsTheStampAtAnySizeAndNothingFromAPictureWithoutOne) {
  for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{2560, 1440}}) {
    const auto pixels = pictureWithMarker(width, height, 0xA5C3'0F71u);
    EXPECT_EQ(readTimeMarker(pixels.data(), width * 4, width, height), 0xA5C3'0F71u) << width;
  }
  auto pixels = pictureWithMarker(1280, 720, 0x1234'5678u);
  // A cell coded to grey, or a bit that disagrees with its inverse: not read.
  const int cell = 1280 / 64;
  for (int y = cell / 4; y < cell * 3 / 4; ++y) {
    for (int x = 5 * cell; x < 6 * cell; ++x) pixels[(size_t(y) * 1280 + x) * 4 + 1] = 128;
  }
  EXPECT_FALSE(readTimeMarker(pixels.data(), 1280 * 4, 1280, 720));
  const std::vector<uint8_t> page(size_t(1280) * 720 * 4, 200);
  EXPECT_FALSE(readTimeMarker(page.data(), 1280 * 4, 1280, 720));
  EXPECT_FALSE(readTimeMarker(page.data(), 1280 * 4, 100, 2)) << "too small to hold a marker";
}

TEST(TimeMarker, AgesAcrossTheWrapOfItsUnits) {
  const uint64_t now = (uint64_t(1) << 32) * 100 + 5'000;  // 50 units past a wrap
  EXPECT_EQ(markerAgeUs(uint32_t(0xFFFF'FFFFu - 9), now), 60u * 100);
  EXPECT_EQ(markerAgeUs(uint32_t(40), now), 10u * 100);
}

TEST(AnnexBPictureCounter, CountsPicturesByTheirFirstSliceWhereverThePipeCutsTheStream) {
  const std::vector<uint8_t> stream = {
      0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01,        // VPS: no picture
      0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x00,     // IDR slice, first in its picture
      0, 0, 1, 0x02, 0x01, 0xD0, 0x00,           // TRAIL_R, first slice: a picture
      0, 0, 1, 0x02, 0x01, 0x40, 0x00,           // TRAIL_R, a later slice of it
      0, 0, 0, 1, 0x00, 0x01, 0x80, 0x00, 0x00,  // TRAIL_N (a zero header byte), first slice: a picture
  };
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    AnnexBPictureCounter counter;
    const int pictures = counter.feed(stream.data(), cut) + counter.feed(stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(pictures, 3) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tavlo::bench
