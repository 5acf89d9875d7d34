#pragma once
// The pointer drawn into an NV12 picture already converted from a BGRX picture of the same size: only
// the pixels it covers, rounded out to whole 2 × 2 chroma blocks, are blended (into a small copy of the
// BGRX rows under it) and converted again. The BGRX picture is only read, never copied whole: it may be
// a producer's buffer.
#include <cstdint>
#include <vector>

#include "platform/capture/cursor_overlay.hpp"
#include "platform/capture/nv12_converter.hpp"

namespace tavlo {

// Draws `cursor`, whose top-left corner sits at (left, top) in the picture's pixels, into `target`, the
// conversion of `picture`; the parts outside the picture are left out. `scratch` is reused between calls.
void drawCursorIntoNv12(const CursorImage& cursor, int32_t left, int32_t top, const BgrxView& picture,
                        const Nv12View& target, std::vector<uint8_t>& scratch);

}  // namespace tavlo
