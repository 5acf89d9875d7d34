// The built tavlo-host's clipboard inside a private headless GNOME Shell, with an independent client:
// the shell's "screen is being shared" indicator shows only while a client streams (the clipboard's
// mutter session comes and goes with the client's), and the client's text is pasted into a GTK
// Wayland application (gnome-text-editor) by the client's own Ctrl+V in every session, also after a
// lock, which mutter ends every remote session for. A desktop without a keyboard of its own (this
// headless one) has no keyboard focus until a session's first key: the client's first key of a
// session (an "x" before its Ctrl+V) reaches the application too.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "protocol/clipboard_messages.hpp"
#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::eventually;
using endtoend::linesSoFar;

constexpr auto answerWithin = endtoend::hostAnswerBound;

// HID usages of the keyboard page.
constexpr uint16_t kKeyS = 0x16, kKeyV = 0x19, kKeyX = 0x1B, kLeftControl = 0xE0;

class TavloHostClipboardInGnomeShell : public endtoend::GnomeShellHostTest {
 protected:
  // Keeps the client's input flow alive for a while, as a client does between its actions.
  static void pause(hosttest::HostTestClient& client, std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      client.sendKeepalive();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void chord(hosttest::HostTestClient& client, uint16_t key) {
    const auto control = vela::KeyModifiers::leftCtrl;
    client.sendKey(kLeftControl, true, control);
    client.sendKey(key, true, control);
    client.sendKey(key, false, control);
    client.sendKey(kLeftControl, false);
  }

  // A session in which the client copies `text` and, as its first keys, types "x" and pastes.
  void copyAndPaste(const std::string& text, bool save) {
    Admitted admitted;
    ASSERT_NO_FATAL_FAILURE(admit(admitted, 1280, 720));
    auto& client = *admitted.client;
    EXPECT_TRUE(eventually([&] { return shell.sharingIndicatorShown(); }, answerWithin));
    vela::ClipAnnounce announce;
    announce.clipId = ++clipIds_;
    announce.uti = "public.utf8-plain-text";
    announce.size = static_cast<uint32_t>(text.size());
    announce.inline_ = Bytes(text.begin(), text.end());
    client.sendControl(announce);
    pause(client, std::chrono::seconds(1));
    client.sendKey(kKeyX, true);
    client.sendKey(kKeyX, false);
    chord(client, kKeyV);
    pause(client, std::chrono::seconds(1));
    if (save) {
      chord(client, kKeyS);
      pause(client, std::chrono::seconds(1));
    }
    leave(admitted);
    EXPECT_TRUE(eventually([&] { return !shell.sharingIndicatorShown(); }, answerWithin))
        << "the indicator stays after the client";
  }

  uint64_t clipIds_ = 0;
};

TEST_F(TavloHostClipboardInGnomeShell, TheClientsTextIsPastedIntoAWaylandApplicationInEverySessionAndAfterALock) {
  EXPECT_FALSE(shell.sharingIndicatorShown()) << "the screen-sharing indicator without a client";
  const auto document = shell.directory() / "note.txt";
  std::ofstream(document) << "end\n";
  testkit::ChildProcess editor;
  auto environment = shell.environment();
  environment.push_back("GDK_BACKEND=wayland");
  ASSERT_TRUE(editor.start({"gnome-text-editor", "--standalone", document.string()}, environment,
                           shell.directory() / "gnome-text-editor.log"));
  ASSERT_TRUE(eventually(
      [&] { return shell.eval("global.display.focus_window?.title ?? ''").value_or("").find("note.txt") != std::string::npos; },
      answerWithin))
      << editor.log();

  ASSERT_NO_FATAL_FAILURE(copyAndPaste(" pierwsza", false));
  ASSERT_NO_FATAL_FAILURE(copyAndPaste(" druga", false));
  // A lock while a client streams ends every remote session of mutter's, the clipboard's with it; the
  // next client after the unlock has the clipboard again.
  {
    Admitted admitted;
    ASSERT_NO_FATAL_FAILURE(admit(admitted, 1280, 720));
    EXPECT_TRUE(eventually([&] { return shell.sharingIndicatorShown(); }, answerWithin));
    ASSERT_TRUE(shell.lock());
    EXPECT_TRUE(eventually([&] { return !shell.sharingIndicatorShown(); }, answerWithin));
    ASSERT_TRUE(shell.unlock());
    // The host ends the session of a locked desktop itself.
    admitted.client->close();
  }
  ASSERT_NO_FATAL_FAILURE(copyAndPaste(" po blokadzie", true));

  // Each session's "x" and paste, in order (a late key release may repeat a key).
  const std::string saved = testkit::readTextFile(document);
  EXPECT_TRUE(std::regex_match(saved, std::regex("x+( pierwsza)+x+( druga)+x+( po blokadzie)+end\n?")))
      << saved << "\n" << linesSoFar(*host);
}

}  // namespace
}  // namespace tavlo
