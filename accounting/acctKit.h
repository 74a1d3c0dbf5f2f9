// What every scenario of vxdaq-acct needs: the programs of the build started
// with their output in a log and ended with a bounded wait, a private node
// for each seed, the tape server (xfer-sink) and the blocks it stored,
// run-control actions, and the failure that ends a seed with its reason.
//
// DESIGN: one process, one node at a time (VXDAQ_SHM_DIR is set in this
// process's environment and inherited by every program it starts). Waits
// are bounded; a scenario ends every process it started before the next seed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "control/runControl.h"

namespace acctkit {

using Clock = std::chrono::steady_clock;

extern std::string g_bin;  // directory of the programs
extern std::string g_replay_options;  // options a replay of a failed seed repeats (" --storm ...")

std::string read_file(const std::string& path);
// Element `index` of an int NetVar (0 when it cannot be read).
int net(const char* name, int index = 0);

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A program from the build, its standard output and error appended to log.
pid_t spawn(const std::vector<std::string>& args, const std::string& log);
// Exit status, 128 + signal, or -1 after it had to be killed.
int reap(pid_t pid, std::chrono::milliseconds deadline);

struct Failure {
  std::string reason;
};
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...);

// A new node directory under TMPDIR, made this process's node (and that of
// every program it starts).
std::string make_node();
bool remove_tree(const std::string& path);

// xfer-sink on `port` (0: a port of its choice) in transfer mode `mode`,
// storing transfer records under dir/stored.<instance> (each instance of the
// tape server its own files, so a restarted one overwrites nothing);
// TS_Server and TS_Port point at it. Its pid.
pid_t start_sink(const std::string& dir, bool slow, int port = 0, int mode = 3, int instance = 0);
// Each data block the sink stored (files dir/stored.<instance>.<connection>.
// <part>, in that order): the block without its transfer header, and its
// length as the header gives it. new_connection, when given, is called before
// the blocks of each connection.
void for_each_stored_block(const std::string& dir,
                           const std::function<void(const unsigned char* block, std::size_t bytes, long length)>& visit,
                           const std::function<void()>& new_connection = nullptr);
long long stored_blocks(const std::string& dir);
// Everything shipped reaches the sink: waits (bounded) until it has stored
// `shipped` blocks, and fails the seed otherwise.
void wait_stored(const std::string& dir, long long shipped);

// The figures of one scenario summed over its seeds.
struct Totals {
  long seeds = 0, failed = 0, runs = 0, actions = 0, faults = 0, storm_requests = 0;
  long long produced = 0, delivered = 0, lost = 0;
  std::map<std::string, long long> lost_by_cause;
};

// The stored MBS blocks read as runs: every event record handed over with
// the number of the run it lies in (runs counted at their start markers).
// Markers out of place, events outside a run and unreadable blocks are
// problems; so are the items of one emulator run found in two runs. The
// first problem is kept.
class StoredRuns {
 public:
  void note(const std::string& problem) {
    if (problem_.empty()) problem_ = problem;
  }
  const std::string& problem() const { return problem_; }
  // The items of emulator run `tag` lie in run `segment` (what: "events",
  // "items"; runs: "readout runs", "merger runs").
  void place(unsigned tag, int segment, const char* what, const char* runs);
  // lossy_connections: blocks were lost on the way to the tape server. Such
  // a loss ends the connection, so a run marker can be missing only where a
  // connection begins: there the first record says where the stream stands.
  void read(const std::string& dir, const std::function<void(const unsigned char* record, int words, int segment)>& event,
            bool lossy_connections = false);

 private:
  std::string problem_;
  std::map<unsigned, int> segment_of_tag_;
};
// Big-endian word `index` of an event record.
std::uint32_t record_word(const unsigned char* record, int index);

// The balance of a seed: what was produced and not delivered must be what
// the loss counters (by cause) say; fails with `hint` otherwise. Adds the
// seed's figures to totals and returns "L lost" with the causes.
std::string settle(unsigned long long produced, unsigned long long delivered,
                   const std::map<std::string, long long>& lost, long runs, Totals& totals, const std::string& hint);

// A run-control action by name (control/runControl.h); false when refused.
// Anything else than done or refused (no answer, undefined) fails the seed.
// Every request the exec answered is noted for the storm's check.
bool act(const char* name, const char* text = nullptr);
// Notes one request of table and code the exec answered (a composite's
// steps are noted by the code of each).
void note_sent(int table, int code);
// Forgets what was noted (at each seed's start).
void note_reset();

// The run-control storm: two or three agents beside the scenario's own,
// acting at random at once while the seed runs: threads of this process
// through the run-control library and a loop of runctl processes. Their
// actions leave the accounting whole (replies, the acknowledgement, stream
// status, spectra), so the seed's balance still holds; what they test is
// that several agents at once never make the exec do what none asked. Every
// request must be answered with its own outcome, and at the end the exec's
// trace of the actions it took (DACQ_Trace 2, in its output) must hold, code
// by code, exactly what all agents (the scenario's own included) sent.
struct StormAction {
  const char* name;
  const char* text;
  RcOutcome expected;       // Done, or Undefined for a code the program lacks
  bool may_refuse = false;  // refused is right too (a spectrum taken already)
};
class Storm {
 public:
  // agents: 2 or 3; the first runs runctl processes, the others are threads.
  Storm(unsigned seed, int agents, std::vector<StormAction> actions, std::string dir);
  ~Storm();
  Storm(const Storm&) = delete;
  Storm& operator=(const Storm&) = delete;
  void start();
  // Ends the agents; fails the seed with the first wrong answer one saw.
  void stop();
  // Compares the exec's trace in exec_log with what was noted as sent.
  // Codes in `uncounted` (a composite's steps, sent as one request) need
  // only have been sent at all.
  void check_trace(const std::string& exec_log, const std::vector<std::pair<int, int>>& uncounted) const;
  long requests() const { return requests_.load(); }

 private:
  void thread_agent(int agent);
  void process_agent(int agent);
  void problem(const std::string& text);

  unsigned seed_;
  int agents_;
  std::vector<StormAction> actions_;
  std::string dir_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> requests_{0};
  std::vector<std::thread> threads_;
  std::mutex problem_lock_;
  std::string problem_;
};

// A loss counter: an element of DACQ_Stats and the cause it names.
struct LossCounter {
  int index;
  const char* cause;
};

// What both scenarios keep of one seed: its random draws, its node, its tape
// server (killed and started again in the seeds that say so), and the
// figures its balance needs, summed over the runs. Each scenario adds its
// programs, its actions and its check of the stored blocks.
class ScenarioBase {
 public:
  ScenarioBase(unsigned seed, int actions) : seed_(seed), actions_(actions), random_(seed) {}
  // With a storm of agents beside the scenario (set before run), and the
  // seed's actions drawn on until min_seconds have passed.
  void set_storm(bool storm, double min_seconds) {
    storm_ = storm;
    min_seconds_ = min_seconds;
  }
  virtual ~ScenarioBase() = default;
  ScenarioBase(const ScenarioBase&) = delete;
  ScenarioBase& operator=(const ScenarioBase&) = delete;

  // The seed on a new node: start, the actions with a dwell before each,
  // then the last run stopped, the front ends ended, every shipped block
  // awaited at the tape server, and the check.
  void run(Totals& totals);

 protected:
  virtual void start() = 0;  // programs started, the first run going
  virtual void step() = 0;   // one random action or fault
  virtual void stop_run() = 0;  // the counters taken once it has answered
  virtual void go() = 0;
  virtual void end_emulator() = 0;
  virtual void check(Totals& totals) = 0;
  // The exec's output (where its trace of actions goes) and what the storm's
  // agents may do to this program; steps of composites the scenario sends.
  virtual std::string exec_log() const = 0;
  virtual std::vector<StormAction> storm_actions() const = 0;
  virtual std::vector<std::pair<int, int>> composite_steps() const { return {}; }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  void dwell() { std::this_thread::sleep_for(std::chrono::milliseconds(10 + pick(120))); }
  // A new run: stop, a pause, go.
  void new_run() {
    stop_run();
    dwell();
    go();
  }
  // The tape server of the seed: slow in one seed of four; in one of three
  // (tape_faults_) in the acknowledged transfer mode 1, the only one where
  // the program knows which blocks reached the tape, so that it may be
  // killed.
  void start_tape_server();
  // The tape server ends on a signal (what it stored it has answered) and
  // comes back on the same port, sometimes slow; what the blocks of the time
  // between held is lost and counted, and the program connects again.
  void restart_sink();
  // The counters after a stop has answered (final then; go starts them
  // again from 0): blocks shipped, transfer errors, and the losses.
  void take_counters(std::span<const LossCounter> losses);
  // Every run whose counters were taken has its row in the node's run
  // database, stopped, with those counters (the exec writes it shortly
  // after the stop has answered); fails the seed otherwise.
  void check_run_records();
  // Ends the emulator `pid` (started as number `instance` of the seed) on
  // SIGTERM, which has it write its report; fails the seed when it did not
  // end well. The report's path, or "" when none runs.
  std::string end_emulator_process(pid_t* pid, const char* program, int instance);

  const unsigned seed_;
  const int actions_;
  std::string dir_;
  pid_t sink_ = -1;
  bool tape_faults_ = false;
  long runs_ = 0, faults_ = 0, actions_done_ = 0;
  bool storm_ = false;
  double min_seconds_ = 0;
  long long shipped_ = 0, transfer_errors_ = 0;
  std::map<std::string, long long> lost_;
  std::vector<std::pair<long long, std::vector<long long>>> recorded_;  // run number, its 64 counters
  std::mt19937 random_;

 private:
  int sink_port_ = 0;
  int sinks_started_ = 0;
};

// One seed of a scenario (body), on a node that is removed when the seed
// passes (and kept with --keep); a failure is printed with the command that
// replays it. true when the seed passed.
bool run_seed(const char* scenario, unsigned seed, int actions, bool keep, Totals& totals,
              const std::function<void(Totals&)>& body);

// "R runs, A actions, F faults; P <unit> produced, D delivered, L lost; ..." as
// the summary prints it.
std::string summary(const Totals& totals, const char* unit);

}  // namespace acctkit
