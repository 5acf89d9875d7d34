// The own time of a stretch of a thread's work: its own waits count, its waits for a CPU do not.
#include "platform/runtime/thread_own_time.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// Under a heavy load the kernel can count part of a sleep as a wait for a CPU (a thread that goes to sleep
// owing CPU time stays queued a while): once, beside the sanitizer builds and the fuzzers, 6.4 ms of a
// 60 ms sleep counted as the thread's own. That errs towards less own time; a sleep the clock never
// counts in full, in three tries, is a fault of ours.
TEST(ThreadOwnTime, ASleepIsTheThreadsOwnWait) {
  ThreadOwnTime own;
  uint64_t longest = 0;
  for (int attempt = 0; attempt < 3 && longest < 60'000u; ++attempt) {
    const uint64_t before = own.nowUs();
    std::this_thread::sleep_for(60ms);
    longest = std::max(longest, own.nowUs() - before);
  }
  EXPECT_GE(longest, 60'000u);
}

// Sharing one CPU with a thread that never yields, a thread that spins is kept off the CPU about half the
// time: that wait is the machine's, not its own (other work on that CPU only lowers the share further).
TEST(ThreadOwnTime, TheWaitForACpuIsNotTheThreadsOwn) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &original)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  std::atomic<bool> stop{false};
  std::thread hog([&] {  // inherits the single CPU
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  ThreadOwnTime own;
  const uint64_t ownBefore = own.nowUs();
  const auto wallBefore = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - wallBefore < 400ms) {
  }
  const uint64_t ownUs = own.nowUs() - ownBefore;
  const auto wallUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wallBefore);
  stop = true;
  hog.join();
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_LT(double(ownUs), 0.8 * double(wallUs.count())) << ownUs << " µs own of " << wallUs.count() << " µs";
}

}  // namespace
}  // namespace tavlo
