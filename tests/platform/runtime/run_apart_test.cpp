// A step run in a child: what it returns comes back whole, and a child that dies, hangs or returns too
// much gives an error saying so, never the parent's end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/runtime/run_apart.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

TEST(RunApart, GivesBackWhatTheStepReturnedAndSaysHowAChildThatReturnedNothingEnded) {
  const std::string big(100'000, 'k');
  ApartResult returned = runApart([&] { return std::optional<std::string>(big); }, big.size(), 10s);
  ASSERT_TRUE(returned.output) << returned.error;
  EXPECT_EQ(*returned.output, big);

  ApartResult empty = runApart([] { return std::optional<std::string>(""); }, 16, 10s);
  ASSERT_TRUE(empty.output);
  EXPECT_EQ(*empty.output, "");

  ApartResult none = runApart([] { return std::optional<std::string>(); }, 16, 10s);
  EXPECT_FALSE(none.output);
  EXPECT_EQ(none.error, "");

  ApartResult died = runApart([]() -> std::optional<std::string> { std::abort(); }, 16, 10s);
  EXPECT_FALSE(died.output);
  EXPECT_EQ(died.error, "the child stopped on signal 6");

  ApartResult exited = runApart([]() -> std::optional<std::string> { ::_exit(3); }, 16, 10s);
  EXPECT_EQ(exited.error, "the child exited with status 3");

  ApartResult tooMuch = runApart([] { return std::optional<std::string>(std::string(1000, 'x')); }, 999, 10s);
  EXPECT_FALSE(tooMuch.output);
  EXPECT_EQ(tooMuch.error, "the child returned more than 999 bytes");
}

TEST(RunApart, KillsAChildThatDoesNotFinishInTime) {
  ApartResult hung = runApart([]() -> std::optional<std::string> {
    for (;;) ::pause();
  }, 16, 200ms);
  EXPECT_FALSE(hung.output);
  EXPECT_EQ(hung.error, "the child did not finish within 200 ms");
}

// Whether `pid` is gone or only a zombie waiting for whoever adopted it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A parent killed while it waits (a host ended by SIGKILL) leaves no child behind, hung as a copy of a
// threaded process can hang on a lock held at the fork.
TEST(RunApart, AChildEndsWithAParentThatEndsWhileItWaits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    runApart([&]() -> std::optional<std::string> {
      const pid_t self = ::getpid();
      (void)!::write(fds[1], &self, sizeof self);
      for (;;) ::pause();
    }, 16, 600s);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), ssize_t(sizeof child));
  ::close(fds[0]);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = ended(child)); ++i) std::this_thread::sleep_for(10ms);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived its parent by 10 s";
}

}  // namespace
}  // namespace tavlo
