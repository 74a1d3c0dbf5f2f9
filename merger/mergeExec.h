// The merger's Exec task: the body that the launcher forks (or becomes with
// -f), which sets up the merge inputs and the output streams and then runs
// the control loop for ever; the merger's part of the action tables
// (exec/dacqActions.h) that SIGUSR1 and SIGUSR2 select through EXEC_Action;
// and the merge's set-up, reset, go and stop.
//
// Run-control protocol (another process): write EXEC_Parameter when the
// action takes text, write the code into EXEC_Action, send SIGUSR1 or SIGUSR2
// to the process in PID_EXEC, wait until EXEC_Action reads 0.
//
// DESIGN: everything here runs in the Exec task's single control thread, one
// signal at a time (exec/dacqSignals.h); while going, the loop's poll step
// raises an internal SIGINT so that each pass merges once. The loop runs
// under the tolerant fault trap (exec/dacqTraps.h): an action or merge pass
// that faults is abandoned, so nothing here keeps an object with a
// non-trivial destructor on the stack.
#pragma once

// Run states, the user event and the raw data file name are shared with
// the readout.
#include "exec/dacqActions.h"

// The Exec task's body; never returns (ends only through reportandquit).
[[noreturn]] void DACQ_exec(const char* program, const char* banner);
// Performs what Signal asks: a merge pass, or an action of either table.
void DACQ_handle_signal();
// One pass of the control loop: liveness count, poll step, wait, handle.
void DACQ_loop_pass();
// Poll step: while going with DACQ_PollTicks above 32 and nothing pending,
// a busy delay and then an internal SIGINT.
void DACQ_poll_step();
// Tolerant trap outcome of the loop (code 1 SIGBUS, 2 SIGSEGV): reports the
// first fault of a kind, ends the exec at the second.
void DACQ_loop_fault(int code);

// Set-up, reset, go and stop of the merge. Merge_canGo refuses a go
// (false) while no set-up has succeeded.
void Merge_setup();
void Merge_reset();
bool Merge_canGo();
void Merge_go();
void Merge_stop();

// ClearConfig raises DACQ_PollTicks/DACQ_DelayTicks below 100 to 20000/2000;
// PrintConfig prints "End of configuration".
void ClearConfig();
void PrintConfig();
// Hooks of the shared action tables; they do nothing in the merger.
void DACQ_zero();
void DACQ_test();
void DACQ_format(const char* text);
void DefineConfig(const char* text);
void ApplAction1(const char* text);
void ApplAction2(const char* text);
void ApplAction3(const char* text);
void ZeroEvNum();
