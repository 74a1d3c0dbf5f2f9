// Black-box tests of the run records: real execs on the simulated node,
// driven by runctl and by a plain agent, each run's row read back from the
// database and compared with what runctl status printed after the stop.
// Every wait has a deadline.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "netvar/netVar.h"
#include "records/runDb.h"
#include "testkit/testkit.h"
#include "tools/runctl/tests/runctlTestKit.h"

namespace {

using namespace std::chrono_literals;

// The counters `runctl status` printed: element -> value. Counts carry
// thousands separators ("2,048"); the rate after them may carry a unit.
std::map<int, long long> printed_counters(const std::string& page) {
  // The page is read line by line and each match stores its counter under its element number, so
  // an element printed twice would keep only its last value.
  std::map<int, long long> counters;
  // regex_match takes the whole line, so only the current counters count: the lost exec's counters
  // are printed indented by two spaces and never match. The lazy label is followed by the value
  // with its separators and then the rate, with an optional unit, at the end of the line. For
  // example, "DACQ_Stats 2   events ... 20   0" gives element 2, value 20.
  static const std::regex line(R"(^DACQ_Stats (\d+) .*? (-?[\d,]+) +(-?[\d.]+ ?[kMG]?)$)");
  std::istringstream in(page);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    std::string digits = m[2];
    // The separators go before the conversion, so "4,096" becomes 4096; stoll would stop at the
    // first comma.
    std::erase(digits, ',');
    counters[std::stoi(m[1])] = std::stoll(digits);
  }
  return counters;
}

// The run's row once it has reached `state` (the record thread writes it
// shortly after the exec answered), or a row with end_state "" at the deadline.
RunRow row_when(long long run, const char* state) {
  // The row is copied out each time it is found, so at the deadline the caller gets the last row
  // seen, in whatever state it had reached, and its assertion on end_state shows where it stopped.
  RunRow row;
  testkit_wait_until(
      [&] {
        // The database is opened and closed on every poll, so rows written meanwhile by the exec
        // or runctl are read fresh each time.
        RunDb* db = nullptr;
        std::string error;
        if (rundb_open(rundb_path(), true, 100, &db, &error) != 0) return false;
        RunRow got;
        const bool found = rundb_get(db, run, &got) == 0;
        rundb_close(db);
        if (found) row = got;
        return found && row.end_state == state;
      },
      10s);
  return row;
}

std::vector<RunRow> all_runs() {
  // An empty list is returned when the database cannot be opened, so a row-count check then fails
  // on 0 instead of reading a null handle.
  std::vector<RunRow> rows;
  RunDb* db = nullptr;
  std::string error;
  if (rundb_open(rundb_path(), true, 100, &db, &error) != 0) return rows;
  rundb_list(db, 0, &rows);
  rundb_close(db);
  return rows;
}

class ReadoutRuns : public ::testing::Test {
 protected:
  // -1 until start_exec has read PID_EXEC, so TearDown kills nothing if SetUp failed before that.
  pid_t exec = -1;
  std::string dir = testkit_dir();
  std::string output = dir + "/vxreadout.out";

  void start_exec(const std::string& out) {
    // The launcher forks the exec and then ends, so its exit status 0 means the start went
    // through, and the exec itself is not this process's child.
    pid_t launcher = testkit_spawn({testkit_program("vxreadout"), "sim"}, out);
    ASSERT_EQ(testkit_wait_child(launcher, 20s), 0) << read_file(out);
    ASSERT_TRUE(testkit_wait_until(
        [&] { return net("PID_EXEC") > 0 && net("PID_EXEC") != 255 && net("PID_EXEC") != exec; }, 10s));
    exec = net("PID_EXEC");
    ASSERT_TRUE(testkit_wait_until(
        [&] { return read_file(out).find("SIGBUS and SIGSEGV traps setup") != std::string::npos; }, 20s))
        << read_file(out);
  }
  void SetUp() override {
    // Events are counted without a tape server once they are histogrammed.
    assignNetInt("DACQ_HistEnable", 0, 1, 1);
    // Both NetVars are written before start_exec, so the exec finds them in place from its first
    // moment.
    assignNetInt("Format_Option", 0, 1, 2);
    start_exec(output);
  }
  void TearDown() override {
    if (exec > 0) kill(exec, SIGKILL);
  }
  void events(int buffers) {
    // With 5 events per buffer, events(4) sends 20 events and events(2) sends 10, which are the
    // counts the tests expect.
    pid_t emulator = testkit_spawn(
        {testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--buffers", std::to_string(buffers)},
        dir + "/emu.out");
    ASSERT_EQ(testkit_wait_child(emulator, 20s), 0) << read_file(dir + "/emu.out");
  }
  // As an agent outside the run-control library does it.
  void plain_agent(int code) {
    // The code goes into EXEC_Action before the signal, so the exec finds it when the signal is
    // handled. The exec clearing EXEC_Action to 0 is its answer.
    assignNetInt("EXEC_Action", 0, 1, code);
    ASSERT_EQ(kill(exec, SIGUSR1), 0);
    ASSERT_TRUE(testkit_wait_until([] { return net("EXEC_Action") == 0; }, 10s));
  }
};

TEST_F(ReadoutRuns, ARunGetsOneRowWithTheCountersStatusPrintedAfterItsStop) {
  // setup and then stop come before the go because a go takes effect only from the stopped state.
  // The comment holds a comma and quotes so that the CSV listing below has to quote and escape it.
  for (const char* step : {"setup", "stop"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  TestkitResult go = runctl({"go", "--comment", "beam on, target \"Au\""});
  ASSERT_EQ(go.status, 0) << go.err;
  EXPECT_EQ(net("DACQ_RunNumber"), 1);
  EXPECT_NE(runctl({"status"}).out.find("run            1 (going)"), std::string::npos);
  events(4);
  ASSERT_EQ(runctl({"stop"}).status, 0);
  TestkitResult status = runctl({"status"});
  const std::map<int, long long> printed = printed_counters(status.out);
  // More than five counters parsed shows the regex matched the page at all before any value is
  // compared.
  ASSERT_GT(printed.size(), 5u) << status.out;
  // Element 2 counts events: 4 buffers of 5 events each.
  ASSERT_EQ(printed.at(2), 20) << status.out;

  RunRow row = row_when(1, RUNDB_STOPPED);
  ASSERT_EQ(row.end_state, RUNDB_STOPPED);
  EXPECT_EQ(row.program, "readout");
  EXPECT_EQ(row.comment, "beam on, target \"Au\"");
  // 64 characters is the length of a SHA-256 digest written as hex.
  EXPECT_EQ(row.config_sha256.size(), 64u);
  EXPECT_NE(row.config_json.find("\"X2VB_BufferSize\""), std::string::npos);
  const std::vector<long long> stats = rundb_stats(row.stats_json);
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(RUNDB_STATS));
  // Each counter status printed after the stop must equal the one stored in the row, so the row
  // holds the counters as they were at the stop.
  for (const auto& [element, value] : printed) EXPECT_EQ(stats[static_cast<std::size_t>(element)], value) << element;
  EXPECT_EQ(all_runs().size(), 1u);

  // The comment went with that go only.
  ASSERT_EQ(runctl({"go"}).status, 0);
  ASSERT_EQ(runctl({"stop"}).status, 0);
  EXPECT_EQ(row_when(2, RUNDB_STOPPED).comment, "");

  TestkitResult csv = runctl({"runs", "--csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("1,readout,"), std::string::npos) << csv.out;
  // In the CSV row the field is quoted and each inner quote is doubled, so the comment appears as
  // "beam on, target ""Au""".
  EXPECT_NE(csv.out.find(",stopped,20,0,\"beam on, target \"\"Au\"\"\","), std::string::npos) << csv.out;
  TestkitResult last = runctl({"runs", "--last", "1"});
  EXPECT_EQ(last.status, 0);
  // --last 1 keeps the listing to the newest run, and the whole output comes to exactly two lines.
  EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 2) << last.out;
}

TEST_F(ReadoutRuns, ARunAPlainAgentStartsAndStopsGetsItsRow) {
  ASSERT_EQ(runctl({"setup"}).status, 0);
  // runctl names SIGUSR1 action 1 as stop. The next call's code 2 leaves DACQ_State at 2, going,
  // so the row comes from the exec alone, without runctl.
  plain_agent(1);
  plain_agent(2);
  EXPECT_EQ(net("DACQ_State"), 2);
  events(2);
  plain_agent(1);
  RunRow row = row_when(1, RUNDB_STOPPED);
  EXPECT_EQ(row.end_state, RUNDB_STOPPED);
  // events(2) means 2 buffers of 5 events, so 10.
  EXPECT_EQ(row.events, 10);
}

// kill -9 while going: the next exec closes the run with the counters the
// dead one last published, says so, and numbers on from it.
TEST_F(ReadoutRuns, ARunWhoseExecDiedEndsAbnormallyAndTheNextNumberIsHigher) {
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  events(3);
  // The wait for all 15 events (3 buffers of 5) to be published, and for the row to show the run
  // as going, comes before the kill, so the row's counters can only come from the dead exec's last
  // published values.
  ASSERT_TRUE(testkit_wait_until([] { return net("DACQ_Stats", 2) == 15; }, 10s));
  ASSERT_EQ(row_when(1, RUNDB_GOING).end_state, RUNDB_GOING);
  kill(exec, SIGKILL);
  ASSERT_TRUE(testkit_wait_until([&] { return gone(exec); }, 10s));
  const std::string second = dir + "/second.out";
  // start_exec waits for a PID other than the killed one, so the message checked next comes from
  // the new exec.
  start_exec(second);
  EXPECT_NE(read_file(second).find("Run 1 ended abnormally: its exec ended while it was going"), std::string::npos)
      << read_file(second);
  RunRow row = row_when(1, RUNDB_ABNORMAL);
  EXPECT_EQ(row.end_state, RUNDB_ABNORMAL);
  EXPECT_EQ(row.events, 15);
  EXPECT_NE(row.stopped_utc, "");
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  // The new run is numbered 2, one past the run closed abnormally.
  EXPECT_EQ(net("DACQ_RunNumber"), 2);
  EXPECT_EQ(row_when(2, RUNDB_GOING).end_state, RUNDB_GOING);
}

TEST_F(ReadoutRuns, RunsClosesARunWhoseExecIsGone) {
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  ASSERT_EQ(row_when(1, RUNDB_GOING).end_state, RUNDB_GOING);
  kill(exec, SIGKILL);
  ASSERT_TRUE(testkit_wait_until([&] { return gone(exec); }, 10s));
  // The exec is already gone, so -1 keeps TearDown from killing a PID the system may hand to
  // another process.
  exec = -1;
  TestkitResult runs = runctl({"runs"});
  EXPECT_EQ(runs.status, 0) << runs.err;
  EXPECT_NE(runs.err.find("run 1 was going but its exec is gone"), std::string::npos) << runs.err;
  EXPECT_NE(runs.out.find("ended abnormally"), std::string::npos) << runs.out;
  // The first listing closed the row, so a second listing finds nothing to close and writes
  // nothing to stderr.
  EXPECT_EQ(runctl({"runs"}).err, "") << "said once";
}

TEST_F(ReadoutRuns, ConfigurationLoadIsRefusedWhileGoingAndRoundTripsWhenStopped) {
  const std::string saved = dir + "/config.json";
  ASSERT_EQ(runctl({"config", "save", saved}).status, 0);
  ASSERT_EQ(runctl({"set", "TS_Server", "elsewhere"}).status, 0);
  // "-" stands for the node's current values here, so the diff shows only the TS_Server change
  // made since the save.
  TestkitResult diff = runctl({"config", "diff", saved, "-"});
  EXPECT_EQ(diff.status, 0);
  EXPECT_EQ(diff.out, "TS_Server: \"\" -> \"elsewhere\"\n");
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  // A load while going is refused with exit status 1 and leaves the live values as they were.
  TestkitResult refused = runctl({"config", "load", saved});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("a run is going"), std::string::npos) << refused.err;
  ASSERT_EQ(runctl({"stop"}).status, 0);
  ASSERT_EQ(runctl({"config", "load", saved}).status, 0);
  const std::string again = dir + "/again.json";
  ASSERT_EQ(runctl({"config", "save", again}).status, 0);
  // After the load, a fresh save is byte for byte the first one, so save and load round-trip
  // exactly.
  EXPECT_EQ(read_file(again), read_file(saved));
  // run:1 reads the configuration stored in run 1's row, which still holds "elsewhere" from its
  // go, although the live value was restored since.
  EXPECT_EQ(runctl({"config", "diff", "run:1", saved}).out, "TS_Server: \"elsewhere\" -> \"\"\n")
      << "run 1 kept the configuration of its go";
  EXPECT_EQ(runctl({"config", "diff", saved, "-"}).out, "");
}

TEST(MergerRuns, AMergeRunGetsOneRowWithTheCountersStatusPrintedAfterItsStop) {
  const std::string dir = testkit_dir();
  // Elements 1 and 3 match the emulator's --asps 1,3 below.
  assignNetInt("Merge_AspsInUse", 1, 1, 1);
  assignNetInt("Merge_AspsInUse", 3, 1, 1);
  assignNetInt("DACQ_PollTicks", 0, 1, 100);  // the merger polls its inputs
  pid_t merger = testkit_spawn({testkit_program("tsmerger"), "-f"}, dir + "/tsmerger.out");
  ASSERT_GT(merger, 0);
  // runctl wait returns once an exec runs. The merger needs no setup, so stop and then go start
  // the run.
  ASSERT_EQ(runctl({"wait"}).status, 0) << read_file(dir + "/tsmerger.out");
  for (const char* step : {"stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  TestkitResult emu =
      testkit_run({testkit_program("asp-emu"), "--asps", "1,3", "--items", "1024", "--rate", "0"}, "", 20s);
  ASSERT_EQ(emu.status, 0) << emu.err;
  // 1024 items from each of the two inputs come to 2048 in element 1, whose label is "items
  // added".
  ASSERT_TRUE(testkit_wait_until([] { return net("DACQ_Stats", 1) >= 2048; }, 10s)) << read_file(dir + "/tsmerger.out");
  ASSERT_EQ(runctl({"stop"}).status, 0);
  TestkitResult status = runctl({"status"});
  const std::map<int, long long> printed = printed_counters(status.out);
  ASSERT_GT(printed.size(), 5u) << status.out;
  RunRow row = row_when(1, RUNDB_STOPPED);
  ASSERT_EQ(row.end_state, RUNDB_STOPPED);
  EXPECT_EQ(row.program, "merger");
  const std::vector<long long> stats = rundb_stats(row.stats_json);
  ASSERT_EQ(stats.size(), static_cast<std::size_t>(RUNDB_STATS));
  for (const auto& [element, value] : printed) EXPECT_EQ(stats[static_cast<std::size_t>(element)], value) << element;
  EXPECT_EQ(all_runs().size(), 1u);
  // The merger was spawned by this test, so after quit its exit status can be waited for directly.
  EXPECT_EQ(runctl({"quit"}).status, 0);
  EXPECT_EQ(testkit_wait_child(merger, 20s), 0);
}

TEST(RunsUsage, BadArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Exit status 2 is a usage error, refused before anything is done. Status 1 is a failure met
  // while carrying out a well-formed request, such as a missing database or file.
  const Case cases[] = {
      {{"runs", "--last", "0"}, 2, "--last takes a count above 0"},
      {{"runs", "--csv", "--bogus"}, 2, "runs takes [--last N]"},
      {{"runs", "show", "x"}, 2, "RUN must be a run number above 0"},
      {{"runs", "show"}, 2, "runs show takes RUN [--json]"},
      {{"config"}, 2, "config takes save FILE"},
      {{"config", "diff", "run:x", "-"}, 2, "run:N takes a run number"},
      {{"go", "--comment"}, 2, "go takes only --comment TEXT"},
      {{"go", "--comment", std::string(256, 'c')}, 2, "the comment holds 256 bytes; at most 255"},
      {{"runs"}, 1, "no run database at"},
      {{"config", "load", "/nonexistent/config.json"}, 1, "cannot read /nonexistent/config.json"},
  };
  for (const Case& c : cases) {
    TestkitResult r = runctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The refused comment, 256 bytes against a limit of 255, must not reach the node, so the first
  // element of DACQ_RunComment is still 0.
  EXPECT_EQ(net("DACQ_RunComment"), 0) << "a refused comment leaves none";
}

// A database that cannot be written never stops a run: said once, counted.
TEST(ReadoutRunsUnwritable, TheRunGoesOnAndTheLossIsSaidOnceAndCounted) {
  const std::string dir = testkit_dir();
  // A plain file sits where the database's directory would have to be, so the database cannot be
  // created there. setenv comes before the spawn so the exec inherits the path.
  std::ofstream(dir + "/plain") << "not a directory\n";
  setenv("VXDAQ_RUNDB", (dir + "/plain/runs.sqlite").c_str(), 1);
  const std::string output = dir + "/vxreadout.out";
  pid_t launcher = testkit_spawn({testkit_program("vxreadout"), "sim"}, output);
  ASSERT_EQ(testkit_wait_child(launcher, 20s), 0) << read_file(output);
  ASSERT_TRUE(testkit_wait_until([] { return net("PID_EXEC") > 0 && net("PID_EXEC") != 255; }, 10s));
  const pid_t exec = net("PID_EXEC");
  ASSERT_TRUE(testkit_wait_until(
      [&] { return read_file(output).find("SIGBUS and SIGSEGV traps setup") != std::string::npos; }, 20s));
  for (int run = 0; run < 2; run++) {
    // Each of the two runs must still reach state 2, going, although its record cannot be written.
    for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
    EXPECT_EQ(net("DACQ_State"), 2);
    ASSERT_EQ(runctl({"stop"}).status, 0);
  }
  // The exec counts the lost record writes in element 0 of DACQ_RunRecord, which must reach 4 over
  // the two runs' go and stop.
  EXPECT_TRUE(testkit_wait_until([] { return net("DACQ_RunRecord", 0) == 4; }, 10s)) << net("DACQ_RunRecord", 0);
  const std::string out = read_file(output);
  const std::size_t first = out.find("cannot be written");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("cannot be written", first + 1), std::string::npos) << "said once";
  // This test has no fixture, so the exec it started is killed here.
  kill(exec, SIGKILL);
}

}  // namespace
