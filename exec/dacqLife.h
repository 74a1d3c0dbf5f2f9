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
// stream; 1 connected, 0 not. Then for stream s (0 tape server, 1 event
// builder) from element DACQ_STREAM_DETAIL + s * DACQ_STREAM_DETAIL_SIZE:
//   +0 the transfer mode the stream sends in (after defaults and the
//      allowed combinations: the option NetVar may say 0 while it sends in 3)
//   +1 the option NetVar that mode came from: DACQ_STREAM_FROM_XFER
//      (Xfer_Option) or DACQ_STREAM_FROM_EBXFER (EBXfer_Option)
//   +2 when the connection was made, wall-clock seconds as an unsigned
//      32-bit value; 0 while not connected
//   +3 data records that left in full since the exec started (low 32 bits)
//   +4 their bytes, low and +5 high 32 bits
//   +6 failures the transfer client reported (connect, send, acknowledge;
//      repeats included)
//   +7 0 (room)
// Written by the exec after every stream action and every data pass; the
// record and byte counts are the transfer client's (0 for the GANIL link).
//
// NetVar DACQ_Paused (int element 0): the exec's pause state.
//
// Quit (SIGUSR1 action DACQ_ACTION_QUIT, undefined in the original tables)
// ends the exec as a stop does (stop marker and last block while going),
// closes the raw data file and both streams, answers, writes 0 into PID_EXEC
// and exits with status 0.
//
// NetVar EXEC_Previous (int elements), written by each exec at its start
// from what the exec before it left behind:
//   0  pid of the exec before when it ended abnormally while a run was
//      going (killed, or ended through a fatal fault), else 0
//   1  1 when it ended through a fatal fault (PID_EXEC 255), 0 when killed
//   2  number of counters that follow (its DACQ_Stats elements)
//   3- its last published DACQ_Stats
// The events such an exec held were never shipped: the counters say how far
// it had come, for the operator and the run records.
//
// The node's control lock: a file lock (flock) on DACQ_NODE_LOCK_FILE in the
// node's directory, taken by every agent of the run-control library from
// writing EXEC_Parameter and EXEC_Action to reading the exec's answer, by
// the node's clean-up for as long as it removes, and by an exec's start-up
// from before it creates its NetVars until it has published PID_EXEC. So two
// agents never interleave their requests (the exec would take one agent's
// code under the other's signal), and a clean-up never removes the objects of
// an exec that is starting. The kernel drops a flock with the last
// descriptor of its holder, so a holder that dies leaves no lock behind. The
// file is never removed (a waiter would lock a file nobody else sees); it
// holds the pid of the last holder, for messages.
//
// DESIGN: the exec writes everything here from its control loop only (the
// identity before PID_EXEC, in signal_setup); agents read it.
#pragma once

#include <array>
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
inline constexpr int DACQ_STREAM_DETAIL = 2;
inline constexpr int DACQ_STREAM_DETAIL_SIZE = 8;
inline constexpr int DACQ_STREAM_MODE = 0;
inline constexpr int DACQ_STREAM_FROM = 1;
inline constexpr int DACQ_STREAM_SINCE = 2;
inline constexpr int DACQ_STREAM_RECORDS = 3;
inline constexpr int DACQ_STREAM_BYTES_LOW = 4;
inline constexpr int DACQ_STREAM_BYTES_HIGH = 5;
inline constexpr int DACQ_STREAM_FAILURES = 6;
inline constexpr int DACQ_STREAM_FROM_XFER = 1;
inline constexpr int DACQ_STREAM_FROM_EBXFER = 2;
inline constexpr const char* DACQ_PAUSED_NETVAR = "DACQ_Paused";

inline constexpr int DACQ_ACTION_QUIT = 20;  // SIGUSR1 table

inline constexpr const char* DACQ_PREVIOUS_NETVAR = "EXEC_Previous";
inline constexpr int DACQ_PREVIOUS_PID = 0;
inline constexpr int DACQ_PREVIOUS_FAULT = 1;
inline constexpr int DACQ_PREVIOUS_COUNT = 2;
inline constexpr int DACQ_PREVIOUS_STATS = 3;
inline constexpr int DACQ_PREVIOUS_MAX_STATS = 64;

inline constexpr const char* DACQ_NODE_LOCK_FILE = "vxdaq-control.lock";

// Start time of a process in clock ticks since boot (field 22 of its
// /proc/<pid>/stat), or -1 when there is no such process or it has ended
// and waits as a zombie.
long long dacq_process_start(int pid);
// Writes EXEC_Instance for this process; 0, or -1 when it cannot.
int dacq_publish_identity();
// The start time elements 1 and 2 of EXEC_Instance give.
long long dacq_published_start(const int identity[3]);
// The exec PID_EXEC names, when it is a live process that matches the
// identity it published (and is not this process): its pid, else 0.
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
// What the exec publishes of one output stream (DACQ_Streams).
struct DacqStreamState {
  int connected = 0;
  int mode = 0;
  int from = DACQ_STREAM_FROM_XFER;
  long long connected_since = 0;
  long long records = 0;
  long long bytes = 0;
  long long failures = 0;
};
// Stream states and the pause state, for status readers.
void dacq_publish_streams(const DacqStreamState (&streams)[2], int paused);

// --- The node's control lock ----------------------------------------------------

// Takes the lock, waiting up to timeout_s in steps that sleep (check, when
// given, is called between them; true ends the wait). The descriptor that
// holds it, or -1 with errno: ETIMEDOUT when another holder kept it (*holder,
// when given, then names the pid the file records, 0 when unknown), EINTR
// when check ended the wait, or the error of opening the file.
int dacq_node_lock(double timeout_s, int* holder = nullptr, bool (*check)() = nullptr);
// Gives the lock back (closes the descriptor; -1 is ignored).
void dacq_node_unlock(int fd);
// The exec's start-up holds the lock in this process from dacq_take_run_control
// on; the launcher gives it to the exec task with fork. Held by an exec that
// has not yet published PID_EXEC, given back once it has (and by every other
// process the launcher forks, at once).
int dacq_startup_lock();
void dacq_startup_unlock();

// --- The exec before this one ---------------------------------------------------

struct DacqPreviousExec {
  int pid = 0;              // as PID_EXEC named it (255: ended through a fault)
  bool fault = false;       // ended through a fatal fault, not killed
  std::string id;           // EXEC_ID it published
  int count = 0;            // counters it published (DACQ_Stats elements)
  std::array<int, DACQ_PREVIOUS_MAX_STATS> stats{};
};

// Whether the exec PID_EXEC names died while a run was going: PID_EXEC names
// no live exec of this node (the process has ended, or its pid now belongs to
// another) or says 255, and DACQ_State still says going. Fills *previous
// with its last published counters (count of them: 32 for the merger, else
// 64) and returns true; false when no exec died so (none ran, one quit, or a
// run was not going). Reads only NetVars the node holds and creates none, so
// any program may ask, before an exec's start-up overwrites them.
bool dacq_previous_died_going(DacqPreviousExec* previous);
// One line for the exec's first messages: "The previous exec (PID N, ID)
// ended abnormally while a run was going; its last published counters:
// DACQ_Stats[0] 123, ..." (counters that are 0 left out).
std::string dacq_previous_text(const DacqPreviousExec& previous);
// Publishes *previous in EXEC_Previous (nullptr: nothing to report); reads it
// back for status readers. 0, or -1 when the NetVar cannot be reached.
int dacq_publish_previous(const DacqPreviousExec* previous);
// false when EXEC_Previous is absent or reports nothing.
bool dacq_read_previous(DacqPreviousExec* previous);
