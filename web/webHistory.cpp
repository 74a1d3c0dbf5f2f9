// The rates' history in SQLite (see webHistory.h).
#include "web/webHistory.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace {

// --- Module state, under history_mutex ----------------------------------------------
std::mutex history_mutex;
// The one connection to the history file, null whenever no file is open (an empty path, a failed
// open, or after close); every function that uses it checks it under history_mutex first.
sqlite3* history_db = nullptr;
// Prepared once by web_history_open and reused for every point; web_history_release finalizes all
// three.
sqlite3_stmt* history_insert = nullptr;
sqlite3_stmt* history_prune = nullptr;
sqlite3_stmt* history_select = nullptr;
// Reset by each web_history_open; written and failed only grow until the next open.
WebHistoryInfo info;
// The point being gathered (written by the sampler only).
double bucket_end = 0;
// The bucket fields take no lock, so only one thread (the sampler) may call web_history_sample.
int bucket_state = 0;
int bucket_samples = 0;
std::array<double, RC_COUNTERS> bucket_sum{};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS points("
    " time REAL PRIMARY KEY,"
    " state INTEGER NOT NULL,"
    " rates TEXT NOT NULL);"
    "PRAGMA user_version = 1;";

// Fills *why with the call and SQLite's message, or "out of memory" when no handle exists to ask.
// Returns -1 so callers can return its result.
int web_history_fail(const std::string& call, std::string* why) {
  *why = call + " failed: " + (history_db ? sqlite3_errmsg(history_db) : "out of memory");
  return -1;
}

void web_history_store(double time, int state, const std::array<double, RC_COUNTERS>& rates) {
  nlohmann::json list = nlohmann::json::array();
  // Rates are rounded to thousandths before the lock is taken (12.34567 is stored as 12.346), so
  // the mutex covers only the SQLite work.
  for (double r : rates) list.push_back(std::round(r * 1000) / 1000);
  std::string text = list.dump();
  std::lock_guard<std::mutex> hold(history_mutex);
  if (!history_db) return;
  std::string why;
  // The write lock is taken up front, so the insert and the prune commit together or not at all; a
  // busy file waits up to the 2 s busy timeout.
  bool ok = sqlite3_exec(history_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_reset(history_insert);
    sqlite3_bind_double(history_insert, 1, time);
    sqlite3_bind_int(history_insert, 2, state);
    sqlite3_bind_text(history_insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_reset(history_prune);
    // With a point at T, every point older than T - 86400 is deleted, so about a day of points
    // stays in the file.
    sqlite3_bind_double(history_prune, 1, time - WEB_HISTORY_KEEP);
    // The && chain stops at the first failure, so a failed insert never reaches the prune or the
    // COMMIT.
    ok = sqlite3_step(history_insert) == SQLITE_DONE && sqlite3_step(history_prune) == SQLITE_DONE &&
         sqlite3_exec(history_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  if (ok) {
    info.written++;
    return;
  }
  web_history_fail("storing a point in " + info.path, &why);
  // Undoes a half-done transaction; when BEGIN itself failed there is none, and the ROLLBACK's
  // error is ignored.
  sqlite3_exec(history_db, "ROLLBACK", nullptr, nullptr, nullptr);
  info.failed++;
  info.problem = why;
}

// Under history_mutex.
void web_history_release() {
  // SQLite accepts null statements and a null handle here, so this also tears down after an open
  // that failed halfway.
  sqlite3_finalize(history_insert);
  sqlite3_finalize(history_prune);
  sqlite3_finalize(history_select);
  sqlite3_close(history_db);
  history_insert = history_prune = history_select = nullptr;
  history_db = nullptr;
}

}  // namespace

int web_history_open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> hold(history_mutex);
  info = WebHistoryInfo{};
  info.path = path;
  // An empty path leaves history_db null, so history is off and every later store and read returns
  // at once.
  if (path.empty()) return 0;
  // Closes whatever was opened so far and clears the path, so web_history_info reports no file
  // after a failed open.
  auto fail = [&](const std::string& call) {
    web_history_fail(call, why);
    web_history_release();
    info.path.clear();
    return -1;
  };
  if (sqlite3_open_v2(path.c_str(), &history_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    return fail("sqlite3_open_v2(" + path + ")");
  sqlite3_busy_timeout(history_db, 2000);
  if (sqlite3_exec(history_db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(history_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("creating the history in " + path);
  // INSERT OR REPLACE: time is the primary key, so a point stored again at the same end time
  // replaces the earlier row instead of failing.
  if (sqlite3_prepare_v2(history_db, "INSERT OR REPLACE INTO points(time, state, rates) VALUES(?, ?, ?)", -1, &history_insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(history_db, "DELETE FROM points WHERE time < ?", -1, &history_prune, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(history_db, "SELECT time, state, rates FROM points WHERE time >= ? AND time < ? ORDER BY time", -1, &history_select,
                         nullptr) != SQLITE_OK)
    return fail("sqlite3_prepare_v2(" + path + ")");
  return 0;
}

void web_history_close() {
  std::lock_guard<std::mutex> hold(history_mutex);
  web_history_release();
}

void web_history_sample(const WebSample& s) {
  if (!s.read) return;
  // Points end on multiples of the step, so every dacqweb of a lab (and one
  // restarted) stores them at the same times.
  double end = (std::floor(s.time / WEB_HISTORY_STEP) + 1) * WEB_HISTORY_STEP;
  // The first sample of a new step closes the previous one; its mean is sum / samples. A step in
  // which no sample was read gets no point.
  if (bucket_samples > 0 && end != bucket_end) {
    std::array<double, RC_COUNTERS> mean{};
    for (int i = 0; i < RC_COUNTERS; i++) mean[i] = bucket_sum[i] / bucket_samples;
    web_history_store(bucket_end, bucket_state, mean);
    bucket_samples = 0;
    bucket_sum = {};
  }
  bucket_end = end;
  // Overwritten by each sample, so the stored state is that of the bucket's last sample.
  bucket_state = s.status.state;
  bucket_samples++;
  for (int i = 0; i < RC_COUNTERS; i++) bucket_sum[i] += s.rates[i];
}

std::vector<WebHistoryPoint> web_history_read(double from, double to) {
  std::vector<WebHistoryPoint> out;
  std::lock_guard<std::mutex> hold(history_mutex);
  if (!history_db) return out;
  // The select is shared by every reader, so it is reset and rebound only while the mutex is held.
  sqlite3_reset(history_select);
  sqlite3_bind_double(history_select, 1, from);
  sqlite3_bind_double(history_select, 2, to);
  while (sqlite3_step(history_select) == SQLITE_ROW) {
    WebHistoryPoint p;
    p.time = sqlite3_column_double(history_select, 0);
    p.state = sqlite3_column_int(history_select, 1);
    const unsigned char* text = sqlite3_column_text(history_select, 2);
    // Parsing does not throw: malformed text gives a value that is not an array, and that point
    // keeps all rates at 0. Extra entries are ignored and missing ones stay 0.
    nlohmann::json rates = nlohmann::json::parse(text ? reinterpret_cast<const char*>(text) : "", nullptr, false);
    if (rates.is_array()) {
      for (std::size_t i = 0; i < rates.size() && i < p.rates.size(); i++)
        p.rates[i] = rates[i].is_number() ? rates[i].get<double>() : 0;
    }
    out.push_back(p);
  }
  // Resets the select after the last row so it holds no read on the file until the next call.
  sqlite3_reset(history_select);
  return out;
}

WebHistoryInfo web_history_info() {
  std::lock_guard<std::mutex> hold(history_mutex);
  return info;
}
