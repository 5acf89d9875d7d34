// The tray's Qt platform is one that can start here, or none: on a GNOME Wayland session xcb on
// Xwayland, Qt's wayland platform only where no X server answers and only from Qt 6.5 on (Qt 6.4's
// crashes when GNOME's monitors change), xcb only with an X server that answers, the user's choice first.
#include "host/app/ui/qt_platform_choice.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavlo::ui {
namespace {

TEST(QtPlatformChoice, TakesTheFirstPlatformWhosePluginAndDisplayAreThere) {
  struct Row {
    const char* why;
    std::string requested;
    bool gnomeWayland;
    bool waylandOutputsSafe;
    std::set<std::string> plugins;
    bool wayland;
    bool x11;
    std::optional<std::string> chosen;
  };
  const std::set<std::string> all = {"wayland", "xcb", "offscreen"};
  const Row rows[] = {
      {"GNOME on Wayland: xcb on Xwayland, whatever Qt", "", true, true, all, true, true, "xcb"},
      {"GNOME before Xwayland, Qt 6.5 on: the wayland platform", "", true, true, all, true, false, "wayland"},
      {"GNOME before Xwayland, Qt 6.4: none, no crash later", "", true, false, all, true, false, std::nullopt},
      {"GNOME, Qt 6.4, the user asks for wayland: none", "wayland", true, false, all, true, true, std::nullopt},
      {"GNOME, Qt 6.4, the user's list goes on to xcb", "wayland;xcb", true, false, all, true, true, "xcb"},
      {"GNOME before Xwayland, without the plugin: none, no abort", "", true, true, {"xcb"}, true, false, std::nullopt},
      {"an X session: xcb", "", false, false, all, false, true, "xcb"},
      {"an X server that refuses (no XAUTHORITY): none", "", false, false, all, false, false, std::nullopt},
      {"the user's choice comes first", "offscreen", true, false, all, true, true, "offscreen"},
      {"the user's wayland elsewhere, Qt 6.4", "wayland", false, false, all, true, true, "wayland"},
      {"the user's list is tried in turn", "wayland;xcb", false, false, all, false, true, "xcb"},
      {"a platform with options keeps them", "xcb:nograb", false, false, all, false, true, "xcb:nograb"},
      {"the user's platform without its plugin: none", "eglfs", false, false, all, true, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    QtPlatformFacts facts;
    facts.requested = row.requested;
    facts.gnomeWayland = row.gnomeWayland;
    facts.waylandOutputsSafe = row.waylandOutputsSafe;
    facts.pluginInstalled = [&](const std::string& name) { return row.plugins.count(name) > 0; };
    facts.waylandAnswers = [&] { return row.wayland; };
    facts.x11Answers = [&] { return row.x11; };
    const QtPlatformChoice choice = chooseQtPlatform(facts);
    EXPECT_EQ(choice.platform, row.chosen);
    EXPECT_EQ(choice.whyNone.empty(), row.chosen.has_value());
    if (row.gnomeWayland && !row.waylandOutputsSafe && !row.chosen) {
      EXPECT_NE(choice.whyNone.find("Qt 6.5"), std::string::npos) << choice.whyNone;
    }
  }
}

// A plugin that is not there is named with the package that has it, for the line that says the host
// runs without a tray.
TEST(QtPlatformChoice, AMissingPluginNamesItsPackage) {
  QtPlatformFacts facts;
  facts.gnomeWayland = true;
  facts.waylandOutputsSafe = true;  // a Qt whose wayland platform the host takes
  facts.pluginInstalled = [](const std::string&) { return false; };
  facts.waylandAnswers = [] { return true; };
  facts.x11Answers = [] { return true; };
  const QtPlatformChoice choice = chooseQtPlatform(facts);
  EXPECT_FALSE(choice.platform);
  EXPECT_NE(choice.whyNone.find("no Qt platform plugin for \"wayland\" (install the package qt6-wayland)"),
            std::string::npos)
      << choice.whyNone;
  EXPECT_NE(choice.whyNone.find("no Qt platform plugin for \"xcb\" (install the package libqt6gui6)"),
            std::string::npos)
      << choice.whyNone;
  facts.requested = "nonexistent";
  EXPECT_EQ(chooseQtPlatform(facts).whyNone, "no Qt platform plugin for \"nonexistent\"");
}

}  // namespace
}  // namespace tavlo::ui
