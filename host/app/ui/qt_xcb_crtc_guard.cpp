#include "host/app/ui/qt_xcb_crtc_guard.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace tavlo::ui {

bool isInQtXcbPlugin(const void* code) {
  Dl_info info{};
  if (code == nullptr || ::dladdr(code, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  const char* file = slash ? slash + 1 : info.dli_fname;
  return std::strncmp(file, "libQt6XcbQpa.so", std::strlen("libQt6XcbQpa.so")) == 0;
}

xcb_randr_get_crtc_info_reply_t* crtcReplyQtCanRead(xcb_randr_get_crtc_info_reply_t* reply, const void* caller) {
  if (reply != nullptr || !isInQtXcbPlugin(caller)) return reply;
  return static_cast<xcb_randr_get_crtc_info_reply_t*>(std::calloc(1, sizeof(xcb_randr_get_crtc_info_reply_t)));
}

}  // namespace tavlo::ui
