#pragma once

namespace tavlo {

// Blocks SIGPIPE on the calling thread: a write there to a pipe or socket whose reader has gone fails with
// EPIPE instead of ending the whole process. For a thread that writes where the other end may go at any
// time, in a process that does not ignore the signal as a whole.
void blockBrokenPipeSignalOnThisThread();

}  // namespace tavlo
