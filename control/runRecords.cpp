// Run records and configurations for the agents; see runRecords.h.
#include "control/runRecords.h"

#include <array>
#include <cstring>
#include <unistd.h>

#include "control/runControl.h"
#include "exec/dacqRecord.h"
#include "netvar/netVar.h"
#include "records/runConfig.h"

namespace {

// This is the wait in milliseconds passed to rundb_open, so that an open meeting the exec's record
// thread in the database waits that long instead of failing at once.
constexpr int kBusyMs = 1000;
// This is compared with the published state only while an exec runs (rc_config_load).
constexpr int kGoing = 2;  // published DACQ_State

int open_db(bool read_only, RunDb** db, std::string* error) {
  const std::string path = rundb_path();
  // An empty path means the node keeps no run records, and every call that needs the database
  // returns this text as its error.
  if (path.empty()) {
    *error = "no run records on this node (VXDAQ_RUNDB=none)";
    return -1;
  }
  // Only a read-only open needs the file to exist first; a writable open goes straight to
  // rundb_open.
  if (read_only && access(path.c_str(), F_OK) != 0) {
    *error = "no run database at " + path + " (no run has been recorded there)";
    return -1;
  }
  return rundb_open(path, read_only, kBusyMs, db, error);
}

}  // namespace

int rc_set_run_comment(const std::string& text, std::string* error) {
  // One byte of the block is kept for the terminating zero, so the text may hold at most
  // DACQ_RUN_COMMENT_BYTES - 1 bytes.
  if (text.size() >= DACQ_RUN_COMMENT_BYTES) {
    *error = "the comment holds " + std::to_string(text.size()) + " bytes; at most " +
             std::to_string(DACQ_RUN_COMMENT_BYTES - 1);
    return -1;
  }
  // A block assignment fills with one byte: the text goes in through a view,
  // under the NetVar's lock.
  void* view = getNetVarMem(DACQ_RUN_COMMENT_NETVAR);
  unsigned char* bytes = view ? getNetBlockIndexMem(view, 0) : nullptr;
  // When the view mapped but the block or the claim failed, the view is still unmapped, so no
  // mapping outlives the call.
  if (!bytes || claimNetVar(view) != 0) {
    if (view) unmapNetVar(view);
    *error = std::string("cannot write the NetVar ") + DACQ_RUN_COMMENT_NETVAR;
    return -1;
  }
  // The whole block is zeroed before the copy, so a shorter comment leaves no tail of the previous
  // one and always ends in a zero byte; "" therefore clears it.
  std::memset(bytes, 0, DACQ_RUN_COMMENT_BYTES);
  std::memcpy(bytes, text.data(), text.size());
  postNetVar(view);
  unmapNetVar(view);
  return 0;
}

int rc_close_dead_runs(std::vector<std::string>* notes, std::string* error) {
  RcExec exec;
  // NetVars that cannot be read, or an exec that still runs, give 0 with nothing done: runs are
  // closed only when no exec runs.
  if (rc_find_exec(&exec) != 0 || rc_exec_running(exec)) return 0;
  // A node without records, or with no database file yet, has nothing to close, and that is not an
  // error here.
  if (rundb_path().empty() || access(rundb_path().c_str(), F_OK) != 0) return 0;
  RunDb* db = nullptr;
  if (open_db(false, &db, error) != 0) return -1;
  std::array<int, RUNDB_STATS> stats{};
  // If DACQ_Stats cannot be read, an empty span is passed in place of the counters, and the going
  // runs are still closed.
  const bool have = readNetInt("DACQ_Stats", 0, RUNDB_STATS, stats.data()) == 0;
  std::vector<long long> closed;
  const int rc =
      rundb_close_going(db, rundb_now_utc(), have ? std::span<const int>(stats) : std::span<const int>(), &closed);
  if (rc != 0) *error = rundb_error(db);
  rundb_close(db);
  for (long long run : closed)
    notes->push_back("run " + std::to_string(run) + " was going but its exec is gone (" + rc_life_text(exec.life) +
                     "): closed as ended abnormally with the counters last published");
  return rc;
}

int rc_runs(long long last, std::vector<RunRow>* rows, std::vector<std::string>* notes, std::string* error) {
  // Each read closes a dead exec's runs first, so a listing never shows as going a run whose exec
  // is gone; if that step fails, nothing is read.
  if (rc_close_dead_runs(notes, error) != 0) return -1;
  RunDb* db = nullptr;
  if (open_db(true, &db, error) != 0) return -1;
  const int rc = rundb_list(db, last, rows);
  if (rc != 0) *error = rundb_error(db);
  rundb_close(db);
  return rc;
}

int rc_run(long long run, RunRow* row, std::vector<std::string>* notes, std::string* error) {
  if (rc_close_dead_runs(notes, error) != 0) return -1;
  RunDb* db = nullptr;
  if (open_db(true, &db, error) != 0) return -1;
  const int rc = rundb_get(db, run, row);
  if (rc < 0) *error = rundb_error(db);
  // 1 is passed back unchanged to the caller, with a message that names the run and the database
  // path.
  if (rc == 1) *error = "no run " + std::to_string(run) + " in " + rundb_path();
  rundb_close(db);
  return rc;
}

int rc_config_save(std::string* json, std::string* error) { return runconfig_read(json, error); }

int rc_config_load(const std::string& json, std::string* error) {
  RcStatus status;
  // If the state cannot be read, the load is refused rather than written without knowing whether a
  // run goes.
  if (rc_read_status(&status) != 0) {
    *error = "cannot read the node's NetVars";
    return -1;
  }
  // Only a running exec's state counts: a going state left behind by a dead exec does not block a
  // load.
  if (rc_exec_running(status.exec) && status.state == kGoing) {
    *error = "a run is going: stop it before loading a configuration";
    return -1;
  }
  return runconfig_write(json, error);
}
