// GNOME Shell takes a client's session away: on a lock and on the idle shield mutter closes every
// remote-desktop and screen-cast session and refuses new ones until the unlock, and the top bar's
// screen-sharing indicator stops them when the user presses "Stop". The built host ends the client's
// session in order and says why (the locked state without an unlock offer, then its goodbye), gives
// the user's layout back, answers a hello while locked the same way (no unlock from the client: mutter
// takes no remote input on the lock screen), serves the next hello after the unlock, and takes the
// user's "Stop" as a refusal: no display again until a client says hello anew.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using endtoend::linesWith;

constexpr auto answerWithin = endtoend::hostAnswerBound;
constexpr uint16_t width = 1280, height = 720;

class GnomeShellEndsTheSession : public endtoend::GnomeShellHostTest {
 protected:
  // Pictures come (the stream runs).
  void expectPictures(Admitted& admitted) {
    const auto until = std::chrono::steady_clock::now() + answerWithin;
    const auto tally = admitted.client->decodePictures(*admitted.decoder, width, height, [&](int pictures) {
      return pictures == 0 && std::chrono::steady_clock::now() < until;
    });
    EXPECT_GT(tally.pictures, 0) << linesSoFar(*host);
  }

  // What the client hears before its connection ends: the lock state (if any) and whether a goodbye
  // followed it, and whether a hello answered it.
  struct Ending {
    std::optional<vela::LockStateMessage> lockState;
    bool byeAfterLockState = false;
    bool bye = false;
    std::optional<vela::HostHello> hello;
  };
  Ending endingOf(hosttest::HostTestClient& client) {
    Ending ending;
    std::vector<Bytes> heard;
    // Every record up to the goodbye, in order (nextControl<Bye> keeps the others it passes).
    ending.bye = client.nextControl<vela::Bye>(answerWithin, &heard).has_value();
    for (const auto& packet : heard) {
      if (auto state = hosttest::HostTestClient::decodeAs<vela::LockStateMessage>(packet)) ending.lockState = state;
      if (auto hello = hosttest::HostTestClient::decodeAs<vela::HostHello>(packet)) ending.hello = hello;
    }
    ending.byeAfterLockState = ending.bye && ending.lockState.has_value();
    return ending;
  }
};

TEST_F(GnomeShellEndsTheSession, ALockEndsItWithTheLockedStateAHelloWhileLockedHearsTheSameAndTheUnlockServesAgain) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(admit(first, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(first));
  ASSERT_TRUE(eventually([&] { return virtualMonitorAlone(); }, answerWithin)) << describe(layoutOf(*config));

  ASSERT_TRUE(shell.lock()) << shell.logs();
  // The session ends in order: the locked state, no unlock offered, then the goodbye.
  const Ending locked = endingOf(*first.client);
  ASSERT_TRUE(locked.lockState) << linesSoFar(*host);
  EXPECT_TRUE(locked.lockState->locked);
  EXPECT_FALSE(locked.lockState->armed) << "mutter takes no input on the lock screen: there is no unlock to offer";
  EXPECT_TRUE(locked.byeAfterLockState) << linesSoFar(*host);
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  first.client->close();
  // The user's layout is back (mutter removed the virtual monitor), the host holds no display.
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);

  // A hello while locked hears the same, and no "busy".
  {
    hosttest::HostTestClient client;
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error;
    client.sendHello(width, height);
    const Ending whileLocked = endingOf(client);
    ASSERT_TRUE(whileLocked.lockState) << linesSoFar(*host);
    EXPECT_TRUE(whileLocked.lockState->locked);
    EXPECT_FALSE(whileLocked.lockState->armed);
    EXPECT_TRUE(whileLocked.byeAfterLockState) << linesSoFar(*host);
    EXPECT_FALSE(whileLocked.hello && whileLocked.hello->rejectReason == vela::HostHello::RejectReason::busy)
        << "refused as busy:\n" << linesSoFar(*host);
  }

  // After the unlock the next hello streams again.
  ASSERT_TRUE(shell.unlock()) << shell.logs();
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(admit(again, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(again));
  EXPECT_TRUE(eventually([&] { return virtualMonitorAlone(); }, answerWithin)) << describe(layoutOf(*config));
  leave(again);
}

TEST_F(GnomeShellEndsTheSession, TheIdleShieldEndsItWithTheLockedStateThoughNoLockWasReported) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(admit(first, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(first));

  // The shield without a lock: logind hears nothing, only mutter closes the session.
  ASSERT_TRUE(shell.shield()) << shell.logs();
  const Ending shielded = endingOf(*first.client);
  ASSERT_TRUE(shielded.lockState) << linesSoFar(*host);
  EXPECT_TRUE(shielded.lockState->locked);
  EXPECT_FALSE(shielded.lockState->armed);
  EXPECT_TRUE(shielded.byeAfterLockState) << linesSoFar(*host);
  first.client->close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);

  // A hello behind the shield hears the same, and no "busy".
  {
    hosttest::HostTestClient client;
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error;
    client.sendHello(width, height);
    const Ending whileShielded = endingOf(client);
    ASSERT_TRUE(whileShielded.lockState) << linesSoFar(*host);
    EXPECT_FALSE(whileShielded.lockState->armed);
    EXPECT_TRUE(whileShielded.byeAfterLockState);
    EXPECT_FALSE(whileShielded.hello) << "answered with a host hello:\n" << linesSoFar(*host);
  }

  ASSERT_TRUE(shell.unlock()) << shell.logs();
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(admit(again, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(again));
  leave(again);
}

TEST_F(GnomeShellEndsTheSession, TheIndicatorsStopEndsItAsTheUsersRefusalAndNothingIsMadeAgainUntilANewHello) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(admit(first, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(first));
  ASSERT_TRUE(eventually([&] { return shell.sharingIndicatorShown(); }, answerWithin))
      << "the top bar shows no sharing indicator while a client streams";

  const auto shown = shell.pressStopSharing();
  ASSERT_TRUE(shown) << shell.logs();
  EXPECT_GE(*shown, 1);
  const Ending stopped = endingOf(*first.client);
  EXPECT_TRUE(stopped.bye) << linesSoFar(*host);
  EXPECT_FALSE(stopped.lockState) << "the screen is not locked";
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  first.client->close();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  EXPECT_EQ(linesWith(host->output(), "użytkownik zatrzymał udostępnianie ekranu"), 1u) << host->output();
  // Nothing is made again behind the user's back: one virtual monitor so far, the first client's.
  EXPECT_EQ(config->state(true).monitors.size(), 1u) << "a monitor was made again after the user's Stop";
  EXPECT_EQ(linesWith(host->output(), "✅ wirtualny ekran"), 1u) << host->output();

  // A new hello is a new wish: it streams.
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(admit(again, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(again));
  leave(again);
}

}  // namespace
}  // namespace tavlo
