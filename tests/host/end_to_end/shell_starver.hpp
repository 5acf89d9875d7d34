#pragma once
// Starves a shell as a CPU quota does: it runs `runs` out of every `runs + stopped` and is stopped
// (SIGSTOP) the rest, so that it draws less often than every `stopped`, from its start until its end.
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "tests/testkit/headless_gnome_shell.hpp"

namespace tavlo::endtoend {

class ShellStarver {
 public:
  ShellStarver(testkit::HeadlessGnomeShell& shell, std::chrono::milliseconds stopped, std::chrono::milliseconds runs)
      : thread_([this, &shell, stopped, runs] {
          while (!done_.load()) {
            shell.signalShell(SIGSTOP);
            std::this_thread::sleep_for(stopped);
            shell.signalShell(SIGCONT);
            std::this_thread::sleep_for(runs);
          }
        }) {}
  ~ShellStarver() { stop(); }
  ShellStarver(const ShellStarver&) = delete;
  ShellStarver& operator=(const ShellStarver&) = delete;

  // Lets the shell run freely again.
  void stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace tavlo::endtoend
