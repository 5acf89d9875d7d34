#pragma once
// Mutter hands a smooth scroll to Wayland clients in 24.8 fixed point of a tenth of its pixel distance
// (a wheel step of ten pixels, in 256ths), so each event's distance reaches a client rounded to 10/256 of
// a pixel. A trackpad's slow scroll is made of many small distances whose roundings would add up to a
// different distance: the grid rounds each one itself and keeps what rounding left for the next, so the
// client's distances add up to the sum of what was sent, within half a step.
namespace tavlo {

class SmoothScrollGrid {
 public:
  static constexpr double step = 10.0 / 256.0;  // pixels

  // Adds a distance in pixels and returns the part of it (and of what was kept) on the grid.
  double add(double pixels);
  double remainder() const { return remainder_; }

 private:
  double remainder_ = 0;
};

}  // namespace tavlo
