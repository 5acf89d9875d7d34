#pragma once
// The GNOME desktop's pointer for the cursor tracker, read from the cursor metadata mutter sends beside
// the pictures of its virtual monitors' screen-cast streams (no X server involved: Xwayland's cursor is
// not the desktop's). The pointer is the one on a virtual monitor that has it; its image is mutter's
// sprite in the monitor's pixels, the default arrow until mutter has sent one ("left_ptr", so that the
// client knows it as the arrow), and a transparent pixel while an application hides the pointer.
// Mutter names no sprite: its others go as custom shapes, carried by their images.
//
// Thread-safe: the answers come from the streams' last metadata, never from a wait on mutter.
#include <memory>
#include <optional>

#include "host/controller/cursor_source.hpp"
#include "host/controller/cursor_tracker.hpp"
#include "platform/gnome/mutter_display_system.hpp"
#include "platform/gnome/screen_cast_frames.hpp"

namespace tavlo {

class MutterCursorSource final : public CursorSource {
 public:
  MutterCursorSource(std::shared_ptr<MutterDisplaySystem> displays, std::shared_ptr<ScreenCastFrames> frames)
      : displays_(std::move(displays)), frames_(std::move(frames)) {}

  // The pointer on a virtual monitor; none while it is on none (or no stream has described it yet).
  std::optional<CursorSnapshot> current() override;
  // The virtual monitor's width in points (its mode) and in the pixels of its stream (where the sprite
  // is drawn); none for a monitor without a stream.
  std::optional<DisplayWidths> widths(DisplayId id);

 private:
  const std::shared_ptr<MutterDisplaySystem> displays_;
  const std::shared_ptr<ScreenCastFrames> frames_;
};

// The snapshot of a pointer as a screen-cast stream describes it; none when it is not visible there.
std::optional<CursorSnapshot> cursorSnapshotOf(const ScreenCursor& cursor);

}  // namespace tavlo
