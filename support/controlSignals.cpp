// The control signals; see controlSignals.h.
#include "support/controlSignals.h"

#include <pthread.h>

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

void signal_block() {
  // pthread_sigmask changes only the calling thread's mask; threads it creates afterwards inherit
  // the blocked signals.
  sigset_t set = control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
