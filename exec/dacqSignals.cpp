// Signal machinery shared by both acquisition programs; see dacqSignals.h.
#include "exec/dacqSignals.h"

#include <csignal>
#include <pthread.h>

void signal_block() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
