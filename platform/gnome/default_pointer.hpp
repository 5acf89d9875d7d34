#pragma once
// The pointer drawn until the compositor has sent a sprite of its own. Mutter sends the pointer's
// sprite with the metadata only when the sprite changes, and a pointer that has not crossed a window
// yet may have none at all: the client must still see where the pointer is, so a plain arrow (black
// outline, white inside, its hot spot at the tip) stands in for it.
#include <cstdint>
#include <memory>

#include "platform/capture/cursor_overlay.hpp"

namespace tavlo {

struct DefaultPointer {
  std::shared_ptr<const CursorImage> image;  // premultiplied ARGB
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
};

// The same image on every call.
const DefaultPointer& defaultPointer();

}  // namespace tavlo
