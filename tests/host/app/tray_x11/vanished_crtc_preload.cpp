// Preloaded into tavlo-host by a test: Qt's xcb library asks the X server about a CRTC that does not exist
// wherever it asks about one, as it does when a monitor's CRTC went between its questions (Xwayland drops
// a monitor's CRTC with the monitor). The server answers an error and the reply is null; every other
// caller asks what it asked.
#include <dlfcn.h>
#include <xcb/randr.h>

#include <cstring>

extern "C" xcb_randr_get_crtc_info_cookie_t xcb_randr_get_crtc_info(xcb_connection_t* connection, xcb_randr_crtc_t crtc,
                                                                   xcb_timestamp_t configTimestamp) {
  using Request = xcb_randr_get_crtc_info_cookie_t (*)(xcb_connection_t*, xcb_randr_crtc_t, xcb_timestamp_t);
  static const Request library = reinterpret_cast<Request>(::dlsym(RTLD_NEXT, "xcb_randr_get_crtc_info"));
  Dl_info caller{};
  const bool fromQt = ::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
                      std::strstr(caller.dli_fname, "libQt6XcbQpa") != nullptr;
  constexpr xcb_randr_crtc_t vanished = 0x1fffff0;
  return library(connection, fromQt ? vanished : crtc, configTimestamp);
}
