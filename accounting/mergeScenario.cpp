// The merger's scenario of vxdaq-acct: tsmerger on a private node, fed by
// asp-emu (--tag-runs: every ADC Data item names its ASP and number, and the
// emulator reports which items each run produced), shipping to xfer-sink.
// Random actions and faults from the seed; then the stored blocks are decoded
// and checked:
//
//   - every item the emulator produced is stored exactly once, or counted
//     in one of the merger's loss counters (elements 12, 13, 21, 22, 23, 25
//     and 31 of DACQ_Stats, read after each stop and summed over the runs);
//   - no item lies outside a run's start and stop markers, and the items of
//     one emulator run all lie in one of the merger's runs.
//
// Runs end as they should at an experiment: the front ends are held first
// (the emulator's SIGUSR1, answered once the unit in hand is written), then
// the merger is stopped; the merger goes first, then the front ends start
// their next run at a common Sync Pulse (SIGUSR2).
#include "accounting/mergeScenario.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/runControl.h"
#include "netvar/netVar.h"
#include "sim/aspEmu.h"

namespace acctkit {
namespace {

using namespace std::chrono_literals;

// Loss counters of the merger's DACQ_Stats and their causes.
constexpr LossCounter kMergerLosses[] = {
    {12, "discarded at stop"},
    {13, "drained after an item out of order"},
    {21, "drained before a run's first common Sync Pulse"},
    {22, "drained after an Unknown item"},
    {23, "dropped with an overrun queue"},
    {25, "dropped by a reset"},
    {31, "not delivered to the tape server"},
};
constexpr int kStatSilentInputs = 24;
constexpr int kMbs = 2;  // run start and stop markers

class MergeScenario : public ScenarioBase {
 public:
  using ScenarioBase::ScenarioBase;
  ~MergeScenario() override { end_all(); }

 private:
  pid_t merger_ = -1;
  pid_t emulator_ = -1;
  std::vector<int> asps_;
  std::string rate_;
  int emulators_started_ = 0;
  unsigned run_tag_ = 1;       // the emulator's current run
  unsigned next_item_ = 0;     // where the next emulator numbers its items from
  unsigned long long next_start_ = 0;  // its first Sync Pulse when the clock goes on
  bool going_ = false;
  bool reset_going_ = false;  // reset while going: the run reads stopped until its stop
  long silent_ = 0;
  // Per ASP: first item number -> (count, run tag).
  std::map<int, std::map<unsigned, std::pair<unsigned, unsigned>>> produced_;

  std::string emu_log(int n) const { return dir_ + "/emu." + std::to_string(n) + ".out"; }

  void start() override;
  void step() override;
  void stop_run() override;
  void go() override;
  void end_emulator() override;
  void check(Totals& totals) override;

  std::string exec_log() const override { return dir_ + "/tsmerger.out"; }
  std::vector<StormAction> storm_actions() const override {
    return {{"ts-status", nullptr, RcOutcome::Done},
            {"eb-status", nullptr, RcOutcome::Done},
            {"flush", nullptr, RcOutcome::Undefined},  // the readout's alone
            {"get-spectrum", "Stat 0", RcOutcome::Done, true},
            {"release-spectrum", "Stat", RcOutcome::Done, true}};
  }
  // A user event is one request of three codes (clear, parts, inject).
  std::vector<std::pair<int, int>> composite_steps() const override { return {{2, 10}, {2, 11}, {2, 12}}; }

  void act(const char* name, const char* text = nullptr, bool refusal_expected = false);
  void set_asps(const std::vector<int>& asps);
  void start_merger();
  void start_emulator(bool restart_clock);
  void hold();
  void resume();
  void end_all();
};

void MergeScenario::act(const char* name, const char* text, bool refusal_expected) {
  const bool done = acctkit::act(name, text);
  ++actions_done_;
  if (done == refusal_expected) fail("%s was %s", name, done ? "done, not refused" : "refused");
}

void MergeScenario::set_asps(const std::vector<int>& asps) {
  for (int n = 0; n < 8; ++n) assignNetInt("Merge_AspsInUse", n, 1, 0);
  for (int n : asps) assignNetInt("Merge_AspsInUse", n, 1, 1);
}

void MergeScenario::start_merger() {
  assignNetInt("Format_Option", 0, 1, kMbs);  // run start and stop markers
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  assignNetInt("DACQ_HistEnable", 0, 1, 1);
  assignNetInt("Xfer_Option", 0, 1, tape_faults_ ? 1 : 3);
  assignNetInt("Xfer_Overlap", 0, 1, tape_faults_ ? 0 : pick(2));
  assignNetInt("Merge_OutputAll", 0, 1, pick(4) == 0 ? 1 : 0);
  merger_ = spawn({"tsmerger", "-f"}, dir_ + "/tsmerger.out");
  if (merger_ < 0) fail("cannot start tsmerger");
  RcExec exec = rc_wait_exec(20);
  if (!rc_exec_running(exec)) fail("the merger's exec does not run");
  pid_t sas = spawn({"sasctl", "create", "Stat", "4096"}, dir_ + "/sasctl.out");
  if (sas < 0 || reap(sas, 10s) != 0) fail("sasctl create Stat failed");
}

// A new emulator numbers its items on from the last one's and tags the
// merger's current run; its clock goes on, or starts again from the
// beginning (a front end restarted), which the merger must survive.
void MergeScenario::start_emulator(bool restart_clock) {
  std::string list;
  for (int n : asps_) list += (list.empty() ? "" : ",") + std::to_string(n);
  const int n = emulators_started_;
  std::vector<std::string> args = {"asp-emu", "--asps", list, "--rate", rate_, "--tag-runs", "--first-run",
                                   std::to_string(run_tag_), "--first-item", std::to_string(next_item_),
                                   "--report", dir_ + "/produced." + std::to_string(n), "--wait", "30",
                                   "--interleave", std::to_string(pick(40)), "--jitter", std::to_string(pick(30)),
                                   "--per-sync", std::to_string(50 + pick(200)), "--seed", std::to_string(seed_)};
  if (!restart_clock && next_start_) {
    args.push_back("--start");
    args.push_back(std::to_string(next_start_));
  }
  emulator_ = spawn(args, emu_log(n));
  if (emulator_ < 0) fail("cannot start asp-emu");
  const std::string first = "asp-emu: run " + std::to_string(run_tag_) + "\n";
  if (!wait_until([&] { return read_file(emu_log(n)).find(first) != std::string::npos; }, 20s))
    fail("asp-emu does not start");
  ++emulators_started_;
}

// Ends the emulator and takes its report: items per ASP and run.
void MergeScenario::end_emulator() {
  const std::string report = end_emulator_process(&emulator_, "asp-emu", emulators_started_ - 1);
  if (report.empty()) return;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    unsigned run = 0, first = 0, items = 0;
    int asp = 0;
    unsigned long long start = 0;
    if (std::sscanf(line.c_str(), "run %u asp %d first %u items %u", &run, &asp, &first, &items) == 4) {
      if (items) produced_[asp][first] = {items, run};
    } else if (std::sscanf(line.c_str(), "next-item %u", &first) == 1) {
      // Numbers past 2^25 would name earlier items again.
      if (first >= ASP_EMU_ITEM_NUMBERS) fail("asp-emu ran out of item numbers (%u)", first);
      next_item_ = first;
    } else if (std::sscanf(line.c_str(), "next-start %llx", &start) == 1) {
      next_start_ = start;
    }
  }
}

void MergeScenario::hold() {
  if (emulator_ <= 0) return;
  const int n = emulators_started_ - 1;
  const std::string held = "asp-emu: run " + std::to_string(run_tag_) + " held\n";
  kill(emulator_, SIGUSR1);
  if (!wait_until([&] { return read_file(emu_log(n)).find(held) != std::string::npos; }, 10s))
    fail("asp-emu does not hold run %u", run_tag_);
}

void MergeScenario::resume() {
  if (emulator_ <= 0) return;
  const int n = emulators_started_ - 1;
  ++run_tag_;
  const std::string line = "asp-emu: run " + std::to_string(run_tag_) + "\n";
  kill(emulator_, SIGUSR2);
  if (!wait_until([&] { return read_file(emu_log(n)).find(line) != std::string::npos; }, 10s))
    fail("asp-emu does not start run %u", run_tag_);
}

// The counters are final once stop has answered; go clears them.
void MergeScenario::stop_run() {
  hold();
  act("stop");
  if (going_) {
    take_counters(kMergerLosses);
    silent_ += net("DACQ_Stats", kStatSilentInputs);
    ++runs_;
  }
  going_ = false;
  reset_going_ = false;
}

void MergeScenario::go() {
  act("go");
  if (net("DACQ_State") != 2) fail("go did not lead to going (state %d)", net("DACQ_State"));
  going_ = true;
  resume();
}

void MergeScenario::end_all() {
  for (pid_t* pid : {&emulator_, &merger_, &sink_}) {
    if (*pid > 0) {
      kill(*pid, SIGKILL);
      reap(*pid, 5s);
      *pid = -1;
    }
  }
}

void MergeScenario::start() {
  start_tape_server();
  // One to three ASPs of the eight.
  std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  std::shuffle(all.begin(), all.end(), random_);
  asps_.assign(all.begin(), all.begin() + 1 + pick(3));
  std::sort(asps_.begin(), asps_.end());
  set_asps(asps_);
  // Items per second per ASP; a seed stays well inside the item numbers.
  const char* rates[] = {"20000", "200000", "1000000"};
  rate_ = rates[pick(3)];
  start_merger();
  act("setup");
  act("stop");
  act("go");
  going_ = true;
  start_emulator(false);
}

void MergeScenario::step() {
  switch (pick(10)) {
    case 0:
    case 1:
      new_run();
      break;
    case 2:
      act("pause");
      dwell();
      act("pause");
      break;
    case 3: {  // operations of a stopped merger
      stop_run();
      const char* stopped_ops[] = {"setup", "reset", "zero", "clear-stats"};
      act(stopped_ops[pick(4)]);
      go();
      break;
    }
    case 4: {  // a set-up refused (seven ASPs), then a good one
      stop_run();
      set_asps({0, 1, 2, 3, 4, 5, 6});
      act("setup", nullptr, true);
      act("go", nullptr, true);
      set_asps(asps_);
      act("setup");
      go();
      ++faults_;
      break;
    }
    case 5:
      if (pick(2))
        act("get-spectrum", "Stat 0");
      else
        act("release-spectrum", "Stat");
      break;
    case 6: {  // a user event among the merged items (no ADC Data words)
      // A lost block's user event would count among the lost items,
      // which the emulators' reports cannot tell apart: those seeds kill
      // the tape server instead.
      if (tape_faults_) {
        restart_sink();
        break;
      }
      if (reset_going_) break;  // the run control takes user events only into a run that reads going
      const std::uint32_t words[] = {0x1, 0x2, 0x3};
      RcResult r = rc_user_event(words, 10);
      ++actions_done_;
      if (r.outcome != RcOutcome::Done) fail("user-event: %s %s", rc_outcome_name(r.outcome), r.reason.c_str());
      for (int code : {10, 11, 12}) note_sent(2, code);
      break;
    }
    case 7:  // reset while going, the front ends producing: what waits is dropped, and counted
      act("reset");
      reset_going_ = true;
      ++faults_;
      break;
    default: {  // the front ends end and start again while going
      end_emulator();
      const bool restart_clock = pick(2) == 0;
      start_emulator(restart_clock);
      ++faults_;
      break;
    }
  }
}

void MergeScenario::check(Totals& totals) {
  std::map<std::pair<int, unsigned>, int> copies;  // (ASP, item number)
  auto tag_of = [&](int asp, unsigned number, unsigned* tag) {
    auto& runs = produced_[asp];
    auto it = runs.upper_bound(number);
    if (it == runs.begin()) return false;
    --it;
    if (number >= it->first + it->second.first) return false;
    *tag = it->second.second;
    return true;
  };
  StoredRuns stored;
  stored.read(dir_, [&](const unsigned char* record, int words, int segment) {
    for (int w = 0; w + 1 < words; w += 2) {
      int asp = 0;
      std::uint32_t number = 0;
      if (!aspEmu_identity(record_word(record, w), &asp, &number)) continue;
      ++copies[{asp, number}];
      unsigned tag = 0;
      if (!tag_of(asp, number, &tag))
        stored.note("item " + std::to_string(number) + " of ASP " + std::to_string(asp) + " stored but never produced");
      else
        stored.place(tag, segment, "items", "merger runs");
    }
  }, transfer_errors_ > 0);
  if (!stored.problem().empty()) fail("%s", stored.problem().c_str());
  for (auto& [key, n] : copies)
    if (n > 1) fail("item %u of ASP %d stored %d times", key.second, key.first, n);
  unsigned long long produced = 0;
  for (auto& [asp, runs] : produced_)
    for (auto& [first, run] : runs) produced += run.first;
  const std::string lost = settle(produced, copies.size(), lost_, runs_, totals, "");
  std::printf("seed %u merger: ok, %ld runs, %llu items produced, %zu delivered, %s%s\n", seed_, runs_, produced,
              copies.size(), lost.c_str(), silent_ ? "; an input reported silent" : "");
}

}  // namespace

void run_merger_seed(unsigned seed, int actions, bool storm, double min_seconds, Totals& totals) {
  MergeScenario s(seed, actions);
  s.set_storm(storm, min_seconds);
  s.run(totals);
}

}  // namespace acctkit
