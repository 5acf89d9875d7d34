#include "platform/runtime/pipe_signal.hpp"

#include <pthread.h>
#include <signal.h>

namespace tavlo {

void blockBrokenPipeSignalOnThisThread() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

}  // namespace tavlo
