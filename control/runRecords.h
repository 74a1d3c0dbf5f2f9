// runRecords: the run records and configurations as every agent offers them
// (runctl, dacqweb, the Python module): the comment for the next go, the
// runs of the node's database, with the runs a dead exec left going closed
// first, and loading a configuration, refused while a run goes.
//
// DESIGN: each call opens the database for its own use and closes it; the
// exec's record thread is the only other writer, and SQLite's locking (WAL,
// busy timeout) keeps the two apart.
#pragma once

#include <string>
#include <vector>

#include "records/runDb.h"

// The text the next successful go puts into its run's row (at most 255
// bytes; "" clears it). 0, or -1 with the reason.
int rc_set_run_comment(const std::string& text, std::string* error);

// When no exec runs on the node, the runs still going in its database
// ended with their exec: they are closed as ended abnormally with the
// counters last published. One line per run closed in *notes.
int rc_close_dead_runs(std::vector<std::string>* notes, std::string* error);
// The newest `last` runs (all when <= 0), oldest first, after closing
// what a dead exec left going. -1 with the reason (no database yet is one).
int rc_runs(long long last, std::vector<RunRow>* rows, std::vector<std::string>* notes, std::string* error);
// One run in full; 1 when the database holds no such run.
int rc_run(long long run, RunRow* row, std::vector<std::string>* notes, std::string* error);

// The node's configuration JSON (records/runConfig.h).
int rc_config_save(std::string* json, std::string* error);
// Writes a configuration back; refused (nothing written) while a run goes.
int rc_config_load(const std::string& json, std::string* error);
