#pragma once
// The built tavlo-host program as a child process with a home of its own (settings, state, runtime
// folder), its standard output and error read line by line; and a free block of ports for it.
// Needs TAVLO_HOST_PROGRAM, the path of the built program.
//
// Its traffic stays on this machine: the home's settings switch its router port mapping off (NAT-PMP
// and UPnP would ask the machine's default gateway, beyond loopback), and a host that mapped all the
// same fails the test. The reachability tests, which test the mapping against routers of their own in
// network namespaces, start the program themselves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/controller/controller_settings.hpp"
#include "host/controller/port_block_search.hpp"
#include "tests/testkit/child_process.hpp"

namespace tavlo {

// The device the tests' client says hello as, which every HostProcess lets in (as a user who accepted
// it once would have); a test of an unknown device says hello as another.
inline constexpr const char* admittedTestDevice = "end-to-end-client";

// One tavlo-host process with its standard output (and error) read line by line.
class HostProcess {
 public:
  // `environment` is set in the child on top of the home's folders; `program` is the built one unless
  // the test runs a copy of it from elsewhere.
  HostProcess(const std::filesystem::path& home, std::vector<std::string> args,
              const std::vector<std::pair<std::string, std::string>>& environment = {},
              const std::filesystem::path& program = TAVLO_HOST_PROGRAM) {
    // Every folder of the host's is the home's: a host of its own must not share (and clean) the
    // clipboard or lock of whoever runs the tests, nor another test's host's.
    const std::filesystem::path tmp = home / "tmp";
    std::filesystem::create_directories(tmp);
    keepRouterMappingOff(home);
    admitTestDevice(home);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        ::setenv(name, (home / name).c_str(), 1);
      }
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      // Never the desktop of whoever runs the tests.
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) {
        ::unsetenv(name);
      }
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~HostProcess() {
    drainOutput();
    for (const auto& line : lines_) {
      if (line.find("🌐 NAT-PMP") != std::string::npos || line.find("🌐 UPnP") != std::string::npos) {
        ADD_FAILURE() << "the host asked a router beyond loopback to map its ports: " << line;
        break;
      }
    }
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until a line contains `text` (true) or the output ends or 20 s pass (false). The bound only
  // guards against a hang.
  bool waitForLine(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        lines_.push_back(line);
        if (line.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      pending_.append(buffer, size_t(n));
    }
  }
  // As waitForLine, but a line read before (by an earlier wait) counts too: for a line the host prints
  // at a time of its own, before or after the one a test waited for first.
  bool printedOrWaitFor(const std::string& text) {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return waitForLine(text);
  }
  // Reads the rest of the output and returns the exit status once the process has ended; -1 when
  // its output did not end within 20 s or it did not exit normally.
  int exitStatus() {
    while (!ended_ && waitForLine("\x01")) {
    }
    if (!ended_) return -1;
    if (!exited_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) != pid_) return -1;
      exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *exited_;
  }
  // The exit status once the process has ended (-1 when it did not exit normally), or nothing while it
  // still runs; neither waits nor reads the output. An ended process is reaped and signalled no more:
  // its id may belong to another process by then (another test's X server, say).
  std::optional<int> exitedStatus() {
    if (exited_ || pid_ <= 0) return exited_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exited_;
  }
  void signal(int number) {
    if (!exited_) ::kill(pid_, number);
  }
  // The process's id, also once it has ended.
  pid_t pid() const { return pid_; }
  // Takes in whatever output is there now, without waiting: a host that logs a lot must not stall on
  // a full pipe while a test is busy elsewhere.
  void drainOutput() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (ended_ || ::poll(&p, 1, 0) <= 0) return;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      pending_.append(buffer, size_t(n));
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
  }
  // What the process is doing now, for the message of a test that waited for it in vain: every thread's
  // stack (by gdb) and the end of its log file.
  std::string stacksAndLog(const std::filesystem::path& home) const {
    std::string text = "--- threads of the host:\n";
    text += testkit::runTool({"gdb", "-p", std::to_string(pid_), "-batch", "-ex", "thread apply all bt 25"},
                             testkit::environmentWith({}))
                .output;
    std::ifstream file(home / "XDG_STATE_HOME" / "tavlo" / "tavlo-host.log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(file, line);) {
      tail.push_back(line);
      if (tail.size() > 60) tail.pop_front();
    }
    text += "--- the end of its log file:\n";
    for (const auto& line : tail) text += line + "\n";
    return text;
  }
  std::string output() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + pending_;
  }

  // Lets `device` in through the program's own command, as a user does from a terminal.
  static void allowDevice(const std::filesystem::path& home, const std::string& device,
                          const std::filesystem::path& program = TAVLO_HOST_PROGRAM) {
    const testkit::ToolResult result =
        testkit::runTool({program.string(), "--allow-device", device},
                         testkit::environmentWith({"XDG_DATA_HOME=" + (home / "XDG_DATA_HOME").string(),
                                                   "HOME=" + home.string()}));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }

 private:
  // The tests' client is a device the user admitted, unless the test's home already knows devices.
  static void admitTestDevice(const std::filesystem::path& home) {
    if (std::filesystem::exists(home / "XDG_DATA_HOME" / "tavlo" / "known-devices.json")) return;
    // The built program admits it, also for a host run under another program (strace) or an older build.
    allowDevice(home, admittedTestDevice);
  }

  // Both ways of mapping off, unless the test chose otherwise in the home's settings.
  static void keepRouterMappingOff(const std::filesystem::path& home) {
    Settings settings(home / "XDG_CONFIG_HOME" / "tavlo" / "settings.json");
    for (const char* key : {SettingsKey::useNATPMP, SettingsKey::useUPnP}) {
      if (!settings.contains(key)) settings.set(key, JsonValue(false));
    }
  }

  pid_t pid_ = -1;
  std::optional<int> exited_;  // once reaped
  int fd_ = -1;
  bool ended_ = false;  // the output reached its end: the process is exiting
  std::string pending_;
  std::vector<std::string> lines_;
};

// The first port the kernel hands to outgoing sockets (/proc/sys/net/ipv4/ip_local_port_range).
inline uint32_t firstEphemeralPort() {
  uint32_t first = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first;
  return first;
}

// Tests of several programs run side by side and each probes before its host binds, so two of them must
// not start the search at the same block: each starts at one its process id picks. The blocks lie below
// the kernel's ephemeral ports: one the kernel gives any process's outgoing socket between the probe and
// the host's bind would make the host wait 40 s for its block. Room for the host's own alternatives
// (up to 395 ports above its block) is left below them too.
inline uint16_t freeBlock() {
  PortBlockSearch search(PortBlockSearch::systemProbe());
  constexpr uint32_t first = 16000;
  const uint32_t end = std::clamp<uint32_t>(firstEphemeralPort(), first + 1000, 65535) - 400;
  const uint32_t blocks = (end - first) / 5;
  const uint32_t start = uint32_t(::getpid()) % blocks;
  for (uint32_t i = 0; i < blocks; ++i) {
    const auto base = uint16_t(first + ((start + i) % blocks) * 5);
    if (search.blockIsFree(base)) return base;
  }
  return 0;
}

}  // namespace tavlo
