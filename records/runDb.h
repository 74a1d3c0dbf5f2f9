// runDb: the node's run records, in one SQLite file. Every run an exec
// takes gets one row: its number, program, start and stop (UTC, ISO 8601),
// how it ended, the operator's comment, the configuration at go (text and
// sha256) and the counters published after the stop, with the losses by
// cause in a table of their own so that a query can sum them. This module
// is the only one that writes SQL against the file: it holds the schema and
// the steps from each older version, and offers typed calls.
//
// The file is VXDAQ_RUNDB, else $XDG_STATE_HOME/vxdaq/runs.sqlite (with
// $HOME/.local/state for an unset XDG_STATE_HOME): a persistent place, apart
// from the node's shared-memory directory, which cleanup empties.
// VXDAQ_RUNDB=none: no records at all.
//
// Schema, version 1 (PRAGMA user_version):
//   run_log   one row per run: run (INTEGER PRIMARY KEY, counts up per node,
//             never reused), program ('readout' | 'merger'), started_utc,
//             stopped_utc ('' while going), end_state ('going' | 'stopped' |
//             'ended abnormally'), comment, config_sha256, stats_json (the
//             64 DACQ_Stats elements as a JSON array of unsigned 32-bit
//             counts; '' while going)
//   configs   sha256 (PRIMARY KEY) and json: each configuration once, as
//             consecutive runs mostly share theirs
//   losses    run, cause, element, count: the non-zero loss counters of a
//             run that has ended (SUM(count) GROUP BY cause adds them up)
//   runs      a view: run_log with config_json joined in; what the tools
//             and a person at the sqlite3 shell read
// WAL journal, a busy timeout, one transaction per change, prepared
// statements with bound parameters.
//
// DESIGN: a RunDb is one connection and belongs to one thread at a time (the
// exec's record thread, a tool's main thread). A connection never crosses a
// fork: the launcher opens, uses and closes its own before it forks the exec.
// Every call returns 0 or -1 with the failing SQLite call and its message in
// rundb_error(); nothing here prints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

inline constexpr int RUNDB_SCHEMA_VERSION = 1;
inline constexpr int RUNDB_STATS = 64;  // DACQ_Stats elements kept per run

inline constexpr const char* RUNDB_GOING = "going";
inline constexpr const char* RUNDB_STOPPED = "stopped";
inline constexpr const char* RUNDB_ABNORMAL = "ended abnormally";

struct RunDb;

// One loss counter of a program: the element of DACQ_Stats and the cause's
// name in the losses table. `total`: it counts into the run's lost total
// (what did not reach the tape server; the event builder stream and the
// oversize-buffer count, in buffers, stay apart).
struct RunLossCause {
  int element;
  const char* cause;
  bool total;
};
// "readout" or "merger"; any other name has none.
std::span<const RunLossCause> rundb_loss_causes(const std::string& program);

struct RunLoss {
  std::string cause;
  int element = 0;
  long long count = 0;
};

struct RunRow {
  long long run = 0;
  std::string program;
  std::string started_utc;
  std::string stopped_utc;
  std::string end_state;
  std::string comment;
  std::string config_sha256;
  std::string config_json;  // empty in listings (rundb_list), full in rundb_get
  std::string stats_json;
  std::vector<RunLoss> losses;
  // Derived from stats_json: element 2 (events handed on, ADC Data items
  // output) and the lost total; -1 while going.
  long long events = -1;
  long long lost = -1;
};

// The path the programs use; "" when VXDAQ_RUNDB is "none" (the node keeps
// no run records: a bench or test node).
std::string rundb_path();
// Opens (and creates, with its directory) the file at path and brings an
// older schema up to date. read_only: no creation and no schema change (a
// tool that only lists). busy_ms: how long a call waits for another writer.
int rundb_open(const std::string& path, bool read_only, int busy_ms, RunDb** db, std::string* error);
void rundb_close(RunDb* db);
const std::string& rundb_error(const RunDb* db);

// Runs body inside one transaction (the calls it makes join it instead of
// committing each), then commits; a body that fails (non-zero) rolls it all
// back. For many rows at once, as an import or a benchmark's file.
int rundb_batch(RunDb* db, const std::function<int()>& body);

// The highest run number the file holds (0 when none).
int rundb_last_run(RunDb* db, long long* run);
// A new run, going. Fails (and writes nothing) when the number exists.
int rundb_begin(RunDb* db, long long run, const std::string& program, const std::string& started_utc,
                const std::string& comment, const std::string& config_json, const std::string& config_sha256);
// Ends a run: its stop time, end state and counters (the losses by cause
// from them). Fails when the run is not in the file.
int rundb_end(RunDb* db, long long run, const std::string& end_state, const std::string& stopped_utc,
              std::span<const int> stats);
// Every run still going ended abnormally: stats are the counters last
// published (empty when unknown). The runs closed so in *closed.
int rundb_close_going(RunDb* db, const std::string& stopped_utc, std::span<const int> stats,
                      std::vector<long long>* closed);
// The newest `last` runs (all when last <= 0), oldest first, without their
// configuration text.
int rundb_list(RunDb* db, long long last, std::vector<RunRow>* rows);
// One run in full; 1 when there is no such run.
int rundb_get(RunDb* db, long long run, RunRow* row);

// The counters of stats_json (empty when it holds none).
std::vector<long long> rundb_stats(const std::string& stats_json);
// Now as "2026-12-13T07:30:00.123Z".
std::string rundb_now_utc();
