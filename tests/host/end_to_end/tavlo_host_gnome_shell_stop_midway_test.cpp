// The user presses the top bar's "Stop" while the host is busy with the client's session: a resize
// of the client's window under way, or the session just admitted, before its capture ran. Whatever
// the session is doing then, the client hears its goodbye within a second (not after its own leaving,
// not after the resize gave up), the top bar's indicator goes with it, and the host makes nothing again
// until a client says hello anew.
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
    const auto stopped = pressStop();
    ASSERT_TRUE(stopped) << shell.logs();
    ASSERT_NO_FATAL_FAILURE(expectGoodbyeAfterStop(*admitted.client, *stopped, when));
    admitted.client->close();
    ASSERT_NO_FATAL_FAILURE(expectNothingMadeAgain(when));
  }
}

TEST_F(GnomeShellStopsMidway, AStopRightAfterTheHelloEndsTheSessionBeforeItsCaptureRuns) {
  for (int round = 1; round <= 8; ++round) {
    const std::string when = "Stop right after the host's hello, round " + std::to_string(round);
    SCOPED_TRACE(when);
    hosttest::HostTestClient client;
    std::string why;
    ASSERT_TRUE(connect(client, why)) << why;
    client.sendHello(clientWidth, clientHeight);
    const auto hello = client.nextControl<vela::HostHello>(hostAnswerBound);
    ASSERT_TRUE(hello && hello->accepted) << linesSoFar(*host);
    client.setSession(hello->sessionId, hello->generation);
    const auto stopped = pressStop();
    ASSERT_TRUE(stopped) << shell.logs();
    ASSERT_NO_FATAL_FAILURE(expectGoodbyeAfterStop(client, *stopped, when));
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
