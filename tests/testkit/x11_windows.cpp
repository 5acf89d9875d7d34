#include "tests/testkit/x11_windows.hpp"

#include <cstdlib>

namespace tavlo::testkit {

xcb_window_t mapColouredWindow(XcbConnection& connection, int16_t x, int16_t y, uint16_t width, uint16_t height,
                               uint32_t rgb) {
  xcb_connection_t* c = connection.get();
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {rgb, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection.root(), x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.screen()->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return window;
}

}  // namespace tavlo::testkit
