#include "platform/runtime/run_apart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavlo {
namespace {

constexpr char kReturned = 'R';  // the step returned output; its bytes follow
constexpr char kNothing = 'N';   // the step returned none

// Writes all of `data` to `fd`; false when the reader went away.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

[[noreturn]] void child(int fd, pid_t parent, const std::function<std::optional<std::string>()>& step) {
  // The child of a parent that ends while it waits (killed, or its process ending) ends with it: a copy of
  // a threaded process can hang for good on a lock another thread held at the fork, and only the parent's
  // time limit would have killed it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  // A fault of the step ends the child plainly: no handler of the parent's (a crash report, a
  // sanitizer's or a fuzzer's) speaks for the child as if the program had crashed.
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::signal(fault, SIG_DFL);
  std::optional<std::string> output = step();
  const char mark = output ? kReturned : kNothing;
  const bool written = writeAll(fd, &mark, 1) && (!output || writeAll(fd, output->data(), output->size()));
  ::_exit(written ? 0 : 1);
}

std::string endOf(int status) {
  if (WIFSIGNALED(status)) return "the child stopped on signal " + std::to_string(WTERMSIG(status));
  return "the child exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

ApartResult runApart(const std::function<std::optional<std::string>()>& step, size_t maxBytes,
                     std::chrono::milliseconds within) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, std::string("no pipe: ") + std::strerror(errno)};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int failure = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return {std::nullopt, std::string("no child: ") + std::strerror(failure)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], parent, step);
  }
  ::close(fds[1]);

  // Read until the child closes its end, it wrote more than a step may return, or time is up.
  std::string bytes;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + within;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "the child did not finish within " + std::to_string(within.count()) + " ms";
      break;
    }
    pollfd ready{fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    if (bytes.size() > maxBytes + 1) {
      error = "the child returned more than " + std::to_string(maxBytes) + " bytes";
      break;
    }
  }
  ::close(fds[0]);
  if (!error.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!error.empty()) return {std::nullopt, error};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {std::nullopt, endOf(status)};
  if (bytes.empty() || (bytes[0] != kReturned && bytes[0] != kNothing)) return {std::nullopt, "the child returned nothing"};
  if (bytes[0] == kNothing) return {std::nullopt, {}};
  return {bytes.substr(1), {}};
}

}  // namespace tavlo
