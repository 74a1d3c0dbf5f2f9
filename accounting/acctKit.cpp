// The pieces every vxdaq-acct scenario shares; see acctKit.h.
#include "accounting/acctKit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/runControl.h"
#include "netvar/netVar.h"
#include "output/blockParse.h"
#include "records/runDb.h"

namespace acctkit {

using namespace std::chrono_literals;

// Directory from which spawn resolves every program name; main sets it from VXDAQ_BIN, or else
// from the directory of this program's own executable.
std::string g_bin;
// Extra options (such as --storm or --min-seconds) that run_seed appends to the replay command it
// prints for a failed seed.
std::string g_replay_options;

// Reads the whole file as bytes. A missing or unreadable file yields an empty string rather than
// an error, which suits the polling of logs that may not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads one element of a net variable. readNetInt's result is not checked, and value starts at 0.
int net(const char* name, int index) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

// Starts args[0] from g_bin without a PATH search, with stdout appended to log and stderr sent to
// the same file. The child inherits this process's environment, so the VXDAQ_* variables set by
// make_node reach it. Returns -1 if posix_spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv = args;
  argv[0] = g_bin + "/" + argv[0];
  std::vector<char*> cargv;
  // The strings in argv stay alive until posix_spawn returns, which the char pointers need.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Polls waitpid without blocking until the deadline. On timeout it kills the child, waits for it
// and returns -1. Otherwise it returns the exit status, or 128 plus the signal number, as a shell
// does (SIGKILL gives 137).
int reap(pid_t pid, std::chrono::milliseconds deadline) {
  int status = 0;
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Never returns: it throws Failure, which run_seed catches. The reason is truncated to 511
// characters.
void fail(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  throw Failure{text};
}

// Creates a fresh directory and points VXDAQ_SHM_DIR, the logger, simulation mode and the run
// database at it. The process environment is changed, so later spawns and this process's own
// net-variable and run-database calls all use this node, one node at a time.
std::string make_node() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxdaq-acct.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) fail("mkdtemp(%s): %s", pattern.c_str(), std::strerror(errno));
  std::string dir = name.data();
  setenv("VXDAQ_SHM_DIR", dir.c_str(), 1);
  std::string logger = dir + "/logger";
  // The logger file is created empty, so it exists before any program starts.
  int fd = open(logger.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  setenv("VXDAQ_LOGGER", logger.c_str(), 1);
  setenv("VXDAQ_SIM", "1", 1);
  setenv("VXDAQ_RUNDB", (dir + "/runs.sqlite").c_str(), 1);
  return dir;
}

// Deletes depth first. lstat means a symlink to a directory is unlinked, not followed. Only the
// final rmdir decides the result, so a child that could not be removed shows up only as false
// here.
bool remove_tree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string child = path + "/" + e->d_name;
    struct stat st;
    if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_tree(child);
    else
      unlink(child.c_str());
  }
  closedir(d);
  return rmdir(path.c_str()) == 0;
}

pid_t start_sink(const std::string& dir, bool slow, int port, int mode, int instance) {
  std::vector<std::string> args = {"xfer-sink", "--port", std::to_string(port), "--mode", std::to_string(mode),
                                   "--bind", "127.0.0.1", "--records", "--output",
                                   dir + "/stored." + std::to_string(instance), "--quiet"};
  if (slow) args.insert(args.end(), {"--slow-us", "300"});
  std::string log = dir + "/sink." + std::to_string(instance) + ".out";
  pid_t sink = spawn(args, log);
  if (sink < 0) fail("cannot start xfer-sink");
  int listening = 0;
  const std::regex line("listening on port ([0-9]+)");
  if (!wait_until(
          [&] {
            std::smatch m;
            std::string out = read_file(log);
            if (!std::regex_search(out, m, line)) return false;
            listening = std::stoi(m[1]);
            return true;
          },
          10s)) {
    // The sink is killed before failing, so no process outlives the seed.
    kill(sink, SIGKILL);
    reap(sink, 5s);
    fail("xfer-sink does not say its port (port %d asked)", port);
  }
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("TS_Port", 0, 1, listening);
  return sink;
}

// One seed in four gets a slow sink. One in three gets tape faults, which selects transfer mode 1
// and lets step restart the sink. The chosen port is remembered so that a restarted sink listens
// where the readout already sends.
void ScenarioBase::start_tape_server() {
  const bool slow = pick(4) == 0;
  tape_faults_ = pick(3) == 0;
  sink_ = start_sink(dir_, slow, 0, tape_faults_ ? 1 : 3);
  sink_port_ = net("TS_Port");
  if (slow) ++faults_;
}

// The old sink gets SIGTERM, and reap kills it after 10 s. The new sink reuses the same port in
// mode 1 with a new instance number, so its stored files never overwrite the old sink's.
void ScenarioBase::restart_sink() {
  kill(sink_, SIGTERM);
  reap(sink_, 10s);
  sink_ = -1;
  ++faults_;
  dwell();
  const bool slow = pick(3) == 0;
  if (slow) ++faults_;
  sink_ = start_sink(dir_, slow, sink_port_, 1, ++sinks_started_);
}

// Meant to be called right after a stop, when the counters are final. It sums shipped blocks,
// transfer errors and each loss counter by cause over the runs. It also keeps a snapshot of every
// counter with the run number for check_run_records.
void ScenarioBase::take_counters(std::span<const LossCounter> losses) {
  constexpr int kStatBlocksShipped = 4;
  constexpr int kStatTransferErrors = 14;
  shipped_ += net("DACQ_Stats", kStatBlocksShipped);
  transfer_errors_ += net("DACQ_Stats", kStatTransferErrors);
  for (const LossCounter& c : losses) lost_[c.cause] += net("DACQ_Stats", c.index);
  std::vector<long long> counters;
  // The cast to unsigned keeps 32-bit values non-negative: a read of -1 is kept as 4294967295.
  for (int i = 0; i < RUNDB_STATS; i++) counters.push_back(static_cast<unsigned>(net("DACQ_Stats", i)));
  recorded_.emplace_back(net("DACQ_RunNumber"), std::move(counters));
}

// Polls the run database every 5 ms, for up to 10 s per run, until the run's row exists with a
// stopped end state. Then each kept counter must equal the snapshot from take_counters. A counter
// absent from the row's stats counts as -1, which never matches.
void ScenarioBase::check_run_records() {
  for (const auto& [number, counters] : recorded_) {
    RunRow row;
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      RunDb* db = nullptr;
      int found = -1;
      // found == 0 is the case where the row was read.
      if (rundb_open(rundb_path(), true, 1000, &db, &error) == 0) {
        found = rundb_get(db, number, &row);
        if (found < 0) error = rundb_error(db);
        rundb_close(db);
      }
      if (found == 0 && row.end_state == RUNDB_STOPPED) break;
      if (std::chrono::steady_clock::now() > deadline)
        fail("run %lld has no stopped row in %s (%s)", number, rundb_path().c_str(),
             found == 0 ? row.end_state.c_str() : error.c_str());
      std::this_thread::sleep_for(5ms);
    }
    const std::vector<long long> kept = rundb_stats(row.stats_json);
    for (int i = 0; i < RUNDB_STATS; i++) {
      const long long value = i < static_cast<int>(kept.size()) ? kept[static_cast<std::size_t>(i)] : -1;
      if (value != counters[static_cast<std::size_t>(i)])
        fail("run %lld: its row keeps %lld in DACQ_Stats[%d], the counters read after its stop %lld", number, value, i,
             counters[static_cast<std::size_t>(i)]);
    }
  }
}

// Sends SIGTERM and waits up to 10 s. Any nonzero status fails the seed, including a timeout (-1)
// or death by signal (128+n). Returns the path of the report for that instance, or an empty string
// when no emulator runs.
std::string ScenarioBase::end_emulator_process(pid_t* pid, const char* program, int instance) {
  if (*pid <= 0) return "";
  kill(*pid, SIGTERM);
  const int status = reap(*pid, 10s);
  *pid = -1;
  if (status != 0) fail("%s ended with status %d", program, status);
  return dir_ + "/produced." + std::to_string(instance);
}

// The order matters. The storm ends before the final stop, so its agents never race it. stop_run
// takes the last counters, the emulator's report follows, and then the sinks must have stored
// every shipped block before the counts are compared.
void ScenarioBase::run(Totals& totals) {
  dir_ = make_node();
  note_reset();
  // The exec traces the actions it takes, for the storm's check.
  if (storm_) assignNetInt("DACQ_Trace", 0, 1, 2);
  start();
  std::unique_ptr<Storm> storm;
  if (storm_) {
    storm = std::make_unique<Storm>(seed_, 2 + pick(2), storm_actions(), dir_);
    storm->start();
  }
  const auto began = Clock::now();
  // At least actions_ steps run, and more while min_seconds_ has not passed. For example, with 12
  // actions and 5 s, if 12 steps take 2 s, steps go on until 5 s.
  for (int i = 0; i < actions_ || std::chrono::duration<double>(Clock::now() - began).count() < min_seconds_; ++i) {
    dwell();
    step();
  }
  // stop throws if an agent reported a problem. It also clears threads_, so the destructor joins
  // nothing twice.
  if (storm) storm->stop();
  dwell();
  stop_run();
  end_emulator();
  wait_stored(dir_, shipped_);
  totals.actions += actions_done_;
  totals.faults += faults_;
  if (storm) {
    storm->check_trace(exec_log(), composite_steps());
    totals.storm_requests += storm->requests();
  }
  check(totals);
  check_run_records();
}

// File names split into numbers, for example stored.0.2.1 gives {0,2,1}. A part that is not a
// number ends the key. new_connection fires for the first file and whenever the instance or
// connection differs from the previous file's. Each file is walked record by record, and only Data
// records are visited.
void for_each_stored_block(const std::string& dir,
                           const std::function<void(const unsigned char*, std::size_t, long)>& visit,
                           const std::function<void()>& new_connection) {
  // stored.<instance>.<connection>.<part>, ordered by the numbers (by name,
  // connection 10 would come before connection 2).
  std::vector<std::pair<std::vector<long>, std::string>> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "stored.", 7) != 0) continue;
      std::vector<long> key;
      for (const char* p = e->d_name + 7; *p;) {
        char* end = nullptr;
        key.push_back(std::strtol(p, &end, 10));
        p = *end == '.' ? end + 1 : end + std::strlen(end);
      }
      files.emplace_back(key, dir + "/" + e->d_name);
    }
    closedir(d);
  }
  // Vectors of numbers compare element by element, so {0,2} sorts before {0,10}.
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::vector<long>& key = files[i].first;
    if (new_connection && (i == 0 || key.size() < 2 || files[i - 1].first.size() < 2 ||
                           key[0] != files[i - 1].first[0] || key[1] != files[i - 1].first[1]))
      new_connection();
    std::string bytes = read_file(files[i].second);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    while (at + kTransferHeaderBytes <= bytes.size()) {
      TransferRecord r = blockTransferRecord(data + at, bytes.size() - at);
      // A record of unknown kind, or one that runs past the end of the file, ends that file's
      // walk.
      if (r.kind == TransferRecordKind::None || at + r.recordBytes > bytes.size()) break;
      if (r.kind == TransferRecordKind::Data)
        visit(data + at + kTransferHeaderBytes, r.recordBytes - kTransferHeaderBytes, r.dataLength);
      at += r.recordBytes;
    }
  }
}

// Re-reads every stored file on each call; wait_stored polls it.
long long stored_blocks(const std::string& dir) {
  long long n = 0;
  for_each_stored_block(dir, [&](const unsigned char*, std::size_t, long) { ++n; });
  return n;
}

// Format code passed to blockParse, the same value start_readout sets in Format_Option. 14 and 15
// are the record types of the run start and stop markers.
constexpr int kMbs = 2;
constexpr int kStartMarker = 14;
constexpr int kStopMarker = 15;

// Reads the big-endian 32-bit word at index with no bounds check, so callers keep index below the
// record's word count.
std::uint32_t record_word(const unsigned char* record, int index) {
  const unsigned char* p = record + 4 * index;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The first segment seen for a tag is kept. A later, different segment records a problem, for
// example "events of emulator run 1001 in readout runs 2 and 3".
void StoredRuns::place(unsigned tag, int segment, const char* what, const char* runs) {
  auto [it, fresh] = segment_of_tag_.emplace(tag, segment);
  if (fresh || it->second == segment) return;
  char text[160];
  std::snprintf(text, sizeof text, "%s of emulator run %u in %s %d and %d", what, tag, runs, it->second, segment);
  note(text);
}

// Segments are numbered by start markers from 1, so events before any start marker fall in segment
// 0. With lossy_connections, the first record after each new connection skips the marker checks,
// since records may have been lost at the break. unsure is cleared on every record, so only that
// one record is excused.
void StoredRuns::read(const std::string& dir,
                      const std::function<void(const unsigned char* record, int words, int segment)>& event,
                      bool lossy_connections) {
  int segment = 0;
  bool in_run = false;
  bool unsure = false;
  for_each_stored_block(
      dir,
      [&](const unsigned char* block, std::size_t bytes, long length) {
        BlockInfo info;
        int rc = blockParse(block, bytes, kMbs, length, &info, [&](const BlockRecord& rec) {
          const bool was_unsure = unsure;
          unsure = false;
          if (rec.type == kStartMarker) {
            if (in_run && !was_unsure) note("a start marker inside a run");
            in_run = true;
            ++segment;
            return;
          }
          if (rec.type == kStopMarker) {
            if (!in_run && !was_unsure) note("a stop marker outside a run");
            in_run = false;
            return;
          }
          if (!in_run && !was_unsure) note("an event outside a run's markers");
          // Setting in_run after a stray event means the events that follow are not each reported
          // again.
          in_run = true;
          event(rec.data, rec.words, segment);
        });
        if (rc != 0) note("stored block unreadable: " + info.error);
      },
      [&] { unsure = lossy_connections; });
}

// Loss counters must sum to produced minus delivered. For example, 1000 produced and 990 delivered
// need counters summing to 10, such as 8 from the time filter and 2 not delivered. Only nonzero
// causes are named in the result.
std::string settle(unsigned long long produced, unsigned long long delivered,
                   const std::map<std::string, long long>& lost, long runs, Totals& totals, const std::string& hint) {
  long long counted = 0;
  std::string causes;
  for (auto& [cause, n] : lost) {
    counted += n;
    if (n) causes += (causes.empty() ? "" : ", ") + std::to_string(n) + " " + cause;
  }
  const unsigned long long missing = produced - delivered;
  if (static_cast<long long>(missing) != counted)
    fail("%llu produced, %llu delivered: %llu missing, but the loss counters say %lld (%s)%s", produced, delivered,
         missing, counted, causes.empty() ? "none" : causes.c_str(), hint.c_str());
  totals.runs += runs;
  totals.produced += static_cast<long long>(produced);
  totals.delivered += static_cast<long long>(delivered);
  totals.lost += counted;
  for (auto& [cause, n] : lost) totals.lost_by_cause[cause] += n;
  return std::to_string(counted) + " lost" + (causes.empty() ? "" : " (" + causes + ")");
}

// Counts blocks across the files of every sink instance, for up to 20 s.
void wait_stored(const std::string& dir, long long shipped) {
  if (!wait_until([&] { return stored_blocks(dir) >= shipped; }, 20s))
    fail("%lld blocks shipped, %lld stored", shipped, stored_blocks(dir));
}

namespace {

// What the agents sent that the exec answered, by (table, code).
std::mutex SentLock;
// Counts of confirmed requests per (table, code), from the scenario and every storm agent. Reset
// per seed by note_reset and read by check_trace.
std::map<std::pair<int, int>, long> Sent;

}  // namespace

void note_reset() {
  std::lock_guard<std::mutex> hold(SentLock);
  Sent.clear();
}

void note_sent(int table, int code) {
  std::lock_guard<std::mutex> hold(SentLock);
  ++Sent[{table, code}];
}

// Done and Refused are both accepted, and only Done returns true. A request is counted in Sent
// only when its answer was confirmed.
bool act(const char* name, const char* text) {
  const RcAction* action = rc_find_action(name);
  if (!action) fail("no action %s", name);
  RcResult r = rc_perform(*action, text, 10);
  if (r.confirmed) note_sent(action->table, action->code);
  if (r.outcome != RcOutcome::Done && r.outcome != RcOutcome::Refused)
    fail("%s: %s %s", name, rc_outcome_name(r.outcome), r.reason.c_str());
  return r.outcome == RcOutcome::Done;
}

// --- The storm -------------------------------------------------------------------

Storm::Storm(unsigned seed, int agents, std::vector<StormAction> actions, std::string dir)
    : seed_(seed), agents_(agents), actions_(std::move(actions)), dir_(std::move(dir)) {}

// Makes sure no agent thread is left running if stop was never reached.
Storm::~Storm() {
  stopping_ = true;
  for (std::thread& t : threads_) t.join();
}

// Agent 0 runs runctl processes; the rest are threads in this process.
void Storm::start() {
  for (int a = 0; a < agents_; ++a)
    threads_.emplace_back([this, a] { a == 0 ? process_agent(a) : thread_agent(a); });
}

// Agents record problems instead of throwing from their threads, and this rethrows the first one
// in the caller's thread.
void Storm::stop() {
  stopping_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (!problem_.empty()) fail("storm: %s", problem_.c_str());
}

// Only the first problem is kept. Setting stopping_ makes the other agents end too.
void Storm::problem(const std::string& text) {
  std::lock_guard<std::mutex> hold(problem_lock_);
  if (problem_.empty()) problem_ = text;
  stopping_ = true;
}

namespace {

constexpr int kStormTimeoutS = 30;

// A pause of 0 to 20 ms between two requests: the agents overlap with each
// other and with the scenario's actions, and the exec's trace stays short.
void storm_dwell(std::mt19937& random) {
  // The delay is drawn from the agent's own generator, so a seed repeats its delays.
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
}

}  // namespace

// Each agent's generator is seeded from the scenario seed and its number. A request fails the
// storm unless its answer is confirmed and has the expected outcome, or is a refusal that the
// action allows. An Ack action must reply with exactly the expected bytes.
void Storm::thread_agent(int agent) {
  std::mt19937 random(seed_ * 31 + static_cast<unsigned>(agent));
  while (!stopping_) {
    const StormAction& a = actions_[std::uniform_int_distribution<std::size_t>(0, actions_.size() - 1)(random)];
    const RcAction& action = *rc_find_action(a.name);
    // A stop of the scenario's may hold the lock while a slow tape server
    // takes the last block: the deadline is generous.
    RcResult r = rc_perform(action, a.text, kStormTimeoutS);
    ++requests_;
    if (r.confirmed) note_sent(action.table, action.code);
    if (!r.confirmed || (r.outcome != a.expected && !(a.may_refuse && r.outcome == RcOutcome::Refused))) {
      problem(std::string("agent ") + std::to_string(agent) + ": " + a.name + " answered " +
              rc_outcome_name(r.outcome) + (r.confirmed ? "" : " (not for its own ticket)") + ": " + r.reason);
      return;
    }
    if (action.reply == RcReply::Ack && r.reply != "AA 55 55 AA") {
      problem(std::string("agent ") + std::to_string(agent) + ": ack answered " + r.reply);
      return;
    }
    storm_dwell(random);
  }
}

// runctl as an operator runs it: one process a request. Only actions the
// program holds (runctl exits 0 when done).
void Storm::process_agent(int agent) {
  // runctl's exit status is the only outcome seen here, so only actions expected to be Done and
  // never refused are drawn. A request that exits 0 is counted as sent without a confirmation
  // check.
  std::mt19937 random(seed_ * 31 + static_cast<unsigned>(agent));
  std::vector<const StormAction*> done;
  for (const StormAction& a : actions_)
    if (a.expected == RcOutcome::Done && !a.may_refuse) done.push_back(&a);
  const std::string log = dir_ + "/storm-runctl.out";
  while (!stopping_ && !done.empty()) {
    const StormAction& a = *done[std::uniform_int_distribution<std::size_t>(0, done.size() - 1)(random)];
    std::vector<std::string> args{"runctl", "--timeout", std::to_string(kStormTimeoutS), a.name};
    if (a.text) args.push_back(a.text);
    // The log keeps the last request only: its output is checked by status.
    truncate(log.c_str(), 0);
    pid_t pid = spawn(args, log);
    // The wait is four times runctl's own timeout, 120 s.
    const int status = pid < 0 ? -1 : reap(pid, std::chrono::seconds(4 * kStormTimeoutS));
    ++requests_;
    if (status != 0) {
      problem("runctl " + std::string(a.name) + " exited " + std::to_string(status) + ": " + read_file(log));
      return;
    }
    const RcAction& action = *rc_find_action(a.name);
    note_sent(action.table, action.code);
    storm_dwell(random);
  }
}

// Counts each exec trace line of the form "action SIGUSR<table> <code> ticket <n>" per (table,
// code). Each count must equal what was sent, except for keys in uncounted, which need only have
// been sent at least once. Every key that was sent must also appear in the trace.
void Storm::check_trace(const std::string& exec_log, const std::vector<std::pair<int, int>>& uncounted) const {
  std::map<std::pair<int, int>, long> taken;
  std::ifstream in(exec_log);
  std::string line;
  while (std::getline(in, line)) {
    int table = 0, code = 0, ticket = 0;
    if (std::sscanf(line.c_str(), "action SIGUSR%d %d ticket %d", &table, &code, &ticket) == 3) ++taken[{table, code}];
  }
  std::lock_guard<std::mutex> hold(SentLock);
  for (const auto& [key, n] : taken) {
    auto sent = Sent.find(key);
    const long count = sent == Sent.end() ? 0 : sent->second;
    const bool composite = std::find(uncounted.begin(), uncounted.end(), key) != uncounted.end();
    if (composite ? count == 0 : count != n)
      fail("storm: the exec took SIGUSR%d action %d %ld times, the agents sent it %ld times", key.first, key.second, n,
           count);
  }
  for (const auto& [key, n] : Sent)
    if (!taken.count(key))
      fail("storm: the agents sent SIGUSR%d action %d %ld times, the exec took it never", key.first, key.second, n);
}

// Catches only Failure. The scenario's destructor has already ended its processes during
// unwinding. A failed node is always kept for replay, and a passed one is removed unless keep is
// set. The readout scenario prints no name after the seed.
bool run_seed(const char* scenario, unsigned seed, int actions, bool keep, Totals& totals,
              const std::function<void(Totals&)>& body) {
  ++totals.seeds;
  bool ok = true;
  try {
    body(totals);
  } catch (const Failure& f) {
    std::printf("seed %u%s%s: FAILED: %s (replay: vxdaq-acct --scenario %s --seed %u --actions %d%s --keep; node %s)\n",
                seed, *scenario == 'r' ? "" : " ", *scenario == 'r' ? "" : scenario, f.reason.c_str(), scenario, seed,
                actions, g_replay_options.c_str(), std::getenv("VXDAQ_SHM_DIR"));
    ok = false;
  }
  std::fflush(stdout);
  const char* node = std::getenv("VXDAQ_SHM_DIR");
  std::string dir = node ? node : "";
  if (ok && !keep && !dir.empty()) remove_tree(dir);
  if (!ok) ++totals.failed;
  return ok;
}

// Causes with a zero count are left out.
std::string summary(const Totals& totals, const char* unit) {
  char text[256];
  std::snprintf(text, sizeof text, "%ld runs, %ld actions, %ld faults; %lld %s produced, %lld delivered, %lld lost",
                totals.runs, totals.actions, totals.faults, totals.produced, unit, totals.delivered, totals.lost);
  std::string out = text;
  for (auto& [cause, n] : totals.lost_by_cause)
    if (n) out += "; " + std::to_string(n) + " " + cause;
  return out;
}

}  // namespace acctkit
