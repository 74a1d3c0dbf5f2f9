// The node's run records; schema and DESIGN in runDb.h.
#include "records/runDb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

// The connection and the message of the last failure; each failing call overwrites error, and
// callers read it with rundb_error.
struct RunDb {
  sqlite3* handle = nullptr;
  std::string error;
};

namespace {

// IF NOT EXISTS lets the script run on a file that already holds these objects. The partial index
// covers only 'going' rows, so rundb_close_going finds them without reading the whole log. Each
// configuration text is stored once per sha256, and the runs view gives '' as config_json when no
// stored text matches.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS run_log (
  run INTEGER PRIMARY KEY,
  program TEXT NOT NULL,
  started_utc TEXT NOT NULL,
  stopped_utc TEXT NOT NULL DEFAULT '',
  end_state TEXT NOT NULL DEFAULT 'going',
  comment TEXT NOT NULL DEFAULT '',
  config_sha256 TEXT NOT NULL DEFAULT '',
  stats_json TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS run_log_going ON run_log(end_state) WHERE end_state = 'going';
CREATE TABLE IF NOT EXISTS configs (
  sha256 TEXT PRIMARY KEY,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS losses (
  run INTEGER NOT NULL REFERENCES run_log(run),
  cause TEXT NOT NULL,
  element INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (run, cause)
);
CREATE VIEW IF NOT EXISTS runs AS
  SELECT r.run, r.program, r.started_utc, r.stopped_utc, r.end_state, r.comment,
         r.config_sha256, COALESCE(c.json, '') AS config_json, r.stats_json
  FROM run_log r LEFT JOIN configs c ON c.sha256 = r.config_sha256;
)sql";

// Steps from each older version to the next; element v takes a file of
// version v to v + 1 (version 0: a new file).
constexpr const char* kUpgrades[RUNDB_SCHEMA_VERSION] = {kSchema};

// Each cause is a stats element, a label, and whether it counts toward RunRow::lost: for the
// readout, the time filter (8) counts toward lost, and oversize buffers (13) do not.
constexpr RunLossCause kReadoutLosses[] = {
    {6, "empty events", false},
    {8, "time filter", true},
    {12, "cut off at a buffer's end", true},
    {13, "oversize buffers", false},
    {20, "not fitting an output block", true},
    {62, "not delivered to the event builder", false},
    {63, "not delivered to the tape server", true},
};
// The merger's counters sit at other elements, so rundb_loss_causes chooses the table by program
// name.
constexpr RunLossCause kMergerLosses[] = {
    {12, "discarded at stop", true},
    {13, "drained after an item out of order", true},
    {20, "not fitting an output block", true},
    {21, "drained before the first Sync Pulse", true},
    {22, "drained after an Unknown item", true},
    {23, "dropped with an overrun queue", true},
    {30, "not delivered to the event builder", false},
    {31, "not delivered to the tape server", true},
};

// Element 2 of the stats array is taken as the event count for every program.
constexpr int kEventsElement = 2;

// Returns -1 always, so a caller can return fail(...) directly; the message names the call, its
// argument and SQLite's text.
int fail(RunDb* db, const char* call, const std::string& argument) {
  db->error =
      std::string(call) + "(" + argument + ") failed: " + (db->handle ? sqlite3_errmsg(db->handle) : "no database");
  return -1;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  // When preparing fails, stmt_ stays null, bind does nothing and step returns SQLITE_ERROR
  // without a new message, so the prepare error is the one reported.
  Statement(RunDb* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db->handle, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "sqlite3_prepare_v2", sql);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int at, long long value) {
    if (stmt_) sqlite3_bind_int64(stmt_, at, value);
    return *this;
  }
  Statement& bind(int at, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as std::string(c.cause) can
    // be bound.
    if (stmt_) sqlite3_bind_text(stmt_, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error (recorded).
  int step() {
    if (!stmt_) return SQLITE_ERROR;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db_, "sqlite3_step", sqlite3_sql(stmt_));
    return rc;
  }
  // For statements that return no rows; a row counts as failure.
  int run() { return step() == SQLITE_DONE ? 0 : -1; }
  // Ready to run again with new bindings.
  void reset() {
    // Both are needed: reset rewinds the statement, and clear_bindings drops the old values before
    // the next row is bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  long long integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    // Taking the length from sqlite3_column_bytes keeps embedded NULs; a NULL column gives an
    // empty string.
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }

 private:
  RunDb* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

int exec_sql(RunDb* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db->handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return 0;
  db->error = std::string("sqlite3_exec(") + sql + ") failed: " + (message ? message : "?");
  sqlite3_free(message);
  return -1;
}

// One transaction per change: BEGIN IMMEDIATE takes the write lock at once,
// so a busy file fails here (after the busy timeout) rather than half way.
class Transaction {
 public:
  // Inside a batch (a transaction already open) it joins that one.
  explicit Transaction(RunDb* db)
      : db_(db),
        joined_(sqlite3_get_autocommit(db->handle) == 0),
        open_(joined_ || exec_sql(db, "BEGIN IMMEDIATE") == 0) {}
  // A transaction this object opened is rolled back unless committed, so every early return in the
  // callers undoes its partial writes; a joined transaction is left to rundb_batch.
  ~Transaction() {
    if (open_ && !joined_) exec_sql(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool open() const { return open_; }
  // open_ is cleared first so the destructor does not roll back again; a failed COMMIT is rolled
  // back here.
  int commit() {
    open_ = false;
    if (joined_) return 0;
    if (exec_sql(db_, "COMMIT") == 0) return 0;
    exec_sql(db_, "ROLLBACK");
    return -1;
  }

 private:
  RunDb* db_;
  bool joined_;
  bool open_;
};

// Creates each ancestor in turn: "/a/b/runs.sqlite" makes "/a", then "/a/b", and "x/runs.sqlite"
// makes "x"; directories that already exist are fine, and "/runs.sqlite" needs none.
int make_parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = path.substr(0, slash);
  for (std::size_t at = 1; at <= dir.size(); at++) {
    if (at == dir.size() || dir[at] == '/') {
      std::string part = dir.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

// user_version is 0 in a new file. Each step runs with its version bump in one transaction, so an
// interrupted upgrade leaves a file at a whole version. A file newer than this program is refused,
// not changed.
int upgrade(RunDb* db) {
  Statement version(db, "PRAGMA user_version");
  if (version.step() != SQLITE_ROW) return -1;
  const long long have = version.integer(0);
  if (have > RUNDB_SCHEMA_VERSION) {
    db->error = "the run database is of schema version " + std::to_string(have) + ", newer than this program's " +
                std::to_string(RUNDB_SCHEMA_VERSION);
    return -1;
  }
  for (long long v = have; v < RUNDB_SCHEMA_VERSION; v++) {
    Transaction t(db);
    if (!t.open() || exec_sql(db, kUpgrades[v]) != 0) return -1;
    const std::string set = "PRAGMA user_version = " + std::to_string(v + 1);
    if (exec_sql(db, set.c_str()) != 0 || t.commit() != 0) return -1;
  }
  return 0;
}

std::string stats_text(std::span<const int> stats) {
  std::string text = "[";
  for (std::size_t i = 0; i < stats.size(); i++) {
    if (i) text += ',';
    // A counter stored as -1 is written as 4294967295.
    text += std::to_string(static_cast<unsigned>(stats[i]));  // counters wrap at 32 bits
  }
  return text + "]";
}

long long counter(const std::vector<long long>& stats, int element) {
  // Elements past the end of a shorter stats array read as 0.
  return element < static_cast<int>(stats.size()) ? stats[static_cast<std::size_t>(element)] : 0;
}

void derive(RunRow* row) {
  // Without stats, events and lost keep RunRow's defaults; lost sums only the causes marked total.
  if (row->stats_json.empty()) return;
  std::vector<long long> stats = rundb_stats(row->stats_json);
  row->events = counter(stats, kEventsElement);
  row->lost = 0;
  for (const RunLossCause& c : rundb_loss_causes(row->program))
    if (c.total) row->lost += counter(stats, c.element);
}

// The end of a run, inside the caller's transaction.
int end_one(RunDb* db, long long run, const std::string& program, const std::string& end_state,
            const std::string& stopped_utc, std::span<const int> stats) {
  Statement update(db, "UPDATE run_log SET stopped_utc = ?1, end_state = ?2, stats_json = ?3 WHERE run = ?4");
  if (update.bind(1, stopped_utc)
          .bind(2, end_state)
          .bind(3, stats.empty() ? std::string() : stats_text(stats))
          .bind(4, run)
          .run() != 0)
    return -1;
  // No row changed means no such run; the caller's Transaction then rolls back on return.
  if (sqlite3_changes(db->handle) != 1) {
    db->error = "no run " + std::to_string(run) + " in the run database";
    return -1;
  }
  Statement loss(db, "INSERT OR REPLACE INTO losses (run, cause, element, count) VALUES (?1, ?2, ?3, ?4)");
  for (const RunLossCause& c : rundb_loss_causes(program)) {
    // Zero counters and elements beyond the array get no loss row; INSERT OR REPLACE lets a second
    // end of the same run overwrite its earlier rows.
    if (c.element >= static_cast<int>(stats.size()) || stats[static_cast<std::size_t>(c.element)] == 0) continue;
    // Counters wrap at 32 bits: the count is the unsigned word.
    const long long count = static_cast<unsigned>(stats[static_cast<std::size_t>(c.element)]);
    // Checked inside the loop, so a statement that failed to prepare only matters once some loss
    // must be stored.
    if (!loss.ok()) return -1;
    if (loss.bind(1, run).bind(2, std::string(c.cause)).bind(3, c.element).bind(4, count).run() != 0) return -1;
    loss.reset();
  }
  return 0;
}

}  // namespace

std::span<const RunLossCause> rundb_loss_causes(const std::string& program) {
  if (program == "readout") return kReadoutLosses;
  if (program == "merger") return kMergerLosses;
  // An unknown program has no causes: no loss rows and lost 0.
  return {};
}

std::string rundb_path() {
  // VXDAQ_RUNDB comes first, and its value "none" gives an empty path; otherwise XDG_STATE_HOME,
  // then HOME, then /tmp.
  if (const char* path = std::getenv("VXDAQ_RUNDB"); path && *path) return std::string(path) == "none" ? "" : path;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::string(state) + "/vxdaq/runs.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/vxdaq/runs.sqlite";
}

int rundb_open(const std::string& path, bool read_only, int busy_ms, RunDb** out, std::string* error) {
  *out = nullptr;
  auto* db = new RunDb;
  // A read-only open creates no directories.
  if (!read_only && make_parent(path) != 0) {
    *error = "mkdir(" + path.substr(0, path.rfind('/')) + ") failed: " + std::strerror(errno);
    delete db;
    return -1;
  }
  // NOMUTEX drops SQLite's per-connection lock, so one handle must not be used by two threads at
  // once.
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db->handle, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db->handle, busy_ms);
    rc = sqlite3_extended_result_codes(db->handle, 1);
  }
  int step = rc == SQLITE_OK ? 0 : fail(db, "sqlite3_open_v2", path);
  // WAL lets the tools read while the exec writes; a reader cannot switch it.
  if (step == 0 && !read_only) step = exec_sql(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  // Only a writer brings the schema up to date; a reader only refuses a file newer than this
  // program.
  if (step == 0 && !read_only) step = upgrade(db);
  if (step == 0 && read_only) {
    Statement version(db, "PRAGMA user_version");
    step = version.step() == SQLITE_ROW ? 0 : -1;
    if (step == 0 && version.integer(0) > RUNDB_SCHEMA_VERSION) {
      db->error = "the run database is of schema version " + std::to_string(version.integer(0)) +
                  ", newer than this program's " + std::to_string(RUNDB_SCHEMA_VERSION);
      step = -1;
    }
  }
  if (step != 0) {
    *error = path + ": " + db->error;
    // Every failure after allocation frees the handle and the struct here, and *out stays null.
    rundb_close(db);
    return -1;
  }
  *out = db;
  return 0;
}

void rundb_close(RunDb* db) {
  if (!db) return;
  sqlite3_close(db->handle);
  delete db;
}

// db must not be null.
const std::string& rundb_error(const RunDb* db) { return db->error; }

// Because this transaction is already open, each Transaction inside body joins it instead of
// committing alone. The error from body is saved across the ROLLBACK, whose own failure would
// overwrite it.
int rundb_batch(RunDb* db, const std::function<int()>& body) {
  if (exec_sql(db, "BEGIN IMMEDIATE") != 0) return -1;
  if (body() != 0) {
    const std::string error = db->error;
    exec_sql(db, "ROLLBACK");
    db->error = error;
    return -1;
  }
  if (exec_sql(db, "COMMIT") == 0) return 0;
  exec_sql(db, "ROLLBACK");
  return -1;
}

int rundb_last_run(RunDb* db, long long* run) {
  // Gives 0 when the log is empty.
  Statement s(db, "SELECT COALESCE(MAX(run), 0) FROM run_log");
  if (s.step() != SQLITE_ROW) return -1;
  *run = s.integer(0);
  return 0;
}

int rundb_begin(RunDb* db, long long run, const std::string& program, const std::string& started_utc,
                const std::string& comment, const std::string& config_json, const std::string& config_sha256) {
  Transaction t(db);
  if (!t.open()) return -1;
  // OR IGNORE keeps the first text stored for a hash. An empty sha256 stores no configuration, and
  // the run gets ''.
  if (!config_sha256.empty()) {
    Statement config(db, "INSERT OR IGNORE INTO configs (sha256, json) VALUES (?1, ?2)");
    if (config.bind(1, config_sha256).bind(2, config_json).run() != 0) return -1;
  }
  Statement insert(db,
                   "INSERT INTO run_log (run, program, started_utc, end_state, comment, config_sha256) "
                   "VALUES (?1, ?2, ?3, 'going', ?4, ?5)");
  // A run number that already exists breaks the primary key, and the rollback also removes the
  // configuration inserted just above.
  if (insert.bind(1, run).bind(2, program).bind(3, started_utc).bind(4, comment).bind(5, config_sha256).run() != 0)
    return -1;
  return t.commit();
}

int rundb_end(RunDb* db, long long run, const std::string& end_state, const std::string& stopped_utc,
              std::span<const int> stats) {
  Transaction t(db);
  if (!t.open()) return -1;
  Statement program(db, "SELECT program FROM run_log WHERE run = ?1");
  // The run's program chooses which loss causes end_one records.
  const int rc = program.bind(1, run).step();
  if (rc == SQLITE_DONE) db->error = "no run " + std::to_string(run) + " in the run database";
  if (rc != SQLITE_ROW) return -1;
  if (end_one(db, run, program.text(0), end_state, stopped_utc, stats) != 0) return -1;
  return t.commit();
}

int rundb_close_going(RunDb* db, const std::string& stopped_utc, std::span<const int> stats,
                      std::vector<long long>* closed) {
  // closed is filled only after the commit, so a caller never sees runs that a rollback put back.
  closed->clear();
  Transaction t(db);
  if (!t.open()) return -1;
  std::vector<std::pair<long long, std::string>> going;
  {
    Statement s(db, "SELECT run, program FROM run_log WHERE end_state = 'going' ORDER BY run");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) going.emplace_back(s.integer(0), s.text(1));
    if (rc != SQLITE_DONE) return -1;
  }
  // The counters published belong to the newest run only; an older run
  // still going (its exec died, and so did the next before it stopped)
  // keeps none.
  for (std::size_t i = 0; i < going.size(); i++) {
    // Runs come in ascending order, so the last one is the newest.
    const bool newest = i + 1 == going.size();
    if (end_one(db, going[i].first, going[i].second, RUNDB_ABNORMAL, stopped_utc,
                newest ? stats : std::span<const int>()) != 0)
      return -1;
  }
  if (t.commit() != 0) return -1;
  for (const auto& g : going) closed->push_back(g.first);
  return 0;
}

int rundb_list(RunDb* db, long long last, std::vector<RunRow>* rows) {
  rows->clear();
  // The newest by the primary key, then turned oldest first: the index
  // makes --last N cost N rows whatever the file holds.
  Statement s(db,
              "SELECT run, program, started_utc, stopped_utc, end_state, comment, config_sha256, stats_json "
              "FROM run_log ORDER BY run DESC LIMIT ?1");
  // In SQLite, LIMIT -1 means no limit, so a last of 0 or less lists every run.
  s.bind(1, last > 0 ? last : -1);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    RunRow row;
    row.run = s.integer(0);
    row.program = s.text(1);
    row.started_utc = s.text(2);
    row.stopped_utc = s.text(3);
    row.end_state = s.text(4);
    row.comment = s.text(5);
    row.config_sha256 = s.text(6);
    row.stats_json = s.text(7);
    derive(&row);
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return -1;
  std::reverse(rows->begin(), rows->end());
  return 0;
}

int rundb_get(RunDb* db, long long run, RunRow* row) {
  Statement s(db,
              "SELECT run, program, started_utc, stopped_utc, end_state, comment, config_sha256, config_json, "
              "stats_json FROM runs WHERE run = ?1");
  int rc = s.bind(1, run).step();
  // 1 means no such run, which is kept apart from -1, an error.
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return -1;
  *row = RunRow{};
  row->run = s.integer(0);
  row->program = s.text(1);
  row->started_utc = s.text(2);
  row->stopped_utc = s.text(3);
  row->end_state = s.text(4);
  row->comment = s.text(5);
  row->config_sha256 = s.text(6);
  row->config_json = s.text(7);
  row->stats_json = s.text(8);
  derive(row);
  Statement losses(db, "SELECT cause, element, count FROM losses WHERE run = ?1 ORDER BY element");
  losses.bind(1, run);
  while ((rc = losses.step()) == SQLITE_ROW)
    row->losses.push_back({losses.text(0), static_cast<int>(losses.integer(1)), losses.integer(2)});
  return rc == SQLITE_DONE ? 0 : -1;
}

std::vector<long long> rundb_stats(const std::string& stats_json) {
  std::vector<long long> stats;
  // Bad text or a non-array gives an empty vector; non-integer entries become 0, so positions
  // still match stats elements.
  nlohmann::json parsed = nlohmann::json::parse(stats_json, nullptr, false);
  if (!parsed.is_array()) return stats;
  for (const auto& v : parsed) stats.push_back(v.is_number_integer() ? v.get<long long>() : 0);
  return stats;
}

std::string rundb_now_utc() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // tv_nsec / 1000000 is 0 to 999, zero-padded to three digits, giving times such as
  // "12:34:56.007Z".
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
  return text;
}
