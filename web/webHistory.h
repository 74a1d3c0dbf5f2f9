// webHistory: the rates the Run tab charts, kept for a day in a file that
// survives a restart of dacqweb. The last minutes stay at the sampling
// period in the sampler's ring (webRun); behind them this module keeps one
// point per 10 s (the mean of each counter's rate over those 10 s and the
// state at their end) for 24 hours in SQLite: 8640 points of about 1 KB,
// bounded whatever the run does.
//
// Schema (user_version 1):
//   points(time REAL PRIMARY KEY,  -- Unix seconds at the end of the 10 s
//          state INTEGER NOT NULL, -- DACQ_State then
//          rates TEXT NOT NULL)    -- JSON array of RC_COUNTERS mean rates per second
//
// DESIGN: this module owns the file. The sampler thread adds (one
// transaction per point, every 10 s, with the deletion of points older than
// a day); server threads read. One connection under the module's mutex
// (SQLite in WAL mode, busy timeout 2 s). A write that fails is counted and
// its reason kept for /api/info; sampling goes on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "web/webRun.h"

inline constexpr double WEB_HISTORY_STEP = 10;      // seconds per stored point
inline constexpr double WEB_HISTORY_KEEP = 86400;   // seconds of points kept

struct WebHistoryPoint {
  double time = 0;
  int state = 0;
  std::array<double, RC_COUNTERS> rates{};
};

// Opens (creates) the file; "" keeps no history beyond the ring. 0, or -1
// with *why naming the call and the file.
int web_history_open(const std::string& path, std::string* why);
void web_history_close();
// The sampler's hook: folds the sample into the current 10 s point and
// stores the point when its 10 s are over.
void web_history_sample(const WebSample& sample);
// Stored points with from <= time < to, oldest first.
std::vector<WebHistoryPoint> web_history_read(double from, double to);
// The file ("" none), points written, writes that failed and the last
// failure's reason.
struct WebHistoryInfo {
  std::string path;
  std::uint64_t written = 0;
  std::uint64_t failed = 0;
  std::string problem;
};
WebHistoryInfo web_history_info();
