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
// NetVar EXEC_Result (int elements 0-15 in bytes 0-127, then string slots 2
// and 3 in bytes 128-255; an int element takes an 8-byte slot):
//   0  ticket: any non-zero value the agent writes before its code
//   1  sequence: the exec adds 1 after every action it has answered, once
//      elements 2-8 and the texts are in place
//   2  the ticket element 0 held when the exec took the action
//   3  table (1: SIGUSR1, 2: SIGUSR2) and 4 code of the action
//   5  outcome: DACQ_OUTCOME_DONE, _REFUSED or _UNDEFINED
//   6  published run state before, 7 after the action
//   8  pause state after the action (0 or 1)
//   string slot 2: why the action was refused (empty when done)
//   string slot 3: what the action changed, in a few words (may be empty)
// Agents that know nothing of it keep working: EXEC_Action still returns to
// 0 after every action, and the outcome is there for whoever wants it.
//
// NetVar DACQ_Streams (int elements): 0 tape server stream, 1 event builder
// stream; 1 connected, 0 not. Written by the exec after every stream action
// and every data pass.
//
// NetVar DACQ_Paused (int element 0): the exec's pause state.
#pragma once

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
inline constexpr int DACQ_RESULT_REASON_SLOT = 2;   // string slot
inline constexpr int DACQ_RESULT_CHANGED_SLOT = 3;  // string slot

inline constexpr int DACQ_OUTCOME_DONE = 0;
inline constexpr int DACQ_OUTCOME_REFUSED = 1;
inline constexpr int DACQ_OUTCOME_UNDEFINED = 2;

inline constexpr const char* DACQ_STREAMS_NETVAR = "DACQ_Streams";
inline constexpr const char* DACQ_PAUSED_NETVAR = "DACQ_Paused";
