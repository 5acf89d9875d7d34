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

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using endtoend::linesWith;

constexpr auto answerWithin = endtoend::hostAnswerBound;
constexpr uint16_t width = 1280, height = 720;

class GnomeShellRestarts : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_NO_FATAL_FAILURE(startHost({}, {"--no-ui"}));
  }

  // A client admitted and shown pictures.
  void streamPictures(Admitted& admitted) {
    ASSERT_NO_FATAL_FAILURE(admit(admitted, width, height));
    const auto until = std::chrono::steady_clock::now() + answerWithin;
    const auto tally = admitted.client->decodePictures(*admitted.decoder, width, height, [&](int pictures) {
      return pictures == 0 && std::chrono::steady_clock::now() < until;
    });
    ASSERT_GT(tally.pictures, 0) << linesSoFar(*host) << shell.logs();
  }

  // The streaming client hears its goodbye, the host says the compositor went and stays up.
  void expectEndedByTheShellsEnd(Admitted& admitted) {
    EXPECT_TRUE(admitted.client->nextControl<vela::Bye>(answerWithin)) << linesSoFar(*host);
    admitted.client->close();
    EXPECT_TRUE(host->waitForLine("kompozytor pulpitu zniknął")) << host->output();
    int status = 0;
    EXPECT_EQ(::waitpid(host->pid(), &status, WNOHANG), 0) << "the host ended:\n" << host->output();
  }
};

TEST_F(GnomeShellRestarts, AStreamingClientHearsTheShellsEndAndTheNextHelloStreamsFromTheNewShell) {
  Admitted first;
  ASSERT_NO_FATAL_FAILURE(streamPictures(first));

  // A crash: the shell and its Xwayland go at once.
  ASSERT_TRUE(shell.restart(SIGKILL)) << shell.failureText();
  expectEndedByTheShellsEnd(first);
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin)) << describe(layoutOf(*config));

  Admitted second;
  ASSERT_NO_FATAL_FAILURE(streamPictures(second));

  // A shell that hangs, then is killed: the host neither hangs with it nor crashes when it goes.
  ASSERT_TRUE(shell.freezeShell());
  ASSERT_TRUE(shell.restart(SIGKILL)) << shell.failureText();
  expectEndedByTheShellsEnd(second);

  Admitted third;
  ASSERT_NO_FATAL_FAILURE(streamPictures(third));
  leave(third);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
}

TEST_F(GnomeShellRestarts, TheSessionBussEndEndsTheHostInOrderWithAGoodbye) {
  Admitted client;
  ASSERT_NO_FATAL_FAILURE(streamPictures(client));
  shell.endSessionBus();
  EXPECT_TRUE(client.client->nextControl<vela::Bye>(answerWithin)) << linesSoFar(*host);
  EXPECT_TRUE(host->waitForLine("magistrala sesji pulpitu zniknęła")) << host->output();
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
  client.client->close();
}

}  // namespace
}  // namespace tavlo
