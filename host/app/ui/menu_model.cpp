#include "host/app/ui/menu_model.hpp"

#include <cmath>

#include "host/app/ui/panel_text.hpp"

namespace tavlo::ui {

std::vector<MenuEntry> menuEntries(const MenuState& s) {
  std::vector<MenuEntry> entries;
  // Scaling only matters to clients whose display is scaled by the host (every one but a computer).
  if (s.clientConnected && s.clientPlatform != vela::Platform::mac) {
    entries.push_back({MenuEntryKind::scaleSlider, "", "", false});
  }
  // Unsigned difference: a click stamp from the future reads as long ago, not as recent.
  bool recentAltClick = s.lastOptionClickNs != 0 && s.nowNs - s.lastOptionClickNs < optionClickWindowNs;
  if (s.altHeld || s.altUnseen || recentAltClick || s.diagnosticsPanelVisible) {
    entries.push_back({MenuEntryKind::diagnostics, "Diagnostics (HUD)", "", s.diagnosticsWanted});
  }
  if (s.inputBlocked) {
    entries.push_back(
        {MenuEntryKind::accessibilityWarning, "⚠️ No Accessibility — mouse/keyboard won't work", "", false});
  }
  entries.push_back({MenuEntryKind::separator, "", "", false});
  entries.push_back({MenuEntryKind::settings, "Settings…", "Ctrl+,", false});
  entries.push_back({MenuEntryKind::quit, "Quit", "Ctrl+Q", false});
  return entries;
}

std::vector<ScaleChoice> scaleChoices(double current) {
  // The slider's range, 100 % to 200 %.
  constexpr double lowest = 1.0, highest = 2.0, step = 0.25;
  // A scale within a hundredth of a step is that step (the slider's label shows whole per cents).
  constexpr double same = 0.005;
  std::vector<ScaleChoice> choices;
  bool shown = !std::isfinite(current);
  for (double scale = lowest; scale <= highest + same; scale += step) {
    if (!shown && current < scale - same) {
      choices.push_back({sliderPercent(current), current, true});
      shown = true;
    }
    const bool isCurrent = !shown && std::fabs(current - scale) <= same;
    shown = shown || isCurrent;
    choices.push_back({sliderPercent(scale), scale, isCurrent});
  }
  if (!shown) choices.push_back({sliderPercent(current), current, true});
  return choices;
}

std::optional<std::string> disconnectChipIcon(bool clientConnected, std::optional<vela::Platform> platform) {
  if (!clientConnected || platform == vela::Platform::vision) return std::nullopt;
  if (!platform) return "video-display";
  switch (*platform) {
    case vela::Platform::mac: return "computer";
    case vela::Platform::iPhone: return "phone";
    case vela::Platform::iPad: return "tablet";
    case vela::Platform::vision: break;
  }
  return "video-display";
}

}  // namespace tavlo::ui
