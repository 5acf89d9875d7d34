// On Wayland the compositor is GNOME Shell itself: when it crashes or restarts, mutter's services leave
// the session bus and come back under a new owner. The built host (headless, as a login unit starts it
// with --no-ui) follows them: a client streaming when the shell goes hears a goodbye and the host says
// why; the host keeps running, and the next hello streams from the new shell without a host restart,
// also after a shell that hung and was killed. When the
// session bus itself goes (the user's session is over), the host says so, says goodbye and ends in order.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <sys/wait.h>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::linesSoFar;

class GnomeShellRestarts : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_NO_FATAL_FAILURE(startHost({}, {"--no-ui"}));
  }

  // The streaming client hears its goodbye, the host says the compositor went and stays up.
  void expectEndedByTheShellsEnd(Admitted& admitted) {
    EXPECT_TRUE(admitted.client->nextControl<vela::Bye>(endtoend::hostAnswerBound)) << linesSoFar(*host);
    admitted.client->close();
    EXPECT_TRUE(host->waitForLine("kompozytor pulpitu zniknął")) << host->output();
    int status = 0;
    EXPECT_EQ(::waitpid(host->pid(), &status, WNOHANG), 0) << "the host ended:\n" << host->output();
  }
};

TEST_F(GnomeShellRestarts, AStreamingClientHearsTheShellsEndAndTheNextHelloStreamsFromTheNewShell) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(stream(first, clientWidth, clientHeight));

  // A crash: the shell and its Xwayland go at once.
  ASSERT_TRUE(shell.restart(SIGKILL)) << shell.failureText();
  expectEndedByTheShellsEnd(first);
  EXPECT_TRUE(endtoend::eventually([&] { return endtoend::layoutOf(*config) == original; }, endtoend::hostAnswerBound))
      << endtoend::describe(endtoend::layoutOf(*config));

  Admitted second;
  ASSERT_NO_FATAL_FAILURE(stream(second, clientWidth, clientHeight));

  // A shell that hangs, then is killed: the host neither hangs with it nor crashes when it goes.
  ASSERT_TRUE(shell.freezeShell());
  ASSERT_TRUE(shell.restart(SIGKILL)) << shell.failureText();
  expectEndedByTheShellsEnd(second);

  Admitted third;
  ASSERT_NO_FATAL_FAILURE(stream(third, clientWidth, clientHeight));
  leave(third);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
  // Input on GNOME goes through mutter: Xwayland going with the shell is no news of XTEST; and the
  // virtual monitor that went with the shell is left out of the layouts that follow, not refused in them.
  EXPECT_EQ(endtoend::linesWith(host->output(), "serwer X zniknął"), 0u) << host->output();
  EXPECT_EQ(endtoend::linesWith(host->output(), "układ ekranów odrzucony"), 0u) << host->output();
}

TEST_F(GnomeShellRestarts, TheSessionBussEndEndsTheHostInOrderWithAGoodbye) {
  Admitted client;
  ASSERT_NO_FATAL_FAILURE(stream(client, clientWidth, clientHeight));
  shell.endSessionBus();
  EXPECT_TRUE(client.client->nextControl<vela::Bye>(endtoend::hostAnswerBound)) << linesSoFar(*host);
  EXPECT_TRUE(host->waitForLine("magistrala sesji pulpitu zniknęła")) << host->output();
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
  client.client->close();
}

}  // namespace
}  // namespace tavlo
