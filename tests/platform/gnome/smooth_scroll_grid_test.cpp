// The distances a smooth scroll hands mutter lie on the grid mutter passes on to Wayland clients, what
// rounding leaves kept for the next: a slow trackpad's many small distances add up to what was sent.
#include "platform/gnome/smooth_scroll_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlo {
namespace {

TEST(SmoothScrollGrid, SmallDistancesAddUpToWhatWasSentOnMuttersGrid) {
  struct Row { double pixels; int count; const char* why; };
  const Row rows[] = {
      {2.5, 20, "half pixels"},
      {0.6, 40, "a slow finger"},
      {-0.013, 300, "less than a step each, the other way"},
      {3.0, 20, "whole pixels"},
  };
  for (const Row& row : rows) {
    SmoothScrollGrid grid;
    double sent = 0, passed = 0;
    for (int i = 0; i < row.count; ++i) {
      const double onGrid = grid.add(row.pixels);
      const double steps = onGrid / SmoothScrollGrid::step;
      EXPECT_NEAR(steps, std::round(steps), 1e-9) << row.why << ": on the grid";
      sent += row.pixels;
      passed += onGrid;
    }
    EXPECT_NEAR(passed, sent, SmoothScrollGrid::step / 2 + 1e-9) << row.why;
    EXPECT_LE(std::fabs(grid.remainder()), SmoothScrollGrid::step / 2 + 1e-9) << row.why;
  }
}

}  // namespace
}  // namespace tavlo
