#pragma once
// The time marker the side-by-side benchmark's animator draws at the top left of every frame (see
// animator.py): a white-black start pair and 32 cells of the drawing moment (CLOCK_MONOTONIC in units of
// 100 µs, modulo 2^32) over a row of the same cells inverted, each cell 1/64 of the picture's width.
#include <cstdint>
#include <optional>

namespace tavlo::bench {

// The drawing moment a picture of 4-byte pixels (B, G, R first) carries, in the animator's units; none
// when its marker does not read (the start pair or a cell's inverse does not agree: a picture of
// something else, or one coded too coarsely to tell).
std::optional<uint32_t> readTimeMarker(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height);

// How long ago (µs) a marker of `stamp` was drawn, seen at `nowUs` on the same clock; the marker's
// wrap-around every 4.97 days taken into account.
uint64_t markerAgeUs(uint32_t stamp, uint64_t nowUs);

}  // namespace tavlo::bench
