// The run database on its own: rows through a run's life, runs left going,
// listing, schema versions, and a file that cannot be written.
#include "records/runDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <cstdio>

#include <array>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

std::string db_path(const char* name) { return testkit_dir() + "/" + name; }

// Opens the file writable unless read_only, with a 100 ms busy timeout. A failed open is recorded
// as a test failure. The destructor closes the connection.
struct Db {
  RunDb* db = nullptr;
  explicit Db(const std::string& path, bool read_only = false) {
    std::string error;
    EXPECT_EQ(rundb_open(path, read_only, 100, &db, &error), 0) << error;
  }
  ~Db() { rundb_close(db); }
};

// Only element 2 is set, and element 2 gives a row's events, so row.events equals the argument.
std::array<int, RUNDB_STATS> counters(int events) {
  std::array<int, RUNDB_STATS> s{};
  s[2] = events;
  return s;
}

// A going run has an empty stop time and empty stats_json. The configuration text comes back byte
// for byte, trailing newline included.
TEST(RunDb, RunBeginsGoingAndEndsWithItsCountersAndLossesByCause) {
  Db d(db_path("runs.sqlite"));
  ASSERT_EQ(rundb_begin(d.db, 7, "readout", "2026-01-01T00:00:00.000Z", "beam on", "{\"configuration\": []}\n", "ab"),
            0);
  RunRow row;
  ASSERT_EQ(rundb_get(d.db, 7, &row), 0);
  EXPECT_EQ(row.end_state, "going");
  EXPECT_EQ(row.stopped_utc, "");
  EXPECT_EQ(row.stats_json, "");
  EXPECT_EQ(row.comment, "beam on");
  EXPECT_EQ(row.config_json, "{\"configuration\": []}\n");

  auto s = counters(1000);
  s[8] = 3;    // time filter
  s[63] = 5;   // not delivered to the tape server
  s[62] = 9;   // event builder: apart from the total
  // The database keeps counters as unsigned 32-bit, so -1 must read back as 4294967295.
  s[12] = -1;  // a counter past 2^31 reads negative as an int
  ASSERT_EQ(rundb_end(d.db, 7, RUNDB_STOPPED, "2026-01-01T00:01:00.000Z", s), 0);
  ASSERT_EQ(rundb_get(d.db, 7, &row), 0);
  EXPECT_EQ(row.end_state, "stopped");
  EXPECT_EQ(row.stopped_utc, "2026-01-01T00:01:00.000Z");
  std::vector<long long> stats = rundb_stats(row.stats_json);
  ASSERT_EQ(stats.size(), 64u);
  for (int i = 0; i < RUNDB_STATS; i++)
    EXPECT_EQ(stats[static_cast<std::size_t>(i)], static_cast<unsigned>(s[static_cast<std::size_t>(i)])) << i;
  EXPECT_EQ(row.events, 1000);
  // Elements 8, 12, 62 and 63 are non-zero, giving four losses. Element 62 is listed even though
  // it stays out of the lost total.
  ASSERT_EQ(row.losses.size(), 4u);
  EXPECT_EQ(row.losses[0].cause, "time filter");
  EXPECT_EQ(row.losses[1].count, 4294967295LL);  // element 12, unsigned
  EXPECT_EQ(row.losses[3].cause, "not delivered to the tape server");
  EXPECT_EQ(row.losses[3].count, 5);
}

// The second begin with number 1 must fail. Ending the unknown run 2 must fail and name it in the
// error. The last run stays 1, since the failed begin wrote nothing.
TEST(RunDb, NumbersAreNeverTakenTwiceAndAnUnknownRunIsNotEnded) {
  Db d(db_path("runs.sqlite"));
  ASSERT_EQ(rundb_begin(d.db, 1, "merger", "t", "", "", ""), 0);
  EXPECT_NE(rundb_begin(d.db, 1, "merger", "t", "", "", ""), 0);
  EXPECT_NE(rundb_end(d.db, 2, RUNDB_STOPPED, "t", counters(0)), 0);
  EXPECT_NE(rundb_error(d.db).find("no run 2"), std::string::npos) << rundb_error(d.db);
  long long last = 0;
  ASSERT_EQ(rundb_last_run(d.db, &last), 0);
  EXPECT_EQ(last, 1);
}

// Runs 2 and 3 are left going. close_going ends both abnormally, but only the newest, run 3, gets
// the counters (events 42); run 2 keeps empty stats_json. Run 1 had already stopped and is
// untouched.
TEST(RunDb, RunsLeftGoingCloseAbnormallyTheNewestWithTheLastCounters) {
  Db d(db_path("runs.sqlite"));
  ASSERT_EQ(rundb_begin(d.db, 1, "readout", "t1", "", "", ""), 0);
  ASSERT_EQ(rundb_end(d.db, 1, RUNDB_STOPPED, "t2", counters(10)), 0);
  ASSERT_EQ(rundb_begin(d.db, 2, "readout", "t3", "", "", ""), 0);
  ASSERT_EQ(rundb_begin(d.db, 3, "readout", "t4", "", "", ""), 0);
  std::vector<long long> closed;
  ASSERT_EQ(rundb_close_going(d.db, "t5", counters(42), &closed), 0);
  EXPECT_EQ(closed, (std::vector<long long>{2, 3}));
  RunRow row;
  ASSERT_EQ(rundb_get(d.db, 3, &row), 0);
  EXPECT_EQ(row.end_state, RUNDB_ABNORMAL);
  EXPECT_EQ(row.events, 42);
  ASSERT_EQ(rundb_get(d.db, 2, &row), 0);
  EXPECT_EQ(row.end_state, RUNDB_ABNORMAL);
  EXPECT_EQ(row.stats_json, "");
  ASSERT_EQ(rundb_get(d.db, 1, &row), 0);
  EXPECT_EQ(row.end_state, RUNDB_STOPPED);
  // closed still holds {2, 3} from the first call, so coming back empty shows it is cleared when
  // nothing is going.
  ASSERT_EQ(rundb_close_going(d.db, "t6", counters(0), &closed), 0);
  EXPECT_TRUE(closed.empty());
}

// Five runs share the hash "same". Listing the last 2 gives runs 4 then 5, oldest first; listing
// with 0 gives all five.
TEST(RunDb, ListGivesTheNewestOldestFirstAndSharesEachConfigurationOnce) {
  Db d(db_path("runs.sqlite"));
  for (long long r = 1; r <= 5; r++) ASSERT_EQ(rundb_begin(d.db, r, "readout", "t", "", "{}\n", "same"), 0);
  std::vector<RunRow> rows;
  ASSERT_EQ(rundb_list(d.db, 2, &rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].run, 4);
  EXPECT_EQ(rows[1].run, 5);
  ASSERT_EQ(rundb_list(d.db, 0, &rows), 0);
  EXPECT_EQ(rows.size(), 5u);
  // A separate connection reads the configs table directly and must find the shared configuration
  // stored once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path("runs.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM configs", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

// Writes user_version into a fresh file through SQLite itself.
void set_version(const std::string& path, int version) {
  // sqlite3_open creates the file, so this writes only user_version into an otherwise empty
  // database.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string set = "PRAGMA user_version = " + std::to_string(version);
  ASSERT_EQ(sqlite3_exec(raw, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

TEST(RunDb, AFileOfANewerSchemaIsRefusedWithTheReason) {
  const std::string path = db_path("newer.sqlite");
  set_version(path, RUNDB_SCHEMA_VERSION + 1);
  // Both writable and read-only opens must refuse a file one schema version ahead.
  for (bool read_only : {false, true}) {
    RunDb* db = nullptr;
    std::string error;
    EXPECT_NE(rundb_open(path, read_only, 100, &db, &error), 0);
    EXPECT_NE(error.find("newer than this program's"), std::string::npos) << error;
  }
}

TEST(RunDb, APlaceThatCannotBeWrittenFailsWithTheCallAndPath) {
  // A plain file where the directory should be: refused even to root.
  const std::string file = testkit_dir() + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  RunDb* db = nullptr;
  std::string error;
  // A plain file used as a directory makes the open fail. The error must name the path and the
  // failing call.
  EXPECT_NE(rundb_open(file + "/runs.sqlite", false, 100, &db, &error), 0);
  EXPECT_NE(error.find(file), std::string::npos) << error;
  EXPECT_NE(error.find("sqlite3_open_v2"), std::string::npos) << error;
}

TEST(RunDb, ALockedFileFailsTheChangeAfterTheBusyTimeoutAndKeepsTheRow) {
  const std::string path = db_path("runs.sqlite");
  Db d(path);
  ASSERT_EQ(rundb_begin(d.db, 1, "readout", "t", "", "", ""), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // The other connection holds an exclusive lock, so rundb_end must give up after the 100 ms busy
  // timeout with "locked" in its error.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(rundb_end(d.db, 1, RUNDB_STOPPED, "t", counters(5)), 0);
  EXPECT_NE(rundb_error(d.db).find("locked"), std::string::npos) << rundb_error(d.db);
  // Rolling back releases the lock. The retry must then succeed, showing that the failed end left
  // run 1 in place to be ended.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(rundb_end(d.db, 1, RUNDB_STOPPED, "t", counters(5)), 0);
  RunRow row;
  ASSERT_EQ(rundb_get(d.db, 1, &row), 0);
  EXPECT_EQ(row.events, 5);
}

}  // namespace
