#pragma once
// How long a stretch of one thread's work held the thread, less the time the thread waited for a CPU in
// it: what the work itself cost (running, or waiting for something of its own: a lock, a join, another
// process's reply), whatever else the machine runs. The wait for a CPU is the thread's run-queue delay
// as the scheduler keeps it (/proc/thread-self/schedstat); where the kernel keeps none, the whole
// stretch counts. Under a heavy load the kernel can count part of a sleep as such a wait (a thread that
// goes to sleep owing CPU time stays queued a while): the own time errs short then, never long.
#include <cstdint>

namespace tavlo {

class ThreadOwnTime {
 public:
  // Follows the calling thread.
  ThreadOwnTime();
  ~ThreadOwnTime();
  ThreadOwnTime(const ThreadOwnTime&) = delete;
  ThreadOwnTime& operator=(const ThreadOwnTime&) = delete;

  // A reading of the thread's own clock in µs: monotonic time less the thread's run-queue delay so far.
  // The difference of two readings taken on the thread is the own time of the stretch between them.
  uint64_t nowUs() const;

 private:
  int schedstat_ = -1;  // the thread's schedstat file, open for the object's life
};

}  // namespace tavlo
