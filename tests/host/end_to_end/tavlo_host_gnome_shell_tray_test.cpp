// The built tavlo-host's tray inside a private headless GNOME Shell with the AppIndicator extension
// enabled, as a user's GNOME shows status icons: the host's icon is in the top bar, and with a client
// the red chip beside it. The extension draws the menus Qt exports over D-Bus and opens an icon's menu
// on a click instead of telling the application: the status menu's scale row is there with its scales
// (no empty row where a slider would be), its diagnostics item without Alt (the shell keeps the keyboard
// while its menu shows), and the chip's menu ends the session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/runtime/json_store.hpp"
#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::eventually;
using endtoend::linesSoFar;
using testkit::HeadlessGnomeShell;

constexpr auto answerWithin = endtoend::hostAnswerBound;

// The host's icons in the top bar, each with its menu's item labels ("---" for a separator), in the
// order the extension shows them, after each menu was opened and closed once (as a click does: the
// host rebuilds its menu as it opens).
const char* kIconsScript = R"((() => {
  const { PopupSeparatorMenuItem } = imports.ui.popupMenu;
  return Object.entries(Main.panel.statusArea)
    .filter(([role, icon]) => role.startsWith('appindicator-') && icon._indicator?.id === 'tavlo-host' && icon.visible)
    .map(([role, icon]) => {
      icon.menu.open();
      icon.menu.close();
      return { role, items: icon.menu._getMenuItems().map(item =>
        item instanceof PopupSeparatorMenuItem ? '---' : (item.label?.text ?? '')) };
    });
})())";

struct Icon {
  std::string role;
  std::vector<std::string> items;
};

class TavloHostTrayInGnomeShell : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_TRUE(shell.enableExtension(HeadlessGnomeShell::appIndicatorExtension)) << shell.logs();
    // Qt's own platform on the desktop (its tray is a StatusNotifierItem once the extension runs).
    ASSERT_NO_FATAL_FAILURE(startHost({{"QT_QPA_PLATFORM", "xcb"}}));
  }

  std::vector<Icon> icons() const {
    std::vector<Icon> found;
    const auto json = nlohmann::json::parse(shell.eval(kIconsScript).value_or("[]"), nullptr, false);
    if (!json.is_array()) return found;
    for (const auto& icon : json) {
      found.push_back({icon.value("role", ""), icon.value("items", std::vector<std::string>{})});
    }
    return found;
  }

  // Chooses the item at `index` of an icon's menu as a click does.
  std::optional<std::string> activateItem(const std::string& role, int index, std::string* error) const {
    return shell.eval("(() => { const item = Main.panel.statusArea['" + role + "'].menu._getMenuItems()[" +
                          std::to_string(index) + "]; const { Clutter } = imports.gi; "
                          "item.activate(Clutter.Event.new(Clutter.EventType.BUTTON_RELEASE)); return true; })()",
                      error);
  }

  static std::string describe(const std::vector<Icon>& shown) {
    std::string text;
    for (const auto& icon : shown) {
      text += icon.role + ":";
      for (const auto& item : icon.items) text += " [" + item + "]";
      text += "\n";
    }
    return text;
  }
};

TEST_F(TavloHostTrayInGnomeShell, TheIconIsInTheTopBarTheScaleRowHasItsScalesAndTheChipsMenuEndsTheSession) {
  std::vector<Icon> shown;
  ASSERT_TRUE(eventually(
      [&] {
        shown = icons();
        return shown.size() == 1;
      },
      answerWithin))
      << describe(shown) << host->output();

  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(admit(admitted, 1280, 720));
  auto& client = *admitted.client;
  // The shell keeps the keyboard while it shows the menu: the diagnostics item, offered elsewhere with
  // Alt held, is always there.
  const std::vector<std::string> statusMenu{"Screen scaling", "100%", "125%",      "150%", "175%",
                                            "200%",           "Diagnostics (HUD)", "---",  "Settings…", "Quit"};
  std::string statusRole;
  const Icon* chip = nullptr;
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        shown = icons();
        chip = nullptr;
        bool status = false;
        for (const auto& icon : shown) {
          if (icon.items == statusMenu) {
            status = true;
            statusRole = icon.role;
          }
          if (icon.items.size() == 1 && icon.items.front().rfind("Disconnect", 0) == 0) chip = &icon;
        }
        return status && chip;
      },
      answerWithin))
      << describe(shown) << linesSoFar(*host);
  ASSERT_NE(chip, nullptr);

  // The diagnostics item, chosen in the shell's menu, shows the panel (and keeps the wish). The host
  // rebuilds its menu each time it opens, and the extension may still show the items of an earlier
  // build, whose choice the host no longer knows: it is chosen again until the wish is kept.
  std::string error;
  const auto wished = [&] {
    client.sendKeepalive();
    Settings settings(home.path() / "XDG_CONFIG_HOME" / "tavlo" / "settings.json");
    return settings.getBool("tl.diagHUD") == std::optional<bool>(true);
  };
  bool kept = false;
  for (int attempt = 0; attempt < 5 && !kept; ++attempt) {
    ASSERT_EQ(activateItem(statusRole, 6, &error), std::optional<std::string>("true")) << error;
    kept = eventually(wished, std::chrono::seconds(3));
  }
  EXPECT_TRUE(kept) << linesSoFar(*host);

  // A click on the chip opens its menu; its item is what ends the session.
  ASSERT_EQ(activateItem(chip->role, 0, &error), std::optional<std::string>("true")) << error;
  EXPECT_TRUE(client.nextControl<vela::Bye>(answerWithin)) << linesSoFar(*host);
  EXPECT_TRUE(eventually([&] { return icons().size() == 1; }, answerWithin)) << describe(icons());
  admitted.client->close();
}

}  // namespace
}  // namespace tavlo
