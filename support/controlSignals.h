// The control signals of an acquisition program's exec: SIGINT (data ready),
// SIGUSR1 and SIGUSR2 (action tables). Only the exec's control loop takes
// them (exec/dacqSignals.h); every other thread of the process (heartbeat,
// statistics, the send threads of the transfer client and the GANIL link)
// blocks them first, so a signal is never handled in a thread that does not
// count it.
#pragma once

#include <csignal>

// The set {SIGINT, SIGUSR1, SIGUSR2}.
sigset_t control_signals();
// Adds the control signals to the calling thread's blocked set.
void signal_block();
