// The readout's exec task: the body forked by the launcher (DACQ_exec), which
// sets up the signal machinery, the VME interrupt link, the bridge, the DMA
// buffer and the output streams, then runs the control loop for ever; and the
// readout's part of the action tables (exec/dacqActions.h) that SIGUSR1 and
// SIGUSR2 select through EXEC_Action.
//
// Run-control protocol (another process): write EXEC_Parameter when the
// action takes text, write the code into EXEC_Action, send SIGUSR1 or SIGUSR2
// to the process in PID_EXEC, wait until EXEC_Action reads 0, read the reply
// (EXEC_Parameter or EXEC_Response) if the action gives one.
//
// DESIGN: everything here runs in the exec task's main thread, one signal at
// a time (exec/dacqSignals.h). The loop runs under the tolerant fault trap
// (exec/dacqTraps.h): a bus error or segmentation fault in an action or a
// readout pass abandons it and resumes the loop, so the actions and what they
// call keep no object with a non-trivial destructor on the stack. The
// heartbeat thread shares only the output block (output/outputBlock.h).
#pragma once

#include "exec/dacqActions.h"

// Internal run state beyond the shared ones (exec/dacqActions.h); the
// published NetVar DACQ_State takes 0, 1 and 2 only.
constexpr int DACQ_STATE_FLUSHING = 3;

// The exec task's body; never returns.
[[noreturn]] void DACQ_exec();
// Performs what Signal asks: readout pass, or an action of either table.
void DACQ_handle_signal();
// One pass of the control loop: liveness count, poll step, wait for a
// signal and handle it.
void DACQ_loop_pass();
// Poll step: while going with DACQ_PollTicks above 32 and nothing pending,
// a busy delay and then a data-ready signal raised without a real signal.
void DACQ_poll_step();
// Outcome of a fault that returned to the loop's recovery point (code 1
// SIGBUS, 2 SIGSEGV): forms the fault text, counts it, pauses at the fifth of
// a kind and ends the exec once the two counts together pass 7.
void DACQ_loop_fault(int code);

// Opens the tape server stream (user 0, or the GANIL link in mode 5) and the
// event builder stream (user 1) with the current globals.
void DACQ_open_ts_stream();
void DACQ_open_eb_stream();

// Hooks of the actions; they do nothing in the readout.
void ApplAction1(const char* text);
void ApplAction2(const char* text);
void ApplAction3(const char* text);
void DefineConfig(const char* text);
void ClearConfig();
void PrintConfig();
