// The logger's records with their time, in SQLite (see msgStore.h).
#include "control/msgStore.h"

#include <cstdlib>
#include <sqlite3.h>

// Holds one connection and its three prepared statements. insert and trim are prepared only when
// the store is opened for writing, so they stay null in a read-only store; msgStoreClose finalizes
// all three either way.
struct MsgStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* trim = nullptr;
  sqlite3_stmt* select = nullptr;
};

namespace {

// Must match the user_version that kSchema stamps. A writer refuses a file with a higher version,
// and a reader refuses any other version.
constexpr int kSchemaVersion = 1;
// How long SQLite retries on a locked database before a call fails with busy.
constexpr int kBusyMs = 2000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records("
    " id INTEGER PRIMARY KEY,"
    " time REAL NOT NULL,"
    " source INTEGER NOT NULL,"
    " level INTEGER NOT NULL,"
    " text TEXT NOT NULL);"
    "PRAGMA user_version = 1;";

// Puts the failing call and SQLite's message into *why and returns -1, so callers can return it
// directly. db is null only when sqlite3_open_v2 could not allocate a handle.
int msg_store_fail(sqlite3* db, const std::string& call, std::string* why) {
  *why = call + " failed: " + (db ? sqlite3_errmsg(db) : "out of memory");
  return -1;
}

int msg_store_exec(sqlite3* db, const char* sql, std::string* why) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return 0;
  *why = std::string("sqlite3_exec(") + sql + ") failed: " + (error ? error : "?");
  sqlite3_free(error);
  return -1;
}

int msg_store_version(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    version = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return version;
}

}  // namespace

// Yields an empty string when VXDAQ_LOGDB is unset or empty.
std::string msgStorePath() {
  const char* path = std::getenv("VXDAQ_LOGDB");
  return path && *path ? path : "";
}

// On any failure *out stays null, and the partly built store is closed through fail.
int msgStoreOpen(MsgStore** out, const std::string& path, bool write, std::string* why) {
  *out = nullptr;
  auto* store = new MsgStore;
  int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  auto fail = [&](int rc) {
    msgStoreClose(store);
    return rc;
  };
  // NOMUTEX puts the connection in multi-thread mode, so one MsgStore must not be used by two
  // threads at the same time.
  if (sqlite3_open_v2(path.c_str(), &store->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail(msg_store_fail(store->db, "sqlite3_open_v2(" + path + ")", why));
  sqlite3_busy_timeout(store->db, kBusyMs);
  if (write) {
    // WAL lets readers in other processes keep reading while the writer commits.
    if (msg_store_exec(store->db, "PRAGMA journal_mode = WAL", why) != 0) return fail(-1);
    int version = msg_store_version(store->db);
    // A fresh file has version 0 and passes; kSchema then creates the table and sets the version
    // to 1.
    if (version > kSchemaVersion) {
      *why = path + " holds a logger store of a later version (" + std::to_string(version) + ")";
      return fail(-1);
    }
    if (msg_store_exec(store->db, kSchema, why) != 0) return fail(-1);
    // trim keeps the newest `keep` ids. For example, with max id 1000 and keep 200, it deletes ids
    // up to 800 and leaves 801 to 1000.
    if (sqlite3_prepare_v2(store->db, "INSERT INTO records(time, source, level, text) VALUES(?, ?, ?, ?)", -1,
                           &store->insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(store->db, "DELETE FROM records WHERE id <= (SELECT max(id) FROM records) - ?", -1,
                           &store->trim, nullptr) != SQLITE_OK)
      return fail(msg_store_fail(store->db, "sqlite3_prepare_v2(" + path + ")", why));
  } else if (msg_store_version(store->db) != kSchemaVersion) {
    *why = path + " is not a logger store of version " + std::to_string(kSchemaVersion);
    return fail(-1);
  }
  // The newest `max` of those asked for, then put back in order.
  if (sqlite3_prepare_v2(store->db,
                         "SELECT id, time, source, level, text FROM"
                         " (SELECT * FROM records WHERE id > ? AND level >= ? ORDER BY id DESC LIMIT ?)"
                         " ORDER BY id",
                         -1, &store->select, nullptr) != SQLITE_OK)
    return fail(msg_store_fail(store->db, "sqlite3_prepare_v2(" + path + ")", why));
  *out = store;
  return 0;
}

void msgStoreClose(MsgStore* store) {
  if (!store) return;
  sqlite3_finalize(store->insert);
  sqlite3_finalize(store->trim);
  sqlite3_finalize(store->select);
  sqlite3_close(store->db);
  delete store;
}

// The store must have been opened for writing. Inserts and trim share one transaction, so a
// failure leaves nothing from the batch. BEGIN IMMEDIATE takes the write lock before the first
// insert. An empty batch returns 0 and skips the trim.
int msgStoreAdd(MsgStore* store, const std::vector<MsgStored>& records, std::int64_t keep, std::string* why) {
  if (records.empty()) return 0;
  if (msg_store_exec(store->db, "BEGIN IMMEDIATE", why) != 0) return -1;
  for (const MsgStored& r : records) {
    sqlite3_reset(store->insert);
    sqlite3_bind_double(store->insert, 1, r.time);
    sqlite3_bind_int64(store->insert, 2, r.source);
    sqlite3_bind_int64(store->insert, 3, r.level);
    // SQLITE_TRANSIENT makes SQLite copy the text before the step runs.
    sqlite3_bind_text(store->insert, 4, r.text.data(), static_cast<int>(r.text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(store->insert) != SQLITE_DONE) {
      msg_store_fail(store->db, "INSERT INTO records", why);
      sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
      return -1;
    }
  }
  sqlite3_reset(store->trim);
  sqlite3_bind_int64(store->trim, 1, keep);
  if (sqlite3_step(store->trim) != SQLITE_DONE) {
    msg_store_fail(store->db, "DELETE FROM records", why);
    sqlite3_exec(store->db, "ROLLBACK", nullptr, nullptr, nullptr);
    return -1;
  }
  return msg_store_exec(store->db, "COMMIT", why);
}

// Returns at most max records with id above after and level at least min_level, oldest first.
// Passing the last id back continues from where the previous read stopped.
int msgStoreRead(MsgStore* store, std::int64_t after, std::uint32_t min_level, std::size_t max,
                 std::vector<MsgStored>* out, std::string* why) {
  out->clear();
  sqlite3_stmt* s = store->select;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int64(s, 2, min_level);
  sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(max));
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    MsgStored r;
    r.id = sqlite3_column_int64(s, 0);
    r.time = sqlite3_column_double(s, 1);
    r.source = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
    r.level = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
    const unsigned char* text = sqlite3_column_text(s, 4);
    // A null column pointer becomes an empty string.
    r.text = text ? reinterpret_cast<const char*>(text) : "";
    out->push_back(std::move(r));
  }
  sqlite3_reset(s);
  // If a step fails, out keeps the rows read before the failure.
  if (rc != SQLITE_DONE) return msg_store_fail(store->db, "SELECT FROM records", why);
  return 0;
}
