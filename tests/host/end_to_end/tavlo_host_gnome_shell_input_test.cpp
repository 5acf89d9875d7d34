// The built tavlo-host inside a private headless GNOME Shell 43 with the user's layout set to Polish
// (the shell's input sources): the client gets the pointer's images from mutter's metadata, one when it
// arrives and another when a terminal's text cursor is under the pointer, and its text reaches a
// Wayland application through the layout, its third- and fourth-level characters as themselves and one
// the layout lacks left out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"
#include "tests/testkit/weston_event_log.hpp"

namespace tavlo {
namespace {

using endtoend::eventually;
using endtoend::linesSoFar;

constexpr auto answerWithin = endtoend::hostAnswerBound;

class TavloHostInGnomeShellInput : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_TRUE(shell.setSetting("org.gnome.desktop.input-sources", "sources", "[('xkb', 'pl')]"));
    // The host reads the user's settings as any program of the session does: the shell's dconf, whose
    // database it finds under its own configuration folder.
    const auto database = home.path() / "XDG_CONFIG_HOME" / "dconf";
    std::filesystem::create_directories(database);
    std::filesystem::create_symlink(shell.directory() / "config" / "dconf" / "user", database / "user");
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& entry : shell.environment()) {
      const auto equals = entry.find('=');
      const std::string name = entry.substr(0, equals);
      if (name == "DCONF_PROFILE" || name == "GSETTINGS_BACKEND" || name == "XDG_DATA_DIRS") {
        settings.emplace_back(name, entry.substr(equals + 1));
      }
    }
    ASSERT_NO_FATAL_FAILURE(startHost(settings));
  }
};

TEST_F(TavloHostInGnomeShellInput, TheClientGetsThePointersImagesAndTypesPolishTextThroughTheLayout) {
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(admit(admitted, 1280, 720));
  auto& client = *admitted.client;

  // The pointer's image is there from the start (the shell's own, or the default arrow), and follows
  // a window's cursor.
  auto first = client.sweepForCursorImage([](const vela::CursorImage&) { return true; }, answerWithin);
  ASSERT_TRUE(first) << linesSoFar(*host);
  EXPECT_EQ(first->data.size(), size_t(first->pxW) * first->pxH * 4);
  EXPECT_GT(first->pxW, 0);
  testkit::ChildProcess terminal;
  ASSERT_TRUE(shell.startClient(terminal, {"weston-terminal", "--fullscreen"}, "terminal.log"));
  auto text = client.sweepForCursorImage(
      [&](const vela::CursorImage& image) { return image.cursorId != first->cursorId; }, answerWithin);
  ASSERT_TRUE(text) << terminal.log() << linesSoFar(*host);
  terminal.stop();

  // Text typed into a Wayland application that logs its keys, on the shell's Polish layout.
  testkit::ChildProcess events;
  ASSERT_TRUE(shell.startClient(
      events, {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "-b", "--width=1280", "--height=720"}, "events.log"));
  ASSERT_TRUE(client.clickUntilKeysArrive(
      [&] { return testkit::westonPressedCharacters(events.log()).find(U'a') != std::u32string::npos; }, answerWithin))
      << events.log() << linesSoFar(*host);
  // Ł is Shift with AltGr, ź and ż AltGr; the emoji is on no key of the layout.
  client.sendText("Łódź żx\U0001F600y");
  EXPECT_TRUE(testkit::westonTypedEventually(events, U"Łódź żxy", answerWithin, [&] { client.sendKeepalive(); }))
      << testkit::westonKeysReport(events);
  EXPECT_TRUE(host->waitForLine("znaku U+1F600 nie ma w układzie klawiatury sesji")) << host->output();

  leave(admitted);
}

}  // namespace
}  // namespace tavlo
