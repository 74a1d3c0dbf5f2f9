// The parts of the exec task that vxreadout and tsmerger run alike: the user
// event, the raw data file, the stream steps, the statistics copy, the poll
// step, the loop pass and the dispatch of SIGINT, SIGUSR1 and SIGUSR2 to a
// program's pass and action tables. Each program keeps its own DACQ_exec,
// DACQ_handle_signal and action tables and hands its differences in as a
// profile (DacqExecProfile) or as arguments.
//
// DESIGN: everything here runs in the exec task's control thread, one signal
// at a time (exec/dacqSignals.h), under the tolerant fault trap
// (exec/dacqTraps.h): the helpers keep only trivially destructible locals,
// so a fault may abandon any of them.
#pragma once

#include <cstdint>
#include <span>

#include "exec/dacqGlobals.h"

// Internal run states (global DACQ_State) both programs publish.
constexpr int DACQ_STATE_START = 0;
constexpr int DACQ_STATE_STOPPED = 1;
constexpr int DACQ_STATE_GOING = 2;

// The user event assembled by SIGUSR2 actions 10-12.
constexpr int DACQ_USER_EVENT_WORDS = 256;
extern std::uint32_t UserEventBuffer[DACQ_USER_EVENT_WORDS];
extern std::uint32_t* UserEventBufferAddr;
extern int UserEventBufferlen;
// Name of the raw data file (from the NetVar RawDataStorage).
constexpr int DACQ_RAWNAME_SIZE = 80;
extern char RawDataStorage[DACQ_RAWNAME_SIZE];

// Appends the hexadecimal words of text to the user event; words beyond the
// 256th are refused. Returns the number of words refused.
int DACQ_user_event_add(const char* text);

// An entry of an action table; `state` is DACQ_State when the signal was
// taken. Null entries are undefined codes.
using DacqAction = void (*)(int state);

// What a program's loop does differently.
struct DacqExecProfile {
  void (*pass)();          // the data pass of a SIGINT, skipped while paused
  void (*update_stats)();  // after every SIGINT
  std::span<const DacqAction> actions1;  // SIGUSR1
  std::span<const DacqAction> actions2;  // SIGUSR2
};

// printf to standard output, flushed at once so the launcher's log keeps the
// order of events.
__attribute__((format(printf, 1, 2))) void dacq_say(const char* format, ...);
// DACQ_Trace is 1.
bool dacq_tracing();

// EXEC_Parameter as a terminated text: the slot is written by other
// processes and need not hold a terminator within its 64 bytes.
struct DacqParameterText {
  char text[EXEC_PARAMETER_SIZE + 1];
};
DacqParameterText dacq_parameter();

// Reaps one finished child (test generator) without waiting.
void dacq_reap_child();

// Selects stream `user` and gives it the block size, mode and (when not 0) port.
void dacq_stream_start(int user, int port, int mode);
void dacq_stream_close(int user);
// Status of a stream as decimal text in EXEC_Parameter; a stream in mode 4
// that reports no connection is switched off.
void dacq_stream_status(int user, int mode, int* enable);

// Copies the user event over the current event (EventBufferAddr,
// EventBufferLen); the caller histograms and sends it.
void dacq_user_event_place();

// Clears Stats and their NetVars (first `count`), or copies Stats out.
void dacq_clear_stats(int count);
void dacq_update_stats(int count);

// Actions both tables hold at the same codes.
void dacq_action_none(int state);
void dacq_action_pause(int state);
void dacq_action_open_raw(int state);
void dacq_action_close_raw(int state);
void dacq_action_user_clear(int state);
void dacq_action_user_add(int state);
void dacq_action_verbose_on(int state);
void dacq_action_verbose_off(int state);

// Performs what Signal asks with the program's profile.
void dacq_handle_signal(const DacqExecProfile& profile);
// While going with DACQ_PollTicks above 32 and nothing pending: a busy delay
// and then a data-ready signal raised without a real signal.
void dacq_poll_step();
// Liveness count, poll step, wait for a signal and `handle` it.
void dacq_loop_pass(void (*handle)());
