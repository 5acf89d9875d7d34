#include "platform/gnome/xwayland_display.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavlo {
namespace {

TEST(XwaylandDisplay, MuttersCommandLineGivesTheDisplayAndItsAuthorityAndOtherProgramsNone) {
  // As mutter 43 starts it.
  EXPECT_EQ(xwaylandDisplayOf({"/usr/bin/Xwayland", ":1024", "-rootless", "-noreset", "-accessx", "-core", "-auth",
                               "/run/user/1000/.mutter-Xwaylandauth.T3XQ41", "-listenfd", "4", "-listenfd", "5",
                               "-displayfd", "6", "-initfd", "7"}),
            (XwaylandDisplay{":1024", "/run/user/1000/.mutter-Xwaylandauth.T3XQ41"}));
  EXPECT_EQ(xwaylandDisplayOf({"Xwayland", ":0", "-rootless"}), (XwaylandDisplay{":0", ""}));
  // No display, a trailing -auth, another server, nothing at all.
  EXPECT_EQ(xwaylandDisplayOf({"Xwayland", "-rootless", "-auth"}), std::nullopt);
  EXPECT_EQ(xwaylandDisplayOf({"/usr/bin/Xorg", ":0", "-auth", "/tmp/a"}), std::nullopt);
  EXPECT_EQ(xwaylandDisplayOf({}), std::nullopt);
}

TEST(XwaylandDisplay, AProcessWithoutAnXwaylandChildHasNone) {
  EXPECT_EQ(xwaylandOfCompositor(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace tavlo
