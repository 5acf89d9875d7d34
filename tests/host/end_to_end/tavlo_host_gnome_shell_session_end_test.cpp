// GNOME Shell takes a client's session away: on a lock and on the idle shield mutter closes every
// remote-desktop and screen-cast session and refuses new ones until the unlock, and the top bar's
// screen-sharing indicator stops them when the user presses "Stop". The built host ends the client's
// session in order and says why (the locked state without an unlock offer, then its goodbye), gives
// the user's layout back, answers a hello while locked with one refusing host hello and the same (no
// unlock from the client: mutter takes no remote input on the lock screen), serves the next hello after the unlock, and takes the
// user's "Stop" as a refusal: no display again until a client says hello anew.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::describe;
using endtoend::eventually;
using endtoend::hostAnswerBound;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using endtoend::linesWith;


class GnomeShellEndsTheSession : public endtoend::GnomeShellHostTest {
 protected:
  // What the client hears before its connection ends: the lock state (if any) and whether a goodbye
  // followed it, and whether a hello answered it.
  struct Ending {
    std::optional<vela::LockStateMessage> lockState;
    bool byeAfterLockState = false;
    bool bye = false;
    std::optional<vela::HostHello> hello;
    int hellos = 0;
  };
  Ending endingOf(hosttest::HostTestClient& client) {
    Ending ending;
    std::vector<Bytes> heard;
    // Every record up to the goodbye, in order (nextControl<Bye> keeps the others it passes).
    ending.bye = client.nextControl<vela::Bye>(hostAnswerBound, &heard).has_value();
    for (const auto& packet : heard) {
      if (auto state = hosttest::HostTestClient::decodeAs<vela::LockStateMessage>(packet)) ending.lockState = state;
      if (auto hello = hosttest::HostTestClient::decodeAs<vela::HostHello>(packet)) {
        ending.hello = hello;
        ++ending.hellos;
      }
    }
    ending.byeAfterLockState = ending.bye && ending.lockState.has_value();
    return ending;
  }

  // The client heard the locked state without an unlock offer (mutter takes no input on the lock
  // screen), then the goodbye.
  void expectToldLocked(const Ending& ending) {
    ASSERT_TRUE(ending.lockState) << linesSoFar(*host);
    EXPECT_TRUE(ending.lockState->locked);
    EXPECT_FALSE(ending.lockState->armed) << "there is no unlock to offer";
    EXPECT_TRUE(ending.byeAfterLockState) << linesSoFar(*host);
  }

  // A streaming client is told the desktop is locked and leaves; the user's layout is back (mutter
  // removed the virtual monitor).
  void expectEndedLocked(Admitted& admitted) {
    ASSERT_NO_FATAL_FAILURE(expectToldLocked(endingOf(*admitted.client)));
    admitted.client->close();
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  }

  // A new client's hello while the desktop is locked or shielded is answered as every hello is, with
  // exactly one host hello (a refusal), and hears the same before its goodbye.
  void expectHelloToldLocked() {
    hosttest::HostTestClient client;
    std::string why;
    ASSERT_TRUE(connect(client, why)) << why;
    client.sendHello(clientWidth, clientHeight);
    const Ending ending = endingOf(client);
    ASSERT_NO_FATAL_FAILURE(expectToldLocked(ending));
    EXPECT_EQ(ending.hellos, 1) << linesSoFar(*host);
    ASSERT_TRUE(ending.hello);
    EXPECT_FALSE(ending.hello->accepted);
  }
};

TEST_F(GnomeShellEndsTheSession, ALockEndsItWithTheLockedStateAHelloWhileLockedHearsTheSameAndTheUnlockServesAgain) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(stream(first, clientWidth, clientHeight));
  ASSERT_TRUE(eventually([&] { return virtualMonitorAlone(); }, hostAnswerBound)) << describe(layoutOf(*config));

  ASSERT_TRUE(shell.lock()) << shell.logs();
  ASSERT_NO_FATAL_FAILURE(expectEndedLocked(first));
  EXPECT_EQ(linesWith(host->output(), "(z menu)"), 0u) << "the lock is no menu:\n" << linesSoFar(*host);

  // A hello while locked is refused and hears the same.
  ASSERT_NO_FATAL_FAILURE(expectHelloToldLocked());

  // After the unlock the next hello streams again.
  ASSERT_TRUE(shell.unlock()) << shell.logs();
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(stream(again, clientWidth, clientHeight));
  EXPECT_TRUE(eventually([&] { return virtualMonitorAlone(); }, hostAnswerBound)) << describe(layoutOf(*config));
  leave(again);
}

TEST_F(GnomeShellEndsTheSession, TheIdleShieldEndsItWithTheLockedStateThoughNoLockWasReported) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(stream(first, clientWidth, clientHeight));

  // The shield without a lock: logind hears nothing, only mutter closes the session.
  ASSERT_TRUE(shell.shield()) << shell.logs();
  ASSERT_NO_FATAL_FAILURE(expectEndedLocked(first));

  // A hello behind the shield is refused and hears the same.
  ASSERT_NO_FATAL_FAILURE(expectHelloToldLocked());

  ASSERT_TRUE(shell.unlock()) << shell.logs();
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(stream(again, clientWidth, clientHeight));
  leave(again);
}

TEST_F(GnomeShellEndsTheSession, TheIndicatorsStopEndsItAsTheUsersRefusalAndNothingIsMadeAgainUntilANewHello) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(stream(first, clientWidth, clientHeight));
  ASSERT_TRUE(eventually([&] { return shell.sharingIndicatorShown(); }, hostAnswerBound))
      << "the top bar shows no sharing indicator while a client streams";

  const auto stopped = pressStop();
  ASSERT_TRUE(stopped) << shell.logs();
  ASSERT_NO_FATAL_FAILURE(expectGoodbyeAfterStop(*first.client, *stopped, "Stop while the client streams"));
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  first.client->close();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  EXPECT_EQ(linesWith(host->output(), "użytkownik zatrzymał udostępnianie ekranu"), 1u) << host->output();
  // Nothing is made again behind the user's back: one virtual monitor so far, the first client's.
  EXPECT_EQ(config->state(true).monitors.size(), 1u) << "a monitor was made again after the user's Stop";
  EXPECT_EQ(linesWith(host->output(), "✅ wirtualny ekran"), 1u) << host->output();

  // A new hello is a new wish: it streams.
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(stream(again, clientWidth, clientHeight));
  leave(again);
  // Over the host's life so far (its input watch asks mutter every 5 s, the session's end asked why) it
  // left mutter no session to drop with a connection that went: no warning in the user's journal.
  EXPECT_EQ(linesWith(shell.logs(), "D-Bus client with active sessions vanished"), 0u) << shell.logs();
}

}  // namespace
}  // namespace tavlo
