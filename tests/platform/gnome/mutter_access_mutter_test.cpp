// What a headless mutter allows the host: its screen cast and remote desktop answer, take a keyboard
// and a pointer, and make a session, which the check stops: nothing of it is left to go with the
// check's bus connection.
#include "platform/gnome/mutter_access.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/gnome/mutter_remote_session.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

TEST(MutterAccess, AHeadlessMutterAnswersAndMakesASessionThatTheCheckStops) {
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.start()) << mutter.failureText();
  mutter.applyToThisProcess();
  const MutterAccess access = checkMutterAccess();
  EXPECT_TRUE(access.capture.met) << access.capture.found;
  EXPECT_TRUE(access.input.met) << access.input.found;
  EXPECT_EQ(access.capture.found.rfind("mutter's screen cast ", 0), 0u) << access.capture.found;
  EXPECT_NE(access.capture.found.find(", a session made"), std::string::npos) << access.capture.found;
  EXPECT_EQ(access.input.found.rfind("mutter's remote desktop ", 0), 0u) << access.input.found;
  EXPECT_NE(access.input.found.find("keyboard and pointer, a session made"), std::string::npos) << access.input.found;

  // The host's own session is made after as many checks as one likes: none of them holds one, and none
  // leaves mutter a client that vanished with sessions (the input watch checks every few seconds).
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(checkMutterAccess().input.met);
  std::string error;
  auto bus = BusConnection::openSession(&error);
  ASSERT_TRUE(bus) << error;
  auto session = MutterRemoteSession::create(bus, &error);
  ASSERT_TRUE(session) << error;
  ASSERT_TRUE(session->recordVirtual(CastCursorMode::metadata, &error)) << error;
  EXPECT_TRUE(session->start(std::chrono::seconds(10), &error)) << error << mutter.logs();
  session->stop();
  // By now mutter has long heard that the checks' connections went.
  EXPECT_EQ(endtoend::linesWith(mutter.logs(), "D-Bus client with active sessions vanished"), 0u) << mutter.logs();
}

// Without mutter on the bus both needs are unmet and say which service did not answer.
TEST(MutterAccess, WithoutMutterNeitherNeedIsMetAndEachSaysWhatDidNotAnswer) {
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.start()) << mutter.failureText();
  mutter.applyToThisProcess();
  mutter.endCompositor(SIGTERM);  // the session bus stays
  const MutterAccess access = checkMutterAccess();
  EXPECT_FALSE(access.capture.met);
  EXPECT_FALSE(access.input.met);
  EXPECT_NE(access.capture.found.find("org.gnome.Mutter.ScreenCast"), std::string::npos) << access.capture.found;
  EXPECT_NE(access.input.found.find("org.gnome.Mutter.RemoteDesktop"), std::string::npos) << access.input.found;
}

}  // namespace
}  // namespace tavlo
