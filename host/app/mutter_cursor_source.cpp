#include "host/app/mutter_cursor_source.hpp"

namespace tavlo {

std::optional<CursorSnapshot> cursorSnapshotOf(const ScreenCursor& cursor) {
  if (!cursor.visible || !cursor.image) return std::nullopt;
  CursorSnapshot snapshot;
  snapshot.serial = cursor.serial;
  if (cursor.image->width <= 0 || cursor.image->height <= 0) {
    // Hidden by an application: a pixel that draws nothing, so that the client stops drawing the last one.
    snapshot.width = snapshot.height = 1;
    snapshot.argb = {0};
    return snapshot;
  }
  snapshot.name = cursor.producerSprite ? "" : "left_ptr";
  snapshot.width = cursor.image->width;
  snapshot.height = cursor.image->height;
  snapshot.hotX = cursor.hotspotX;
  snapshot.hotY = cursor.hotspotY;
  snapshot.argb = cursor.image->argb;
  return snapshot;
}

std::optional<CursorSnapshot> MutterCursorSource::current() {
  for (const ScreenCastDisplay& display : frames_->displays()) {
    const auto stream = frames_->lookup(display.display);
    if (!stream) continue;
    if (auto snapshot = cursorSnapshotOf(stream->cursor())) return snapshot;
  }
  return std::nullopt;
}

std::optional<DisplayWidths> MutterCursorSource::widths(DisplayId id) {
  const auto stream = frames_->lookup(id);
  const auto mode = displays_->currentMode(id);
  if (!stream || !mode || mode->width <= 0) return std::nullopt;
  // The sprite comes in the stream's pixels; before the first negotiation, the mode's.
  const PixelSize pixels = stream->negotiatedSize();
  return DisplayWidths{static_cast<double>(mode->width),
                       static_cast<double>(pixels.width > 0 ? pixels.width : mode->pixelWidth)};
}

}  // namespace tavlo
