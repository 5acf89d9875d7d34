#include "platform/gnome/default_pointer.hpp"

#include <array>
#include <string_view>

namespace tavlo {
namespace {

// The classic arrow of 12 × 19 pixels: X outline, o inside, anything else transparent.
constexpr std::array<std::string_view, 19> kArrow = {
    "X",
    "XX",
    "XoX",
    "XooX",
    "XoooX",
    "XooooX",
    "XoooooX",
    "XooooooX",
    "XoooooooX",
    "XooooooooX",
    "XoooooooooX",
    "XooooooXXXXX",
    "XoooXooX",
    "XooXXooX",
    "XoX  XooX",
    "XX   XooX",
    "X     XooX",
    "      XooX",
    "       XX",
};
constexpr int32_t kWidth = 12;

DefaultPointer makeArrow() {
  auto image = std::make_shared<CursorImage>();
  image->width = kWidth;
  image->height = static_cast<int32_t>(kArrow.size());
  image->argb.assign(size_t(image->width) * size_t(image->height), 0);
  for (size_t y = 0; y < kArrow.size(); ++y) {
    for (size_t x = 0; x < kArrow[y].size(); ++x) {
      const char c = kArrow[y][x];
      if (c == 'X') image->argb[y * kWidth + x] = 0xff000000u;
      if (c == 'o') image->argb[y * kWidth + x] = 0xffffffffu;
    }
  }
  return {std::move(image), 0, 0};
}

}  // namespace

const DefaultPointer& defaultPointer() {
  static const DefaultPointer arrow = makeArrow();
  return arrow;
}

}  // namespace tavlo
