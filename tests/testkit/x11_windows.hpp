#pragma once
// Drawing on a test's Xorg server as an application does: a window of one colour mapped above everything.
#include <cstdint>

#include <xcb/xcb.h>

#include "platform/x11/xcb_connection.hpp"

namespace tavlo::testkit {

// Maps an override-redirect window of colour `rgb` at (x, y) of the root and waits until the server has
// drawn it (a round trip): its damage has been reported when this returns.
xcb_window_t mapColouredWindow(XcbConnection& connection, int16_t x, int16_t y, uint16_t width, uint16_t height,
                               uint32_t rgb);

}  // namespace tavlo::testkit
