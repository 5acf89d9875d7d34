#include "host/app/ui/qt_xcb_crtc_guard.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavlo::ui {
namespace {

// Where Qt's xcb library reads a monitor's CRTC: a caller there gets a readable CRTC where the server
// gave none; every other caller, the host's own code among them, gets the library's answer untouched.
TEST(QtXcbCrtcGuard, OnlyQtsXcbLibraryGetsAnEmptyCrtcWhereTheServerGaveNone) {
  void* qt = ::dlopen("libQt6XcbQpa.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(qt, nullptr) << ::dlerror();
  const void* inQt = ::dlsym(qt, "_ZN10QXcbScreen10setMonitorEP24xcb_randr_monitor_info_tj");
  ASSERT_NE(inQt, nullptr) << "Qt's xcb library no longer has the reader this guard is for";
  const void* ours = reinterpret_cast<const void*>(&crtcReplyQtCanRead);

  EXPECT_TRUE(isInQtXcbPlugin(inQt));
  EXPECT_FALSE(isInQtXcbPlugin(ours));
  EXPECT_FALSE(isInQtXcbPlugin(reinterpret_cast<const void*>(&std::malloc)));
  EXPECT_FALSE(isInQtXcbPlugin(nullptr));

  xcb_randr_get_crtc_info_reply_t* empty = crtcReplyQtCanRead(nullptr, inQt);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->mode, 0u);
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->height, 0);
  EXPECT_EQ(empty->num_outputs, 0);
  EXPECT_EQ(empty->rotation, 0);
  std::free(empty);  // as Qt frees a reply

  EXPECT_EQ(crtcReplyQtCanRead(nullptr, ours), nullptr) << "the host's own code sees the server's error";
  auto* real = static_cast<xcb_randr_get_crtc_info_reply_t*>(std::calloc(1, sizeof(xcb_randr_get_crtc_info_reply_t)));
  real->width = 1920;
  EXPECT_EQ(crtcReplyQtCanRead(real, inQt), real) << "an answer is passed on as it came";
  EXPECT_EQ(crtcReplyQtCanRead(real, ours), real);
  std::free(real);
  ::dlclose(qt);
}

}  // namespace
}  // namespace tavlo::ui
