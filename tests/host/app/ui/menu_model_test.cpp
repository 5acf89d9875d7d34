#include "host/app/ui/menu_model.hpp"

#include <gtest/gtest.h>

namespace tavlo::ui {
namespace {

std::vector<std::string> titles(const MenuState& state) {
  std::vector<std::string> out;
  for (const auto& entry : menuEntries(state)) {
    switch (entry.kind) {
      case MenuEntryKind::scaleSlider: out.push_back("[slider]"); break;
      case MenuEntryKind::separator: out.push_back("---"); break;
      default: out.push_back(entry.title);
    }
  }
  return out;
}

using Titles = std::vector<std::string>;

MenuState client(std::optional<vela::Platform> platform) {
  MenuState state;
  state.clientConnected = true;
  state.clientPlatform = platform;
  return state;
}

TEST(MenuEntries, ItemsInOrderForEachState) {
  MenuState none;
  EXPECT_EQ(titles(none), (Titles{"---", "Settings…", "Quit"}));

  MenuState computer = client(vela::Platform::mac);
  EXPECT_EQ(titles(computer), (Titles{"---", "Settings…", "Quit"})) << "a computer client scales itself";

  for (auto platform : {vela::Platform::iPhone, vela::Platform::iPad, vela::Platform::vision}) {
    MenuState tablet = client(platform);
    EXPECT_EQ(titles(tablet), (Titles{"[slider]", "---", "Settings…", "Quit"}));
  }
  MenuState unknown = client(std::nullopt);
  EXPECT_EQ(titles(unknown).front(), "[slider]");

  MenuState alt = client(vela::Platform::iPad);
  alt.inputBlocked = true;
  alt.diagnosticsWanted = true;
  alt.altHeld = true;
  EXPECT_EQ(titles(alt), (Titles{"[slider]", "Diagnostics (HUD)", "⚠️ No Accessibility — mouse/keyboard won't work",
                                 "---", "Settings…", "Quit"}));
  EXPECT_TRUE(menuEntries(alt)[1].checked);
  EXPECT_EQ(menuEntries(alt).back().shortcut, "Ctrl+Q");
}

TEST(MenuEntries, DiagnosticsItemAfterARecentAltClickOrWhileThePanelShows) {
  MenuState s;
  s.nowNs = 10'000'000'000;
  s.lastOptionClickNs = 7'500'000'000;
  EXPECT_EQ(titles(s).front(), "Diagnostics (HUD)");
  s.lastOptionClickNs = 6'900'000'000;
  EXPECT_EQ(titles(s).front(), "---");
  s.lastOptionClickNs = 11'000'000'000;  // a stamp from the future is no recent click
  EXPECT_EQ(titles(s).front(), "---");
  s.diagnosticsPanelVisible = true;
  EXPECT_EQ(titles(s).front(), "Diagnostics (HUD)");
  EXPECT_FALSE(menuEntries(s).front().checked);
  MenuState unseen;  // GNOME's top bar draws the menu and keeps the keyboard: Alt cannot be seen
  unseen.altUnseen = true;
  EXPECT_EQ(titles(unseen).front(), "Diagnostics (HUD)");
}

TEST(DisconnectChip, DeviceIconPerPlatformAndNoneForAHeadset) {
  EXPECT_EQ(disconnectChipIcon(false, vela::Platform::iPad), std::nullopt);
  EXPECT_EQ(disconnectChipIcon(true, vela::Platform::vision), std::nullopt);
  EXPECT_EQ(disconnectChipIcon(true, vela::Platform::iPad), "tablet");
  EXPECT_EQ(disconnectChipIcon(true, vela::Platform::iPhone), "phone");
  EXPECT_EQ(disconnectChipIcon(true, vela::Platform::mac), "computer");
  EXPECT_EQ(disconnectChipIcon(true, std::nullopt), "video-display");
}

// The scale row where the tray host draws the menu (no slider): the slider's range in quarter steps,
// the current scale checked, one between the steps shown where it falls.
TEST(ScaleChoices, QuarterStepsWithTheCurrentScaleChecked) {
  struct Row {
    double current;
    std::vector<std::string> titles;
    std::string checked;
    const char* why;
  };
  const std::vector<std::string> steps{"100%", "125%", "150%", "175%", "200%"};
  const Row rows[] = {
      {1.25, steps, "125%", "a step is checked"},
      {1.0, steps, "100%", "the lowest"},
      {2.0, steps, "200%", "the highest"},
      {1.5004, steps, "150%", "within a hundredth of a step is that step"},
      {1.37, {"100%", "125%", "137%", "150%", "175%", "200%"}, "137%", "between steps: shown in its place"},
      {2.5, {"100%", "125%", "150%", "175%", "200%", "250%"}, "250%", "past the range: shown last"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> titles;
    std::vector<std::string> checked;
    for (const ScaleChoice& choice : scaleChoices(row.current)) {
      titles.push_back(choice.title);
      if (choice.checked) checked.push_back(choice.title);
    }
    EXPECT_EQ(titles, row.titles) << row.why;
    EXPECT_EQ(checked, std::vector<std::string>{row.checked}) << row.why;
  }
  EXPECT_DOUBLE_EQ(scaleChoices(1.0)[2].scale, 1.5);
}

}  // namespace
}  // namespace tavlo::ui
