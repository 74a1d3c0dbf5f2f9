// dacqRecord: the exec's part of the run records (records/runDb.h). Every
// go and every end of a run passes through the exec's action dispatch,
// whoever sent it (runctl, the web page, Python, a plain agent with nvctl
// and kill), so the exec is where each run gets its row.
//
// NetVar DACQ_RunNumber (int elements):
//   0  the number of the run going, from its go; kept after its stop (the
//      counters published then are that run's) until the next go
// NetVar DACQ_RunComment: the operator's text for the next go (bytes of the
//   data area up to a zero, at most 255; string slot 0 holds a short one),
//   taken and emptied by a go that succeeds.
// NetVar DACQ_RunRecord (int elements), the exec's account of its records:
//   0  run records that could not be written (database unwritable, locked,
//      full, or the queue to the record thread full)
//   1  run records written
//
// DESIGN: the control loop never touches the database. At go and at the end
// of a run it takes the time, the run number, the comment and (at the end)
// the 64 counters just published, and hands them to the record thread
// through a single-producer, single-consumer ring, waking it only once the
// agent has its answer; it never waits for the thread (a full ring counts a
// lost record). The record thread runs at a low
// priority with every signal blocked, reads the configuration NetVars, and
// writes one transaction per record. A database that cannot be written is
// said once (standard output and the logger), counted, and the run goes on.
// The launcher, single-threaded before its fork, closes the runs a dead exec
// left going (with the counters it last published) and finds the next run
// number; no database connection crosses the fork.
#pragma once

inline constexpr const char* DACQ_RUN_NUMBER_NETVAR = "DACQ_RunNumber";
inline constexpr const char* DACQ_RUN_COMMENT_NETVAR = "DACQ_RunComment";
inline constexpr int DACQ_RUN_COMMENT_BYTES = 256;  // the text and its zero
inline constexpr const char* DACQ_RUN_RECORD_NETVAR = "DACQ_RunRecord";

// Launcher, before the statistics are cleared: closes what the last exec
// left going and finds the next run number. `program` is "readout" or
// "merger". Never fails the start-up.
void dacq_record_startup(const char* program);
// Exec task, once: the record thread (every signal blocked in it).
void dacq_record_start();
// Control loop, after an action, once the counters are published and before
// the answer: a run that began or ended between the internal states
// `before` and `after` is handed to the record thread.
void dacq_record_action(int before, int after);
// Control loop, after the answer: wakes the record thread for what
// dacq_record_action handed over, so that the thread never competes with
// the action for the processor before the agent has its answer.
void dacq_record_wake();
// Before the exec leaves (quit): waits, at most about two seconds, until
// the record thread has written what it was handed.
void dacq_record_finish();
