// Waiting for the X server's replies within a bound, on a private dummy Xorg that the test stops
// (SIGSTOP) and lets go on (SIGCONT): a stopped server costs one limit, later waits are cut short while
// it stays stopped, and everything answers again once it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/x11/randr_outputs.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the server process still runs or how it ended, and which process the connection `x` reached,
// for a failure's message (the server is left to its owner to reap).
std::string serverFate(pid_t pid, const XcbConnection& x) {
  ucred peer{};
  socklen_t length = sizeof peer;
  const int fd = xcb_get_file_descriptor(x.get());
  const std::string reached = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0
                                  ? "; the connection (xcb error " + std::to_string(xcb_connection_has_error(x.get())) +
                                        ") reached pid " + std::to_string(peer.pid) + ", the server is pid " +
                                        std::to_string(pid)
                                  : std::string();
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
    return "the X server still runs" + reached;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    return "the X server was killed by signal " + std::to_string(info.si_status) + reached;
  }
  return "the X server exited with status " + std::to_string(info.si_status) + reached;
}

TEST(XcbReplyWait, GivesUpOnAStoppedServerOnceAndAnswersAgainWhenItRuns) {
  testkit::XorgServer xorg;
  ASSERT_TRUE(xorg.start()) << xorg.failureText();
  std::string error;
  auto x = XcbConnection::open(xorg.display(), &error);
  ASSERT_NE(x, nullptr) << error;
  ASSERT_FALSE(queryOutputs(*x).empty());
  EXPECT_FALSE(xServerStalled());

  ASSERT_EQ(::kill(xorg.pid(), SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queryOutputs(*x).empty()) << "a stopped server answers nothing";
  const double firstWait = secondsSince(start);
  ASSERT_TRUE(x->healthy()) << "the connection broke while the server was stopped: " << serverFate(xorg.pid(), *x);
  // Several round trips share one deadline: the query gives up after one limit, not one per reply.
  EXPECT_GE(firstWait, 1.9);
  EXPECT_LT(firstWait, 3.5);
  EXPECT_TRUE(xServerStalled());
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(x->hasExtension("RANDR"));
  EXPECT_LT(secondsSince(start), 1.0) << "while stalled, a wait is cut short";
  EXPECT_TRUE(x->healthy()) << "giving up on a reply keeps the connection";

  ASSERT_EQ(::kill(xorg.pid(), SIGCONT), 0);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = x->hasExtension("RANDR");
  EXPECT_TRUE(answered);
  EXPECT_FALSE(xServerStalled());
  EXPECT_FALSE(queryOutputs(*x).empty()) << "the replies given up on do not get in the way of later ones";
}

// The end of the program asks the server Qt is connected to while Qt's event thread waits for events on
// that same connection: the round trip is answered while the server runs, and given up on within the
// limit while it is stopped.
TEST(XcbReplyWait, ARoundTripIsAnsweredWhileAnotherThreadWaitsForEventsOnTheConnection) {
  testkit::XorgServer xorg;
  ASSERT_TRUE(xorg.start()) << xorg.failureText();
  std::string error;
  auto x = XcbConnection::open(xorg.display(), &error);
  ASSERT_NE(x, nullptr) << error;
  // A window of the connection's own: a client message sent to it reaches the waiting thread.
  const xcb_window_t window = xcb_generate_id(x->get());
  xcb_create_window(x->get(), XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(x->get());
  std::thread eventThread([&x] {
    while (auto event = xcbOwn(xcb_wait_for_event(x->get()))) {
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) return;
    }
  });

  EXPECT_TRUE(xServerAnswers(x->get()));
  ASSERT_EQ(::kill(xorg.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(xServerAnswers(x->get()));
  EXPECT_LT(secondsSince(start), 3.5);
  EXPECT_TRUE(x->healthy()) << "the connection broke while the server was stopped: " << serverFate(xorg.pid(), *x);
  EXPECT_TRUE(xServerStalled());
  ASSERT_EQ(::kill(xorg.pid(), SIGCONT), 0);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = xServerAnswers(x->get());
  EXPECT_TRUE(answered);

  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = window;
  xcb_send_event(x->get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
  xcb_flush(x->get());
  eventThread.join();
}

}  // namespace
}  // namespace tavlo
