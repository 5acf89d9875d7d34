// The GNOME pointer as the cursor tracker reads it from a screen-cast stream's metadata: mutter's sprite
// with its hot spot, the default arrow named as the arrow, a pointer an application hid as a pixel that
// draws nothing, and none while the pointer is not on the monitor.
#include "host/app/mutter_cursor_source.hpp"

#include <gtest/gtest.h>

#include "host/controller/cursor_shapes.hpp"
#include "platform/gnome/default_pointer.hpp"

namespace tavlo {
namespace {

TEST(MutterCursorSource, TheStreamsPointerBecomesTheTrackersCursor) {
  ScreenCursor cursor;
  EXPECT_FALSE(cursorSnapshotOf(cursor));  // no metadata yet

  auto sprite = std::make_shared<CursorImage>();
  sprite->width = 3;
  sprite->height = 2;
  sprite->argb.assign(6, 0xff102030u);
  cursor = {true, 100, 50, 2, 1, 7, sprite, true};
  auto snapshot = cursorSnapshotOf(cursor);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->name, "");
  EXPECT_EQ(snapshot->width, 3);
  EXPECT_EQ(snapshot->hotX, 2);
  EXPECT_EQ(snapshot->hotY, 1);
  EXPECT_EQ(snapshot->serial, 7u);
  EXPECT_EQ(snapshot->argb, sprite->argb);
  EXPECT_EQ(CursorShapeTable::standard().shapeOf(snapshot->name), vela::CursorShape::custom);

  // Before mutter's first sprite: the default arrow, which the client knows as the arrow.
  const DefaultPointer& arrow = defaultPointer();
  cursor = {true, 100, 50, arrow.hotspotX, arrow.hotspotY, 1, arrow.image, false};
  snapshot = cursorSnapshotOf(cursor);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(CursorShapeTable::standard().shapeOf(snapshot->name), vela::CursorShape::arrow);
  EXPECT_EQ(snapshot->width, arrow.image->width);

  // Hidden by an application: one transparent pixel, which the tracker sends like any other image.
  cursor = {true, 100, 50, 0, 0, 8, std::make_shared<CursorImage>(), true};
  snapshot = cursorSnapshotOf(cursor);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->width, 1);
  EXPECT_EQ(snapshot->argb, std::vector<uint32_t>{0});
  EXPECT_TRUE(renderCursor(*snapshot, 1.0));

  // Off the monitor.
  cursor.visible = false;
  EXPECT_FALSE(cursorSnapshotOf(cursor));
}

}  // namespace
}  // namespace tavlo
