#pragma once
// Which Qt platform the tray runs on, chosen before any Qt application exists: Qt aborts the process
// (status 134) when the platform it tries cannot reach its display, as xcb does without a usable DISPLAY
// (no Xwayland yet, no XAUTHORITY).
// - The user's QT_QPA_PLATFORM when set: each of its ';'-separated names in turn.
// - On a GNOME Wayland session xcb on Xwayland first, then Qt's wayland platform: the tray is a
//   StatusNotifierItem on the session bus either way, and only an X client places its own windows (the
//   floating panels stand at the screen's edges). Xwayland goes only with the session itself.
// - Elsewhere xcb.
// Qt's wayland platform before Qt 6.5 never on GNOME: it keeps a removed output's wl_output with the
// freed screen as its listener's data, and mutter's next event on it (the host's virtual monitor changes
// mode, turns or goes, which it does in every session) crashes the process in wl_output's done handler.
// A platform counts only when its plugin is installed and its display answers now (a Wayland socket that
// takes a connection, an X server that takes one); platforms without a display (offscreen, minimal) need
// only their plugin. None: the host runs without a tray, and says why.
#include <functional>
#include <optional>
#include <string>

namespace tavlo::ui {

struct QtPlatformFacts {
  std::string requested;       // $QT_QPA_PLATFORM ("" when unset)
  bool gnomeWayland = false;   // a GNOME session on Wayland
  bool waylandOutputsSafe = false;  // Qt's wayland platform lets a removed output go (Qt 6.5 and later)
  std::function<bool(const std::string& name)> pluginInstalled;
  std::function<bool()> waylandAnswers;
  std::function<bool()> x11Answers;
};

struct QtPlatformChoice {
  std::optional<std::string> platform;  // the name to hand Qt ("wayland", "xcb", "offscreen:…")
  std::string whyNone;                  // when there is none
};

QtPlatformChoice chooseQtPlatform(const QtPlatformFacts& facts);
// The Debian package with the plugin of a Qt platform ("wayland": qt6-wayland); "" when unknown.
std::string qtPlatformPackage(const std::string& platform);

// The facts of this process's environment: its plugins, its Wayland socket, its X server.
QtPlatformFacts currentQtPlatformFacts();

}  // namespace tavlo::ui
