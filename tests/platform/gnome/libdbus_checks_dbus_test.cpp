// A libdbus argument check that a library inside the host breaks as its bus goes (a watch handled after
// libdbus forgot it) is refused with a warning, not the process's abort.
#include "platform/runtime/libdbus_checks.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tavlo {
namespace {

// How a child ends that, with `before` run first, hands libdbus a watch it no longer has. Each child is a
// fresh process: libdbus reads DBUS_FATAL_WARNINGS once, at its first warning.
int statusOfNullWatchHandled(void (*before)()) {
  const pid_t child = ::fork();
  if (child == 0) {
    before();
    ::close(STDERR_FILENO);  // the warning itself is expected
    (void)dbus_watch_handle(nullptr, DBUS_WATCH_READABLE);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(LibdbusChecks, ABrokenCheckWarnsAndReturnsInsteadOfAbortingTheHost) {
  // libdbus as it stands aborts: the host died so (status 134) when GNOME Shell went.
  const int unset = statusOfNullWatchHandled([] { ::unsetenv("DBUS_FATAL_WARNINGS"); });
  EXPECT_TRUE(WIFSIGNALED(unset) && WTERMSIG(unset) == SIGABRT) << unset;
  const int kept = statusOfNullWatchHandled([] {
    ::unsetenv("DBUS_FATAL_WARNINGS");
    keepLibdbusChecksFromAborting();
  });
  EXPECT_TRUE(WIFEXITED(kept) && WEXITSTATUS(kept) == 0) << kept;
  // The user's own choice stands.
  const int users = statusOfNullWatchHandled([] {
    ::setenv("DBUS_FATAL_WARNINGS", "1", 1);
    keepLibdbusChecksFromAborting();
  });
  EXPECT_TRUE(WIFSIGNALED(users) && WTERMSIG(users) == SIGABRT) << users;
}

}  // namespace
}  // namespace tavlo
