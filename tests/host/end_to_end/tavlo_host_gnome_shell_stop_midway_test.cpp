// The user presses the top bar's "Stop" while the host is busy with the client's session: a resize
// of the client's window under way, or the session just admitted, before its capture ran. Whatever
// the session is doing then, the client hears its goodbye at once (not after its own leaving, not
// after the resize gave up), and the host makes nothing again until a client says hello anew.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::hostAnswerBound;
using endtoend::layoutOf;
using endtoend::linesSoFar;

class GnomeShellStopsMidway : public endtoend::GnomeShellHostTest {
 protected:
  // Presses "Stop" once the indicator shows the host's session (it may trail the host's hello by a
  // moment); false when it never showed one.
  bool pressStop() {
    return eventually(
        [&] {
          const auto shown = shell.pressStopSharing();
          return shown && *shown >= 1;
        },
        hostAnswerBound);
  }

  // The client's goodbye, waited for with the client's keepalive going on (a silent client would be
  // reaped, which is no answer to the user's Stop), and no locked state before it.
  void expectGoodbye(hosttest::HostTestClient& client, const std::string& when) {
    std::vector<Bytes> heard;
    std::optional<vela::Bye> bye;
    const auto giveUp = std::chrono::steady_clock::now() + hostAnswerBound;
    while (!bye && std::chrono::steady_clock::now() < giveUp) {
      client.sendKeepalive();
      bye = client.nextControl<vela::Bye>(300ms, &heard);
    }
    ASSERT_TRUE(bye) << when << ": no goodbye after the user's Stop\n" << linesSoFar(*host);
    for (const auto& packet : heard) {
      EXPECT_FALSE(hosttest::HostTestClient::decodeAs<vela::LockStateMessage>(packet)) << when << ": not locked";
    }
  }

  // After the Stop the host is ready for the next client, the user's layout is back, and no monitor is
  // made again meanwhile.
  void expectNothingMadeAgain(const std::string& when) {
    EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << when << "\n" << host->output();
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << when << "\n" << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
    // Long enough for a resize that went on, or a capture start that waited, to show what it made.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(config->state(true).monitors.size(), 1u) << when << ": a monitor was made again after the Stop\n"
                                                       << linesSoFar(*host);
  }
};

TEST_F(GnomeShellStopsMidway, AStopWhileAResizeRunsEndsTheSessionWithItsGoodbye) {
  // Stop a moment after the request, while the monitor changes, and as it has changed.
  for (const auto delay : {50ms, 0ms, 50ms, 300ms}) {
    const std::string when = "Stop " + std::to_string(delay.count()) + " ms after a resize request";
    SCOPED_TRACE(when);
    Admitted admitted;
    ASSERT_NO_FATAL_FAILURE(stream(admitted, clientWidth, clientHeight));
    admitted.client->sendControl(vela::ResizeRequest{1, 1600, 900, 100, 60});
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(pressStop()) << shell.logs();
    ASSERT_NO_FATAL_FAILURE(expectGoodbye(*admitted.client, when));
    admitted.client->close();
    ASSERT_NO_FATAL_FAILURE(expectNothingMadeAgain(when));
  }
}

TEST_F(GnomeShellStopsMidway, AStopRightAfterTheHelloEndsTheSessionBeforeItsCaptureRuns) {
  for (int round = 1; round <= 4; ++round) {
    const std::string when = "Stop right after the host's hello, round " + std::to_string(round);
    SCOPED_TRACE(when);
    hosttest::HostTestClient client;
    std::string why;
    ASSERT_TRUE(connect(client, why)) << why;
    client.sendHello(clientWidth, clientHeight);
    const auto hello = client.nextControl<vela::HostHello>(hostAnswerBound);
    ASSERT_TRUE(hello && hello->accepted) << linesSoFar(*host);
    client.setSession(hello->sessionId, hello->generation);
    ASSERT_TRUE(pressStop()) << shell.logs();
    ASSERT_NO_FATAL_FAILURE(expectGoodbye(client, when));
    client.close();
    ASSERT_NO_FATAL_FAILURE(expectNothingMadeAgain(when));
  }
  // A new hello is a new wish: it streams.
  Admitted again;
  ASSERT_NO_FATAL_FAILURE(stream(again, clientWidth, clientHeight));
  leave(again);
}

}  // namespace
}  // namespace tavlo
