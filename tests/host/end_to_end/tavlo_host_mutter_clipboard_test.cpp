// The built tavlo-host's clipboard on a private headless GNOME compositor, with a client of the
// project's own client halves: mutter's clipboard session, which GNOME's "screen is being shared"
// indicator shows, exists only while a client streams, and the client's text reaches the desktop's
// clipboard (a desktop program reads it) while it does. Without the tray's extension the host says how
// to turn it on.
#include <gtest/gtest.h>

#include <regex>

#include "platform/gnome/mutter_pasteboard.hpp"
#include "protocol/clipboard_messages.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using endtoend::eventually;
using endtoend::linesSoFar;

constexpr auto answerWithin = endtoend::hostAnswerBound;

// Mutter's remote-desktop sessions now, other than `besides`.
std::set<std::string> sessionsOf(const testkit::HeadlessMutter& mutter, const std::set<std::string>& besides = {}) {
  const auto listing = mutter.run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                                   "--object-path", "/org/gnome/Mutter/RemoteDesktop/Session"});
  std::set<std::string> found;
  static const std::regex node(R"(node (\w+))");
  for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), node), end; it != end; ++it) {
    if (!besides.count((*it)[1].str())) found.insert((*it)[1].str());
  }
  return found;
}

TEST(TavloHostOnMutterClipboard, MuttersClipboardSessionLastsAsLongAsTheClientsAndCarriesItsText) {
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
  mutter.applyToThisProcess();
  testkit::TempDir home;
  const uint16_t base = freeBlock();
  ASSERT_NE(base, 0);
  const std::optional<Bytes> key = endtoend::shownKey(home.path());
  ASSERT_TRUE(key) << "tavlo-host --show-key printed no key";
  HostProcess host(home.path(), {"--port", std::to_string(base)}, mutter.sessionProgramEnvironment());
  ASSERT_TRUE(host.waitForLine(endtoend::listeningLine)) << host.output();
  EXPECT_TRUE(sessionsOf(mutter).empty()) << "a session, and GNOME's sharing indicator, without a client";

  // A program of the desktop that reads the clipboard (its own session is no concern of the host's).
  std::string error;
  auto readerBus = BusConnection::openSession(&error);
  auto reader = MutterPasteboard::open(readerBus, &error);
  ASSERT_TRUE(reader) << error;
  reader->holdSession();
  ASSERT_TRUE(eventually([&] { return reader->sessionOpen(); }, answerWithin)) << mutter.logs();
  const std::set<std::string> readers = sessionsOf(mutter);

  hosttest::HostTestClient client;
  ASSERT_TRUE(client.connect(base, *key, &error)) << error << "\n" << host.output();
  const auto [hello, videoConfig] = client.requestAdmission(1280, 720, answerWithin);
  ASSERT_TRUE(hello && hello->accepted) << linesSoFar(host) << mutter.logs();
  ASSERT_TRUE(videoConfig) << linesSoFar(host);
  // The streaming session's and the clipboard's.
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        return sessionsOf(mutter, readers).size() == 2;
      },
      answerWithin))
      << sessionsOf(mutter, readers).size() << "\n" << linesSoFar(host);

  const std::string text = "ze schowka klienta: zażółć";
  vela::ClipAnnounce announce;
  announce.clipId = 7;
  announce.uti = "public.utf8-plain-text";
  announce.size = static_cast<uint32_t>(text.size());
  announce.inline_ = Bytes(text.begin(), text.end());
  client.sendControl(announce);
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        return reader->text() == std::optional<std::string>(text);
      },
      answerWithin))
      << linesSoFar(host);

  client.sendBye();
  client.close();  // a client's goodbye: the bye, then the connection ends
  EXPECT_TRUE(host.waitForLine("gotowy na kolejnego klienta")) << host.output();
  EXPECT_TRUE(eventually([&] { return sessionsOf(mutter, readers).empty(); }, answerWithin))
      << sessionsOf(mutter, readers).size() << " sessions stayed after the client";
  // A GNOME without the AppIndicator extension (none runs here) shows no tray: the start says how to
  // turn it on.
  EXPECT_NE(host.output().find("gnome-extensions enable ubuntu-appindicators@ubuntu.com"), std::string::npos)
      << host.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

}  // namespace
}  // namespace tavlo
