// webRuns: the node's run records on the web page (the Runs tab) and in the
// JSON API. Reads only; control rights are not needed.
//   GET /api/runs[?last=N]        {"runs": [...], "notes": [...]}: the newest N
//                                 (default 100) runs, oldest first, in the form
//                                 of records/runExport.h; notes name the runs a
//                                 dead exec left going that were closed first
//   GET /api/runs?format=csv      the same runs as CSV (a download)
//   GET /api/runs?run=N           one run in full (counters, losses, config)
//   GET /api/runs/diff?a=N&b=M    {"a", "b", "differences": [{"name", "a", "b"}]}
//                                 between the configurations the two runs kept
// A node without a run database answers 404 with the reason.
#pragma once

#include <httplib.h>

void web_runs_routes(httplib::Server& server);
