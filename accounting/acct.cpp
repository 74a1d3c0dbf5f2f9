// vxdaq-acct: proves that every event is accounted for. It runs the real
// programs of the readout chain (x2vb-emu -> vxreadout -> xfer-sink) on a
// private node, drives them with a random sequence of run-control actions and
// faults drawn from a seed, then checks what the tape server stored against
// what the emulator produced and what the readout's loss counters say:
//
//   - every event (run tag, event number) the emulator reports as taken is
//     stored exactly once, or counted as lost;
//   - the events missing add up to the loss counters of DACQ_Stats, read
//     after each stop (when they are final) and summed over the runs;
//   - no event lies outside a run's start and stop markers, and the events
//     of one emulator run never spread over two of the readout's runs.
//
// The merger's scenario (accounting/mergeScenario.h) checks the same of
// asp-emu -> tsmerger -> xfer-sink. A failing seed is printed with the
// reason, so it replays with --scenario and --seed.
//
// DESIGN: one process, one node at a time (VXDAQ_SHM_DIR is set in this
// process's environment and inherited by every program it starts). Waits are
// bounded; every process started is ended before the next seed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "accounting/acctKit.h"
#include "accounting/mergeScenario.h"
#include "control/runControl.h"
#include "netvar/netVar.h"
#include "output/blockParse.h"
#include "tools/cli/cli.h"

namespace {

using namespace acctkit;
using namespace std::chrono_literals;

constexpr const char* ACCT_USAGE =
    "NAME\n"
    "    vxdaq-acct - check that every event produced is delivered once or counted as lost\n"
    "\n"
    "SYNOPSIS\n"
    "    vxdaq-acct [--scenario readout|merger|both] [--seed S] [--seeds N]\n"
    "               [--duration SECONDS] [--actions N] [--storm]\n"
    "               [--min-seconds SECONDS] [--keep]\n"
    "\n"
    "DESCRIPTION\n"
    "    For each seed, starts xfer-sink, vxreadout and x2vb-emu on a private node\n"
    "    (a new directory under TMPDIR), performs N random run-control actions and\n"
    "    faults (stop, go, flush, pause and resume, set-up, zero, clear statistics,\n"
    "    spectrum get and release, reset while going, emulator killed and\n"
    "    restarted; a slow tape server for some seeds; in one seed in three, sent\n"
    "    in the acknowledged transfer mode 1, the tape server killed and started\n"
    "    again, sometimes slow), stops the run and compares the stored events with\n"
    "    the emulator's report and the loss counters of DACQ_Stats.\n"
    "\n"
    "    The merger's scenario does the same with tsmerger fed by asp-emu\n"
    "    (--tag-runs: every ADC Data item names its ASP and number): runs,\n"
    "    pause and resume, reset while going, set-up (also one refused), reset,\n"
    "    zero, clear statistics, spectra, user events, the emulator ended and\n"
    "    started again (its clock going on or starting over), a slow tape server.\n"
    "\n"
    "OPTIONS\n"
    "    --scenario WHICH  readout, merger or both (default both)\n"
    "    --seed S          first seed (default 1)\n"
    "    --seeds N         seeds to run, S to S+N-1 (default 1)\n"
    "    --duration SECS   run seeds S, S+1, ... until SECS have passed (instead\n"
    "                      of --seeds)\n"
    "    --actions N       actions per seed (default 12)\n"
    "    --storm           two or three more agents act at once during each seed\n"
    "                      (runctl processes and threads of this program: stream\n"
    "                      status, acknowledge, spectra); every request must be\n"
    "                      answered with its own outcome, and the exec's trace of\n"
    "                      the actions it took must match what all agents sent\n"
    "    --min-seconds S   each seed draws actions on until S seconds have passed\n"
    "    --keep            keep each seed's node directory (logs, stored blocks)\n"
    "\n"
    "OUTPUT\n"
    "    One line per seed and scenario, \"seed S: ok, R runs, P events produced,\n"
    "    D delivered, L lost (...)\" (\"seed S merger: ok, ... items ...\") or\n"
    "    \"seed S: FAILED: reason\", then one summary per scenario.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every seed passed, 1 when one failed, 2 for a usage error.\n";

// Loss counters of the readout's DACQ_Stats and their causes.
constexpr LossCounter kReadoutLosses[] = {
    {8, "time filter"},
    {12, "cut off at a buffer's end"},
    {20, "larger than a block"},
    {63, "not delivered to the tape server"},
};

// One seed of the readout's scenario.
class Scenario : public ScenarioBase {
 public:
  using ScenarioBase::ScenarioBase;
  ~Scenario() override { end_all(); }

 private:
  pid_t emulator_ = -1;
  int exec_ = 0;
  int emulators_started_ = 0;
  bool going_ = false;
  bool paused_ = false;
  std::map<unsigned, unsigned long long> produced_;  // run tag -> events

  void start() override;
  void step() override;
  void stop_run() override;
  void go() override;
  void end_emulator() override;
  void check(Totals& totals) override;

  std::string exec_log() const override { return dir_ + "/vxreadout.out"; }
  std::vector<StormAction> storm_actions() const override {
    return {{"ack", nullptr, RcOutcome::Done},
            {"ts-status", nullptr, RcOutcome::Done},
            {"eb-status", nullptr, RcOutcome::Done},
            {"get-spectrum", "Stat", RcOutcome::Done, true},
            {"release-spectrum", "Stat", RcOutcome::Done, true}};
  }

  void start_readout();
  void start_emulator();
  void act(const char* name, const char* text = nullptr);
  void end_all();
};

void Scenario::start_readout() {
  assignNetInt("Format_Option", 0, 1, 2);  // MBS: run start and stop markers
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  assignNetInt("DACQ_HistEnable", 0, 1, 1);
  assignNetInt("Xfer_Option", 0, 1, tape_faults_ ? 1 : 3);
  assignNetInt("Xfer_Overlap", 0, 1, tape_faults_ ? 0 : pick(2));
  pid_t launcher = spawn({"vxreadout", "acct"}, dir_ + "/vxreadout.out");
  if (launcher < 0 || reap(launcher, 20s) != 0) fail("vxreadout did not start");
  RcExec exec = rc_wait_exec(20);
  if (!rc_exec_running(exec)) fail("the readout's exec does not run");
  exec_ = exec.pid;
  pid_t sas = spawn({"sasctl", "create", "Stat", "4096"}, dir_ + "/sasctl.out");
  if (sas < 0 || reap(sas, 10s) != 0) fail("sasctl create Stat failed");
}

void Scenario::start_emulator() {
  unsigned first_run = static_cast<unsigned>(emulators_started_ * 1000 + 1);
  std::string report = dir_ + "/produced." + std::to_string(emulators_started_);
  // Rates that fill a buffer in a few actions, and sometimes at once.
  const char* rates[] = {"2000", "20000", "0"};
  const char* rate = rates[pick(3)];
  emulator_ = spawn({"x2vb-emu", "--rate", rate, "--tag-runs", "--first-run", std::to_string(first_run), "--report",
                     report, "--wait", "30"},
                    dir_ + "/emu." + std::to_string(emulators_started_) + ".out");
  if (emulator_ < 0) fail("cannot start x2vb-emu");
  // Its stop signals are handled once it has said where the module is.
  std::string log = dir_ + "/emu." + std::to_string(emulators_started_) + ".out";
  if (!wait_until([&] { return read_file(log).find("x2vb-emu: X2VB module") != std::string::npos; }, 10s))
    fail("x2vb-emu does not start");
  ++emulators_started_;
}

// Ends the emulator and takes its report: events per run tag.
void Scenario::end_emulator() {
  const std::string report = end_emulator_process(&emulator_, "x2vb-emu", emulators_started_ - 1);
  if (report.empty()) return;
  std::ifstream in(report);
  std::string word;
  unsigned run = 0;
  unsigned long long events = 0;
  while (in >> word >> run >> word >> events) produced_[run] += events;
}

void Scenario::act(const char* name, const char* text) {
  acctkit::act(name, text);
  ++actions_done_;
}

void Scenario::stop_run() {
  act("stop");
  if (going_) {
    take_counters(kReadoutLosses);
    ++runs_;
  }
  going_ = false;
  paused_ = false;
}

void Scenario::go() {
  act("go");
  if (net("DACQ_State") != 2) fail("go did not lead to going (state %d)", net("DACQ_State"));
  going_ = true;
}

void Scenario::end_all() {
  if (emulator_ > 0) {
    kill(emulator_, SIGKILL);
    reap(emulator_, 5s);
    emulator_ = -1;
  }
  if (exec_ > 0) {
    kill(exec_, SIGKILL);
    exec_ = 0;
  }
  if (sink_ > 0) {
    kill(sink_, SIGKILL);
    reap(sink_, 5s);
    sink_ = -1;
  }
}

void Scenario::start() {
  start_tape_server();
  start_readout();
  act("setup");
  act("stop");
  go();
  start_emulator();
}

void Scenario::step() {
  switch (pick(12)) {
    case 0:
    case 1:
      new_run();
      break;
    case 2:  // flush, then (sometimes) stop at once
      if (!going_) break;
      act("flush");
      if (pick(2)) {
        stop_run();
        go();
      }
      break;
    case 3:
      if (!going_) break;
      act("pause");
      dwell();
      act("pause");
      break;
    case 4: {  // operations of a stopped readout
      stop_run();
      const char* stopped_ops[] = {"setup", "zero", "clear-stats"};
      act(stopped_ops[pick(3)]);
      go();
      break;
    }
    case 5:
      act("get-spectrum", "Stat");
      break;
    case 6:
      act("release-spectrum", "Stat");
      break;
    case 7:
      act(pick(2) ? "release-spectra" : "get-spectrum", "Stat");
      break;
    case 10:  // the tape server killed and started again
      if (tape_faults_) {
        restart_sink();
        break;
      }
      [[fallthrough]];
    case 11:  // reset while going: what the module took goes into the run first
      if (going_ && pick(2)) {
        act("reset");
        ++faults_;
        break;
      }
      [[fallthrough]];
    default:  // the emulator killed and started again
      end_emulator();
      start_emulator();
      ++faults_;
      break;
  }
}

// Decodes the stored blocks and checks the invariant.
void Scenario::check(Totals& totals) {
  struct Where {
    int segment;
    int copies;
  };
  std::map<std::pair<unsigned, unsigned>, Where> seen;  // (tag, number)
  StoredRuns stored;
  stored.read(dir_, [&](const unsigned char* record, int words, int segment) {
    // 0x1FF8<number 15-0>, 0x2FF8<number 31-16>, then the items; the first
    // item carries the emulator's run tag.
    unsigned lsw = 0, msw = 0, tag = 0;
    bool have_l = false, have_m = false, have_tag = false;
    for (int w = 0; w < words; ++w) {
      std::uint32_t word = record_word(record, w);
      if (!have_l && (word >> 16) == 0x1FF8) {
        lsw = word & 0xFFFF;
        have_l = true;
      } else if (have_l && !have_m && (word >> 16) == 0x2FF8) {
        msw = word & 0xFFFF;
        have_m = true;
      } else if (have_m && !have_tag) {
        tag = word & 0xFFFF;
        have_tag = true;
      }
    }
    if (!have_tag) {
      stored.note("an event without number or tag");
      return;
    }
    Where& w = seen[{tag, (msw << 16) | lsw}];
    ++w.copies;
    w.segment = segment;
    stored.place(tag, segment, "events", "readout runs");
  }, transfer_errors_ > 0);
  if (!stored.problem().empty()) fail("%s", stored.problem().c_str());

  unsigned long long produced = 0, delivered = 0;
  for (auto& [key, where] : seen) {
    if (where.copies > 1) fail("event %u of emulator run %u stored %d times", key.second, key.first, where.copies);
    auto p = produced_.find(key.first);
    if (p == produced_.end() || key.second >= p->second)
      fail("event %u of emulator run %u stored but never produced", key.second, key.first);
  }
  std::string first_missing;
  for (auto& [tag, events] : produced_) {
    produced += events;
    unsigned long long got = 0;
    for (auto it = seen.lower_bound({tag, 0}); it != seen.end() && it->first.first == tag; ++it) ++got;
    delivered += got;
    if (got < events && first_missing.empty()) {
      unsigned number = 0;
      while (number < events && seen.count({tag, number})) ++number;
      first_missing = "; first missing: event " + std::to_string(number) + " of emulator run " + std::to_string(tag);
    }
  }
  const std::string lost = settle(produced, delivered, lost_, runs_, totals, first_missing);
  std::printf("seed %u: ok, %ld runs, %llu events produced, %llu delivered, %s\n", seed_, runs_, produced, delivered,
              lost.c_str());
}

// One seed of the readout's scenario.
void run_readout_seed(unsigned seed, int actions, bool storm, double min_seconds, Totals& totals) {
  Scenario s(seed, actions);
  s.set_storm(storm, min_seconds);
  s.run(totals);
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("vxdaq-acct");
  long seed = 1, seeds = 1, actions = 12;
  double duration = 0;
  bool keep = false, storm = false;
  double min_seconds = 0;
  bool readout = true, merger = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(ACCT_USAGE, stdout);
      return 0;
    }
    if (arg == "--keep") {
      keep = true;
      continue;
    }
    if (arg == "--storm") {
      storm = true;
      continue;
    }
    if (arg == "--scenario") {
      std::string_view which = value ? value : "";
      if (which != "readout" && which != "merger" && which != "both")
        return cli_usage_error("--scenario takes readout, merger or both");
      readout = which != "merger";
      merger = which != "readout";
      ++i;
      continue;
    }
    bool ok = value != nullptr;
    if (arg == "--seed")
      ok = ok && cli_parse_long(value, 0, 0x7FFFFFFF, &seed);
    else if (arg == "--seeds")
      ok = ok && cli_parse_long(value, 1, 1000000, &seeds);
    else if (arg == "--actions")
      ok = ok && cli_parse_long(value, 0, 100000, &actions);
    else if (arg == "--duration")
      ok = ok && cli_parse_double(value, &duration) && duration > 0;
    else if (arg == "--min-seconds")
      ok = ok && cli_parse_double(value, &min_seconds) && min_seconds >= 0;
    else
      return cli_usage_error("unknown option %.*s", static_cast<int>(arg.size()), arg.data());
    if (!ok) return cli_usage_error("%.*s needs a number", static_cast<int>(arg.size()), arg.data());
    ++i;
  }
  if (storm) g_replay_options += " --storm";
  if (min_seconds > 0) g_replay_options += " --min-seconds " + std::to_string(static_cast<long>(min_seconds));
  const char* bin = std::getenv("VXDAQ_BIN");
  if (bin && *bin) {
    g_bin = bin;
  } else {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return cli_fail("cannot find the programs: set VXDAQ_BIN");
    self[n] = 0;
    g_bin = self;
    g_bin = g_bin.substr(0, g_bin.rfind('/'));
  }
  std::signal(SIGPIPE, SIG_IGN);

  Totals totals, merger_totals;
  auto start = Clock::now();
  for (long s = seed;; ++s) {
    const unsigned u = static_cast<unsigned>(s);
    const int n = static_cast<int>(actions);
    if (readout)
      run_seed("readout", u, n, keep, totals, [&](Totals& t) { run_readout_seed(u, n, storm, min_seconds, t); });
    if (merger)
      run_seed("merger", u, n, keep, merger_totals,
               [&](Totals& t) { run_merger_seed(u, n, storm, min_seconds, t); });
    if (duration > 0) {
      if (std::chrono::duration<double>(Clock::now() - start).count() >= duration) break;
    } else if (s + 1 >= seed + seeds) {
      break;
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (readout)
    std::printf("vxdaq-acct: %ld seeds (%ld failed) in %.0f s: %s\n", totals.seeds, totals.failed, elapsed,
                summary(totals, "events").c_str());
  if (merger)
    std::printf("vxdaq-acct merger: %ld seeds (%ld failed) in %.0f s: %s\n", merger_totals.seeds,
                merger_totals.failed, elapsed, summary(merger_totals, "items").c_str());
  if (storm)
    std::printf("vxdaq-acct storm: %ld requests of the storm's agents, every one answered as its own; the exec took "
                "no action nobody sent\n",
                totals.storm_requests + merger_totals.storm_requests);
  totals.failed += merger_totals.failed;
  return totals.failed == 0 ? 0 : 1;
}
