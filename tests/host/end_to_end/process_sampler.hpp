#pragma once
// The highest thread count and resident set of a process while something runs: sampled from /proc
// every 100 ms on a thread of its own, from construction until stop() or destruction.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/host/end_to_end/end_to_end_kit.hpp"

namespace tavlo::endtoend {

class ProcessSampler {
 public:
  explicit ProcessSampler(pid_t pid) : pid_(pid), peak_(figuresOf(pid)) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sample();
      }
    });
  }
  ~ProcessSampler() { stop(); }
  ProcessSampler(const ProcessSampler&) = delete;
  ProcessSampler& operator=(const ProcessSampler&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The highest figures seen so far, a sample taken now included.
  ProcessFigures peak() {
    sample();
    std::lock_guard guard(mutex_);
    return peak_;
  }

 private:
  void sample() {
    const ProcessFigures now = figuresOf(pid_);
    std::lock_guard guard(mutex_);
    raisePeak(peak_, now);
  }

  const pid_t pid_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // peak_
  ProcessFigures peak_;
  std::thread thread_;
};

}  // namespace tavlo::endtoend
