#include "platform/gnome/smooth_scroll_grid.hpp"

#include <cmath>

namespace tavlo {

double SmoothScrollGrid::add(double pixels) {
  const double total = pixels + remainder_;
  const double onGrid = std::nearbyint(total / step) * step;
  remainder_ = total - onGrid;
  return onGrid;
}

}  // namespace tavlo
