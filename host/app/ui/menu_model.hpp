#pragma once
// What the status menu holds when it opens, as a plain list, so that the order and the conditions can
// be checked without a window system. The tray application turns each entry into a menu item.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/session_messages.hpp"

namespace tavlo::ui {

enum class MenuEntryKind { scaleSlider, diagnostics, accessibilityWarning, separator, settings, quit };

struct MenuEntry {
  MenuEntryKind kind;
  std::string title;     // empty for the slider and the separator
  std::string shortcut;  // "Ctrl+," style, empty for none
  bool checked = false;  // the diagnostics item's check mark
};

struct MenuState {
  bool clientConnected = false;
  std::optional<vela::Platform> clientPlatform;
  bool inputBlocked = false;
  bool diagnosticsWanted = false;        // the "tl.diagHUD" preference
  bool altHeld = false;                  // the Alt key (this desktop's Option) is held as the menu opens
  // The panel draws the menu and keeps the keyboard while it is open (GNOME Shell's top bar): the
  // host cannot see Alt, and offers the diagnostics item always.
  bool altUnseen = false;
  uint64_t nowNs = 0;                    // uptime now and of the client's last click with Alt
  uint64_t lastOptionClickNs = 0;
  bool diagnosticsPanelVisible = false;
};

// The client's clicks with Alt within this many nanoseconds offer the diagnostics item too.
inline constexpr uint64_t optionClickWindowNs = 3'000'000'000;

std::vector<MenuEntry> menuEntries(const MenuState& state);

// Who draws the tray's menus. An XEmbed tray shows Qt's own menu windows, and Qt hears every click on
// an icon. A StatusNotifierItem host (GNOME's AppIndicator extension, KDE's panel) draws the menu that
// Qt exports over D-Bus, which holds no widgets, and decides itself what a click does: GNOME's opens
// the icon's menu on a primary or secondary click and sends Activate (Qt's Trigger) only on a double
// click, SecondaryActivate (Qt's MiddleClick) on a middle click; an icon without a menu it never shows.
enum class TrayMenus { drawnByQt, exportedOverBus };

// Where the menu cannot hold the scale slider: the scales offered instead, the slider's range in
// quarter steps and the current scale where it falls between them, the current one checked.
struct ScaleChoice {
  std::string title;  // as the slider's label shows it
  double scale = 1;
  bool checked = false;
};
std::vector<ScaleChoice> scaleChoices(double current);

// The symbol of the client's device on the disconnect chip (a freedesktop icon name); none for a
// headset client, which gets no chip.
std::optional<std::string> disconnectChipIcon(bool clientConnected, std::optional<vela::Platform> platform);

}  // namespace tavlo::ui
