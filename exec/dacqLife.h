// What an exec task publishes about itself beyond PID_EXEC, for the run
// control on the same node: who it is (so that no agent signals a process
// that merely inherited a stale pid), the outcome of each action it took, and
// the state of its output streams. Both acquisition programs write these; the
// run-control library (control/) reads them. Only the layouts live here.
//
// NetVar EXEC_Instance (int elements), written once by the exec before it
// publishes PID_EXEC:
//   0  process id (the same value as PID_EXEC)
//   1  start time of that process, low 32 bits   } clock ticks since boot, as
//   2  start time of that process, high 32 bits  } field 22 of /proc/<pid>/stat
// A process whose pid matches element 0 but whose start time differs is not
// the exec: the exec has ended and its pid has been reused.
//
// NetVar EXEC_Result (int elements 0-15 in bytes 0-127 of the data area,
// then two texts; an int element takes an 8-byte slot):
//   0  ticket: any non-zero value the agent writes before its code
//   1  sequence: the exec adds 1 after every action it has answered, once
//      elements 2-8 and the texts are in place
//   2  the ticket element 0 held when the exec took the action
//   3  table (1: SIGUSR1, 2: SIGUSR2) and 4 code of the action
//   5  outcome: DACQ_OUTCOME_DONE, _REFUSED or _UNDEFINED
//   6  published run state before, 7 after the action
//   8  pause state after the action (0 or 1)
//   bytes 128-319: why the action was refused (empty when done), at most
//                  191 characters and a zero
//   bytes 320-383: what the action changed, in a few words (may be empty)
// Agents that know nothing of it keep working: EXEC_Action still returns to
// 0 after every action, and the outcome is there for whoever wants it.
//
// NetVar DACQ_Streams (int elements): 0 tape server stream, 1 event builder
// stream; 1 connected, 0 not. Written by the exec after every stream action
// and every data pass.
//
// NetVar DACQ_Paused (int element 0): the exec's pause state.
//
// Quit (SIGUSR1 action DACQ_ACTION_QUIT, undefined in the original tables)
// ends the exec as a stop does (stop marker and last block while going),
// closes the raw data file and both streams, answers, writes 0 into PID_EXEC
// and exits with status 0.
//
// DESIGN: the exec writes everything here from its control loop only (the
// identity before PID_EXEC, in signal_setup); agents read it.
#pragma once

#include <string>

inline constexpr const char* DACQ_INSTANCE_NETVAR = "EXEC_Instance";
inline constexpr int DACQ_INSTANCE_PID = 0;
inline constexpr int DACQ_INSTANCE_START_LOW = 1;
inline constexpr int DACQ_INSTANCE_START_HIGH = 2;

inline constexpr const char* DACQ_RESULT_NETVAR = "EXEC_Result";
inline constexpr int DACQ_RESULT_TICKET = 0;
inline constexpr int DACQ_RESULT_SEQUENCE = 1;
inline constexpr int DACQ_RESULT_ANSWERED = 2;
inline constexpr int DACQ_RESULT_TABLE = 3;
inline constexpr int DACQ_RESULT_CODE = 4;
inline constexpr int DACQ_RESULT_OUTCOME = 5;
inline constexpr int DACQ_RESULT_STATE_BEFORE = 6;
inline constexpr int DACQ_RESULT_STATE_AFTER = 7;
inline constexpr int DACQ_RESULT_PAUSED = 8;
inline constexpr int DACQ_RESULT_REASON_AT = 128;  // byte offsets in the data area
inline constexpr int DACQ_RESULT_REASON_BYTES = 192;
inline constexpr int DACQ_RESULT_CHANGED_AT = 320;
inline constexpr int DACQ_RESULT_CHANGED_BYTES = 64;

inline constexpr int DACQ_OUTCOME_DONE = 0;
inline constexpr int DACQ_OUTCOME_REFUSED = 1;
inline constexpr int DACQ_OUTCOME_UNDEFINED = 2;

inline constexpr const char* DACQ_STREAMS_NETVAR = "DACQ_Streams";
inline constexpr const char* DACQ_PAUSED_NETVAR = "DACQ_Paused";

inline constexpr int DACQ_ACTION_QUIT = 20;  // SIGUSR1 table

// Start time of a process in clock ticks since boot (field 22 of its
// /proc/<pid>/stat), or -1 when there is no such process or it has ended
// and waits as a zombie.
long long dacq_process_start(int pid);
// Writes EXEC_Instance for this process; 0, or -1 when it cannot.
int dacq_publish_identity();
// The exec PID_EXEC names, when it is a live process that matches the
// identity it published (and is not this process): its pid, else 0. An
// exec of old that published no identity counts while its pid is alive.
int dacq_running_exec();

// The outcome of the action being performed, set by the action itself:
// a refusal with its reason (printed by the exec as well), or a few words
// on what changed.
__attribute__((format(printf, 1, 2))) void dacq_refuse(const char* format, ...);
void dacq_changed(const char* text);
// Around each action (exec/dacqActions.cpp): take the agent's ticket and
// clear the outcome; then publish it, before EXEC_Action returns to 0.
void dacq_outcome_begin(int table, int code, int published_state);
void dacq_outcome_publish(bool undefined, int published_state, int paused);
// Whether the current action was refused.
bool dacq_refused();
// Stream connection states and the pause state, for status readers.
void dacq_publish_streams(int tape_connected, int builder_connected, int paused);
