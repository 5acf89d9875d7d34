// The host program's xcb_randr_get_crtc_info_reply, exported so that Qt's xcb plugin calls it in the
// library's place: the library's reply, and for Qt an empty CRTC where the server gave none
// (host/app/ui/qt_xcb_crtc_guard.hpp says why).
#include <dlfcn.h>
#include <xcb/randr.h>

#include "host/app/ui/qt_xcb_crtc_guard.hpp"

extern "C" xcb_randr_get_crtc_info_reply_t* xcb_randr_get_crtc_info_reply(xcb_connection_t* connection,
                                                                          xcb_randr_get_crtc_info_cookie_t cookie,
                                                                          xcb_generic_error_t** error) {
  using Reply = xcb_randr_get_crtc_info_reply_t* (*)(xcb_connection_t*, xcb_randr_get_crtc_info_cookie_t,
                                                     xcb_generic_error_t**);
  static const Reply library = reinterpret_cast<Reply>(::dlsym(RTLD_NEXT, "xcb_randr_get_crtc_info_reply"));
  xcb_randr_get_crtc_info_reply_t* reply = library ? library(connection, cookie, error) : nullptr;
  return tavlo::ui::crtcReplyQtCanRead(reply, __builtin_return_address(0));
}
