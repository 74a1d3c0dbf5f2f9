// runControl: the run-control agent as a library, for every program that
// drives an exec task on this node (runctl, dacqweb, the Python module). It
// finds the node's exec and tells whether it is alive and which program it
// is, sends it an action and waits for the answer, and reads what the exec
// publishes (state, counters with the labels of that program, stream states).
// It prints nothing: every call returns what happened and the caller decides
// what to say.
//
// The node is the one of VXDAQ_SHM_DIR, read at each NetVar access.
//
// The protocol: text into EXEC_Parameter when the action takes one, a ticket
// into EXEC_Result, the code into EXEC_Action, SIGUSR1 or SIGUSR2 to the exec,
// then a bounded wait until the exec has written 0 back into EXEC_Action. An
// exec that publishes outcomes (exec/dacqLife.h) answers the ticket with
// done, refused or undefined and says what changed; with one that does not,
// the outcome is Done but not confirmed.
//
// DESIGN: EXEC_Action is the only handshake between agents and the exec;
// both write it as one word without the NetVar lock. Every request holds the
// node's control lock (exec/dacqLife.h: a flock that dies with its holder)
// from before it writes EXEC_Parameter until it has read the exec's answer,
// so agents in any number of processes and threads never interleave: the
// exec never takes one agent's code under another's signal. A composite
// (raw-open, user-event) holds it across all its steps. The outcome is the
// exec's answer to the agent's own ticket, with the run state the exec
// published with it, never a state read afterwards (another agent may have
// acted since). A code is written only while EXEC_Action reads 0, and the
// code of a signal that could not be sent, or of an exec that ended, is taken
// back, so a failed request never leaves a code nobody will answer. A code
// whose signal went out stays when the deadline passes: the exec has it
// counted and may still answer, and the next request waits for it. Only a
// process that matches the identity the exec published (EXEC_Instance) is
// ever signalled. Agents outside the library (nvctl and kill) take no lock:
// they must not act while a library agent does. Nothing here keeps state
// between calls except NetVar views, so any number of threads may call it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

// --- The exec --------------------------------------------------------------------

enum class RcProgram { Unknown, Readout, Merger };

enum class RcLife {
  Running,       // PID_EXEC names a live process that is the exec
  NeverStarted,  // PID_EXEC 0: none started, or the last one quit
  EndedByFault,  // PID_EXEC 255: the exec ended through a fatal fault
  Gone,          // the process has ended
  Foreign,       // the pid is now another process's (the exec ended, its pid was reused)
  NotAnExec,     // 1 or negative: a pid that would reach init or a process group
  Unverified,    // a live process that no published identity (EXEC_Instance) names as the exec
};

struct RcExec {
  int pid = 0;  // PID_EXEC as read
  RcLife life = RcLife::NeverStarted;
  // The process was checked against the identity the exec published (true
  // whenever life is Running: no other process is taken for the exec).
  bool verified = false;
  RcProgram program = RcProgram::Unknown;  // from EXEC_ID
  std::string id;                          // EXEC_ID as published
};

// Reads PID_EXEC, EXEC_Instance and EXEC_ID. 0, or -1 when the NetVars
// cannot be reached (*exec then says NeverStarted).
int rc_find_exec(RcExec* exec);
bool rc_exec_running(const RcExec& exec);
// "running", "no exec runs", "the exec ended after a fault",
// "not running", "another process now holds that pid", "not a process id",
// "a process EXEC_Instance does not name as the exec".
const char* rc_life_text(RcLife life);
// "readout", "merger", "unknown".
const char* rc_program_name(RcProgram program);
// The program an EXEC_ID text names.
RcProgram rc_program_of(const char* id);

// --- Actions -----------------------------------------------------------------------

enum class RcReply {
  None,
  Ack,   // four bytes in EXEC_Response, AA 55 55 AA when acknowledged
  Text,  // decimal text in EXEC_Parameter
};

// A named action of the two tables. Programs: a mask of RC_READOUT and
// RC_MERGER that holds the action (the other program reports it undefined).
inline constexpr unsigned RC_READOUT = 1;
inline constexpr unsigned RC_MERGER = 2;

struct RcAction {
  const char* name;
  int table;  // 1: SIGUSR1, 2: SIGUSR2
  int code;
  bool takes_text;
  int state_after;   // published state the action leads to, -1: none expected
  const char* hint;  // why the state may not have followed
  RcReply reply = RcReply::None;
  bool command = true;  // false: a step of a composite (user-event), not an action of its own
  unsigned programs = RC_READOUT | RC_MERGER;
};

// Every named action, in the order of the help texts.
std::span<const RcAction> rc_actions();
const RcAction* rc_find_action(const char* name);
const RcAction* rc_find_action(int table, int code);
// "SIGUSR1 action 3 (setup)", or without the name for a code no action names.
std::string rc_action_label(int table, int code);

enum class RcOutcome {
  Done,          // the exec performed it
  Refused,       // the exec declined it; reason says why
  Undefined,     // the exec holds no action of that code
  NoExec,        // no exec runs (exec.life says why); nothing was sent
  Busy,          // an earlier action stayed pending, or another agent held the node's
                 // control lock, the whole wait; nothing was sent
  Timeout,       // sent, no answer before the deadline; the code stays in EXEC_Action
  ExecEnded,     // the exec ended before or while it was pending; the code was taken back
  SignalFailed,  // the signal could not be sent; the code was taken back
  Error,         // a NetVar could not be reached or written; reason names it
};

struct RcResult {
  RcOutcome outcome = RcOutcome::Error;
  // The exec published this outcome itself. false: only EXEC_Action's
  // return to 0 was seen (an exec that publishes no outcomes).
  bool confirmed = false;
  std::string reason;     // refusal reason, or what failed (no program name in front)
  std::string changed;    // what the exec says changed ("paused", "resumed", ...), may be empty
  std::string reply;      // Text: EXEC_Parameter; Ack: "AA 55 55 AA" style bytes
  // DACQ_State before and after the action: as the exec published them in
  // its answer, else as read before sending and after the answer (-1: not read).
  int state_before = -1;
  int state_after = -1;
  int paused = -1;        // pause state after, when the exec published it
  int pending = 0;        // Busy, Timeout: the code EXEC_Action holds
  RcExec exec;            // the exec as found before sending
};

// true for Done (and only for Done).
bool rc_ok(const RcResult& result);
// "done", "refused", "undefined", "no exec", "busy", "timeout", "exec ended",
// "signal failed", "error".
const char* rc_outcome_name(RcOutcome outcome);

// One request: text (nullptr: EXEC_Parameter left alone), code, signal, wait
// up to timeout_s for the answer, and for the earlier action first. The
// reply's place is emptied before sending so that an old reply is never
// taken for a new one.
RcResult rc_request(int table, int code, const char* text, RcReply reply, double timeout_s);
// A named action. An exec that publishes outcomes is taken at its word; with
// one that does not, for an action with a state_after, a state it did not
// move to turns Done into Refused with the action's hint as the reason.
RcResult rc_perform(const RcAction& action, const char* text, double timeout_s);

// Composite requests that runctl, the web and the Python module all offer.
// The raw data file: FILE made absolute against the caller's working
// directory (the exec opens it in its own), at most 63 characters, into
// RawDataStorage, then SIGUSR2 8. A file that is not there afterwards is a
// refusal even from an exec that does not publish outcomes.
RcResult rc_raw_open(const char* file, double timeout_s);
// A user event of 1 to 256 words: SIGUSR2 10, then 11 with parts of at most
// 63 characters, then 12. Refused without sending while no run is going.
RcResult rc_user_event(std::span<const std::uint32_t> words, double timeout_s);
// Ends the exec: as a stop ends a run (stop marker, last block), with the raw
// data file and both streams closed; then waits up to timeout_s for the
// process to be gone. Timeout when it still runs.
RcResult rc_quit(double timeout_s);
// Waits until an exec runs (it serves requests once its loop starts), up to
// timeout_s; the exec as found at the end.
RcExec rc_wait_exec(double timeout_s);

// Called between the steps of every wait above (about each millisecond);
// returning true ends the wait as if its deadline had passed. A caller with
// its own interruptions (the Python module's Ctrl-C) installs one; nullptr
// removes it. Process-wide.
using RcWaitCheck = bool (*)();
void rc_set_wait_check(RcWaitCheck check);

// --- Status ------------------------------------------------------------------------

inline constexpr int RC_COUNTERS = 64;  // DACQ_Stats elements (the merger uses 32)

struct RcCounter {
  int index;          // element of DACQ_Stats
  const char* label;  // what it counts in that program
  bool rare;          // an error count, worth showing only when not 0
};
// Counters the program counts, by index. Unknown program: the readout's.
std::span<const RcCounter> rc_counters(RcProgram program);
// Elements of DACQ_Stats the program publishes (64 or 32).
int rc_counter_count(RcProgram program);

struct RcStream {
  const char* name;    // "tape server", "event builder"
  std::string server;  // TS_Server / EB_Server
  int port = 0;        // TS_Port / EB_Port
  int mode = 0;        // Xfer_Option / EBXfer_Option
  int enabled = 0;     // DACQ_TxEnable / DACQ_EBTxEnable
  int connected = -1;  // 1, 0, or -1 when the exec does not publish it
  // What the exec publishes of the stream it runs; -1 (from: nullptr) when
  // it does not.
  int mode_used = -1;          // the transfer mode it sends in
  const char* mode_from = nullptr;  // the option NetVar that mode came from
  std::int64_t connected_since = -1;  // wall-clock seconds of the connection, 0 while not connected
  std::int64_t records = -1;   // data records sent in full
  std::int64_t bytes = -1;     // their bytes
  std::int64_t failures = -1;  // failures the transfer client reported
};

// An exec that ended abnormally (killed, or through a fatal fault) while a
// run was going: what it held was never shipped.
struct RcLostExec {
  int pid = 0;         // 0: none; 255 when it ended through a fault
  bool fault = false;  // through a fatal fault rather than killed
  int count = 0;       // counters it published
  std::array<int, RC_COUNTERS> stats{};  // its last published DACQ_Stats
};

struct RcStatus {
  RcExec exec;
  int state = 0;   // published DACQ_State (of the last exec when stale)
  int alive = 0;   // DACQ_Alive
  int action = 0;  // EXEC_Action
  int run = 0;     // DACQ_RunNumber: the run going, or the last one since its stop
  int paused = -1; // DACQ_Paused when the running exec publishes it, else -1
  std::array<int, RC_COUNTERS> stats{};  // DACQ_Stats
  // DACQ_Rates, the running exec's own rates; all 0 when stale (an exec
  // that is gone produces nothing), its last ones then in last_rates.
  std::array<int, RC_COUNTERS> rates{};
  std::array<int, RC_COUNTERS> last_rates{};
  // With an exec running: the one before it, when that one died while going
  // (EXEC_Previous). Stale: the last exec itself, when it died while going.
  RcLostExec lost;
  // Named even in a status never read, so that a caller can always print them.
  std::array<RcStream, 2> streams{{{"tape server"}, {"event builder"}}};
  std::int64_t read_ns = 0;              // steady clock at the reading
  // The exec is gone: what is published is what it left behind.
  bool stale() const;
  // A run goes: the exec runs and says so.
  bool going() const;
};

// One reading. 0, or -1 when the NetVars cannot be reached. The published
// values are read through views without the NetVar lock (the exec's
// identity, written once at its start, by name), so polling the status
// never holds up the exec.
int rc_read_status(RcStatus* status);
// Counts per second of each counter between two readings (0 when the
// readings are not in time order or a counter went back, as at go).
std::array<double, RC_COUNTERS> rc_rates(const RcStatus& earlier, const RcStatus& later);
// "start", "stopped", "going", "unknown".
const char* rc_state_name(int state);
// The state of a reading as words: rc_state_name while an exec runs, else
// "<name> as the last exec left it" (a dead exec goes nowhere).
std::string rc_status_state(const RcStatus& status);
