#include "platform/gnome/xwayland_display.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

TEST(XwaylandDisplay, ASessionsEnvironmentGivesALocalDisplayOnlyWhileItsSocketIsThere) {
  // A display socket of this machine's, made for the test when none is there.
  std::filesystem::create_directories("/tmp/.X11-unix");
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(4000 + ::getpid() % 1000);
  const bool made = !std::filesystem::exists(socket);
  if (made) std::ofstream(socket).put('\0');
  const std::string display = ":" + socket.substr(socket.rfind('X') + 1);
  EXPECT_EQ(xwaylandDisplayInEnvironment(
                {"HOME=/root", "DISPLAY=" + display, "XAUTHORITY=/run/user/0/.mutter-Xwaylandauth.A"}),
            (XwaylandDisplay{display, "/run/user/0/.mutter-Xwaylandauth.A"}));
  EXPECT_EQ(xwaylandDisplayInEnvironment({"DISPLAY=" + display + ".0"}), (XwaylandDisplay{display + ".0", ""}));
  if (made) std::filesystem::remove(socket);
  // An earlier session's display, a remote one, none.
  EXPECT_EQ(xwaylandDisplayInEnvironment({"DISPLAY=:987654"}), std::nullopt);
  EXPECT_EQ(xwaylandDisplayInEnvironment({"DISPLAY=otherhost:0"}), std::nullopt);
  EXPECT_EQ(xwaylandDisplayInEnvironment({"WAYLAND_DISPLAY=wayland-0"}), std::nullopt);
}

TEST(XwaylandDisplay, AProcessWithoutAnXwaylandChildHasNone) {
  EXPECT_EQ(xwaylandOfCompositor(::getpid()), std::nullopt);
}

}  // namespace
}  // namespace tavlo
