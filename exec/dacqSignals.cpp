// Signal machinery shared by both acquisition programs; see dacqSignals.h.
#include "exec/dacqSignals.h"

#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "exec/dacqLife.h"
#include "exec/dacqTraps.h"
#include "netvar/netVar.h"
#include "support/controlSignals.h"

volatile sig_atomic_t signal_occurred = 0;
volatile sig_atomic_t sigint_occurred = 0;
volatile sig_atomic_t sigusr1_occurred = 0;
volatile sig_atomic_t sigusr2_occurred = 0;
int Signal = 0;

namespace {

// No flags: a system call that a control signal interrupts is not restarted.
// A counting handler runs with the other control signals blocked: their
// handlers update signal_occurred too, and one that cut into this one's
// read-modify-write would lose a count (the loop would then wait for an
// unrelated signal before serving the action).
void install(int sig, void (*handler)(int), const char* name, const sigset_t& mask) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = 0;
  if (sigaction(sig, &action, nullptr) != 0) {
    message_format("Unable to setup signal handler for %s - This must be fixed - exiting.", name);
    reportandquit();
  }
}

// Takes one counted signal; called with the three signals blocked.
void take_signal() {
  signal_occurred = signal_occurred - 1;
  if (sigint_occurred > 0) {
    sigint_occurred = sigint_occurred - 1;
    Signal = SIGINT;
  } else if (sigusr1_occurred > 0) {
    sigusr1_occurred = sigusr1_occurred - 1;
    Signal = SIGUSR1;
  } else if (sigusr2_occurred > 0) {
    sigusr2_occurred = sigusr2_occurred - 1;
    Signal = SIGUSR2;
  } else {
    Signal = 0;
  }
}

}  // namespace

void sigint_received(int) {
  sigint_occurred = sigint_occurred + 1;
  signal_occurred = signal_occurred + 1;
}

void sigusr1_received(int) {
  sigusr1_occurred = sigusr1_occurred + 1;
  signal_occurred = signal_occurred + 1;
}

void sigusr2_received(int) {
  sigusr2_occurred = sigusr2_occurred + 1;
  signal_occurred = signal_occurred + 1;
}

void signal_setup() {
  std::printf("Installing signal handlers\n");
  std::fflush(stdout);
  sigtrap_prepare();
  sigset_t control = control_signals();
  sigset_t none;
  sigemptyset(&none);
  signal_occurred = 0;
  sigusr1_occurred = 0;
  install(SIGUSR1, sigusr1_received, "SIGUSR1", control);
  sigusr2_occurred = 0;
  install(SIGUSR2, sigusr2_received, "SIGUSR2", control);
  sigint_occurred = 0;
  install(SIGINT, sigint_received, "SIGINT", control);
  install(SIGBUS, sigbus_received, "SIGBUS", none);
  install(SIGSEGV, sigsegv_received, "SIGSEGV", none);
  // Published only now: a run control that signals the pid as soon as it
  // appears would otherwise kill the exec with the default action.
  // The identity goes first, so that an agent never finds this pid without
  // the start time that tells this process from a later holder of the pid.
  dacq_publish_identity();
  assignNetInt("PID_EXEC", 0, 1, static_cast<int>(getpid()));
  // Agents may now find this exec, and a clean-up finds it running.
  dacq_startup_unlock();
  std::printf("Done\n");
  std::fflush(stdout);
}

// The signals are blocked before the test even when one is already counted:
// a fault recovery restores the mask of the arming, and the decrement below
// must never race with a handler's increment.
void cond_wait_for_signal() {
  sigset_t blocked = control_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  sigset_t waiting = previous;
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGUSR1);
  sigdelset(&waiting, SIGUSR2);
  // Another handled signal also ends sigsuspend: wait again rather than take
  // a signal that was never counted.
  while (signal_occurred == 0) sigsuspend(&waiting);
  take_signal();
}
