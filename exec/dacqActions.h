// The parts of the exec task that vxreadout and tsmerger run alike: the user
// event, the raw data file, the stream steps, the statistics copy, the poll
// step, the loop pass, the two action tables and the dispatch of SIGINT,
// SIGUSR1 and SIGUSR2. Each program keeps its own DACQ_exec and hands its
// differences in as a profile of hooks (DacqExecProfile). Every action of
// either program runs through one place (the dispatch in dacqActions.cpp),
// which is where what an action did can be recorded.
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

struct DacqExecProfile;

// An entry of an action table: `program` is the profile of the program that
// runs it, `state` DACQ_State when the signal was taken. Null entries are
// undefined codes.
using DacqAction = void (*)(const DacqExecProfile& program, int state);

// An action of a program's own at `code`, taken before the shared table's.
struct DacqOwnAction {
  int code;
  DacqAction action;
};

// What a program's loop and actions do differently. The action tables are
// written once (dacqActions.cpp); the codes both programs serve call these
// hooks for the program's part. Code numbers are those of the tables.
struct DacqExecProfile {
  void (*pass)();          // the data pass of a SIGINT, skipped while paused
  void (*update_stats)();  // after every SIGINT and every action, before its answer

  // SIGUSR1 (run states, producer, spectra, configuration)
  void (*stop)();                              // 1: while going or flushing, before the stop marker
  bool (*can_go)();                            // 2: before anything changes; false once it refused
  void (*go)();                                // 2: after the counters are cleared, before going
  void (*setup)();                             // 3: producer set-up ...
  void (*init_spectra)();                      // 3: ... then its spectra
  void (*format)(const char* text);            // 5
  void (*zero)();                              // 6
  void (*clear_stats)();                       // 7, and at go
  void (*release_spectra)();                   // 8
  void (*reset)();                             // 9
  void (*get_spectrum)(const char* name);      // 10
  void (*release_spectrum)(const char* name);  // 11
  void (*clear_config)();                      // 12
  void (*define_config)(const char* text);     // 13

  // SIGUSR2 (streams, test generator, user event, application hooks)
  void (*close_stream)(int user);   // 1 tape server, 2 event builder
  void (*reopen_stream)(int user);  // 3 tape server, 6 event builder
  void (*print_config)();           // 4
  void (*test_child)();             // 5: body of the forked test generator
  void (*user_event)();             // 12: while going, histogram and ship the user event
  void (*appl1)(const char* text);  // 16
  void (*appl2)(const char* text);  // 17
  void (*appl3)(const char* text);  // 18

  // Codes of the program alone (or served its own way).
  std::span<const DacqOwnAction> own1;  // SIGUSR1
  std::span<const DacqOwnAction> own2;  // SIGUSR2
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

// The published run state (NetVar DACQ_State).
void dacq_publish_state(int state);
// Reads the server and port of stream `user` (0 TS_Server/TS_Port, 1
// EB_Server/EB_Port) again from their NetVars.
void dacq_reread_server(int user);
// The user event as the current event, histogrammed by `histogram` and
// shipped (the common part of a program's user_event hook).
void dacq_user_event_send(void (*histogram)());

// Actions that need nothing of the program (SIGUSR2 0, 7-11, 13, 14).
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
