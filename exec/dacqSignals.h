// Signal machinery shared by both acquisition programs' exec tasks.
//
// SIGINT (data ready), SIGUSR1 and SIGUSR2 (action tables) are handled only
// by the control loop; every other thread blocks them first. The handlers
// only count; the loop takes the counted signals one at a time with
// cond_wait_for_signal, data-ready first.
//
// DESIGN: the counters are written by the handlers (signal context, in the
// control loop's thread, after the first wait only inside its sigsuspend) and
// by the loop itself (the poll step's direct sigint_received, and the
// decrements). The loop changes them only with the three signals blocked, and
// each handler runs with the other two blocked (sigsuspend unblocks all three
// at once, so several may arrive together), so no count is lost and none is
// merged.
#pragma once

#include <csignal>

// signal_block, for the threads other than the control loop.
#include "support/controlSignals.h"

// Signals received and not yet taken: all kinds, and per kind.
extern volatile sig_atomic_t signal_occurred;
extern volatile sig_atomic_t sigint_occurred;
extern volatile sig_atomic_t sigusr1_occurred;
extern volatile sig_atomic_t sigusr2_occurred;
// The signal being handled: SIGINT, SIGUSR1, SIGUSR2, or 0 when none was found.
extern int Signal;

// Handlers: add 1 to the kind's counter and to signal_occurred.
void sigint_received(int sig);
void sigusr1_received(int sig);
void sigusr2_received(int sig);

// Prints "Installing signal handlers", writes the process id into PID_EXEC,
// installs the three counting handlers and the SIGBUS and SIGSEGV traps
// (exec/dacqTraps.h), prints "Done". A handler that cannot be installed ends
// the exec through reportandquit.
void signal_setup();
// Waits until a signal is pending (returns at once when one is), takes one by
// priority (SIGINT, SIGUSR1, SIGUSR2) and sets Signal. Leaves the three
// signals blocked: from then on they arrive only inside this wait.
void cond_wait_for_signal();
