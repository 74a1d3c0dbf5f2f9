// runExport: the run records as the tools hand them out, written once for
// runctl, the web page and the Python module.
//
// JSON object of a run (rundb_row_json): run, program, started_utc,
// stopped_utc, end_state, comment, config_sha256, events and lost (null
// while going), stats (the 64 counters, [] while going), and with `full`
// also losses ({cause: count}, the non-zero ones) and config (the
// configuration object, null when none was kept).
//
// CSV (rundb_csv): a header line
//   run,program,started_utc,stopped_utc,end_state,events,lost,comment,config_sha256
// then one line per run, RFC 4180 quoting (a field with a comma, quote or
// line break is quoted, quotes doubled); events and lost empty while going.
#pragma once

#include <string>
#include <vector>

#include "records/runDb.h"

std::string rundb_row_json(const RunRow& row, bool full);
// A JSON array of the rows (without configurations).
std::string rundb_rows_json(const std::vector<RunRow>& rows);
std::string rundb_csv(const std::vector<RunRow>& rows);
