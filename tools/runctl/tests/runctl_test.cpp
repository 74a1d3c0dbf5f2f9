// Black-box tests of runctl: the real program against a real vxreadout on
// the simulated node (started with an argument, its output in a file, killed
// at the end), and against stand-ins for the exec that record what they are
// asked, ignore every signal, or end in the middle of a request. Every wait
// has a deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netvar/netVar.h"
#include "support/msgDefineMessage.h"
#include "testkit/standin_exec.h"
#include "testkit/testkit.h"
#include "tools/runctl/tests/runctlTestKit.h"

namespace {

using namespace std::chrono_literals;

std::string net_text(const char* name) {
  // The buffer is zeroed and a NetVar string holds at most 63 characters, so the text read always
  // ends in a NUL.
  char text[64] = {};
  readNetString(name, 0, 1, text);
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// --- A real exec -----------------------------------------------------------------

class ReadoutExec : public ::testing::Test {
 protected:
  pid_t exec = -1;
  std::string dir = testkit_dir();
  std::string output = dir + "/vxreadout.out";

  void SetUp() override {
    // The launcher forks the exec and ends. Its status 0 only says the start went through; the
    // exec's PID is read from PID_EXEC afterwards.
    pid_t launcher = testkit_spawn({testkit_program("vxreadout"), "sim"}, output);
    ASSERT_EQ(testkit_wait_child(launcher, 20s), 0) << read_file(output);
    ASSERT_TRUE(testkit_wait_until([] { return net("PID_EXEC") > 0 && net("PID_EXEC") != 255; }, 10s));
    exec = net("PID_EXEC");
    // Signals are safe once the loop's trap is armed.
    ASSERT_TRUE(testkit_wait_until(
        [&] { return read_file(output).find("SIGBUS and SIGSEGV traps setup") != std::string::npos; }, 20s))
        << read_file(output);
  }
  // The exec is not our child (the launcher forked it), so it is only killed.
  void TearDown() override {
    if (exec > 0) kill(exec, SIGKILL);
  }
};

TEST_F(ReadoutExec, RunStateActionsMoveThePublishedState) {
  // Right after start-up a go is ignored by the exec; that is a failure here.
  TestkitResult early = runctl({"go"});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.out, "DACQ_State: 0 (start)\n");
  EXPECT_NE(early.err.find("runctl: go took no effect: a run goes only from the stopped state"), std::string::npos)
      << early.err;

  struct Step {
    const char* command;
    int state;
  };
  // Each step gives its expected state: 1 is stopped and 2 is going, and flush leaves a going run
  // going.
  const Step steps[] = {{"setup", 1}, {"stop", 1}, {"go", 2}, {"flush", 2}, {"stop", 1}, {"go", 2}, {"stop", 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    TestkitResult r = runctl({s.command});
    EXPECT_EQ(r.status, 0) << r.err << read_file(output);
    EXPECT_EQ(r.out, "DACQ_State: " + std::to_string(s.state) + (s.state == 1 ? " (stopped)\n" : " (going)\n"));
    EXPECT_EQ(net("DACQ_State"), s.state);
    // EXEC_Action back at 0 after each step shows the exec answered, leaving no code pending.
    EXPECT_EQ(net("EXEC_Action"), 0);
  }

  TestkitResult status = runctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("PID_EXEC       " + std::to_string(exec) + " (running)\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("EXEC_ID        LynxOS QX4T "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("DACQ_State     1 (stopped)\n"), std::string::npos) << status.out;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("DACQ_Alive     [1-9][0-9]*\n"))) << status.out;
  // Value and rate both read 0 after runs that had no events sent.
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nDACQ_Stats 2   events +0 +0\n"))) << status.out;
  EXPECT_NE(status.out.find("program        readout\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("stale"), std::string::npos) << status.out;
}

TEST_F(ReadoutExec, RepliesFilesAndRefusals) {
  TestkitResult ack = runctl({"ack"});
  EXPECT_EQ(ack.status, 0) << ack.err;
  EXPECT_EQ(ack.out, "AA 55 55 AA\n");

  TestkitResult ts = runctl({"ts-status"});
  EXPECT_EQ(ts.status, 0) << ts.err;
  EXPECT_TRUE(std::regex_match(ts.out, std::regex("-?[0-9]+\n"))) << ts.out;

  std::string raw = dir + "/raw";
  // The path goes into a NetVar string, which holds at most 63 characters, so a longer temporary
  // directory cannot be tested here.
  ASSERT_LE(raw.size(), 63u) << "TMPDIR is too long for this case";
  TestkitResult opened = runctl({"raw-open", raw});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(net_text("RawDataStorage"), raw);
  EXPECT_TRUE(exists(raw));
  EXPECT_EQ(runctl({"raw-close"}).status, 0);

  // A file the exec cannot create is reported, not taken for success.
  TestkitResult missing = runctl({"raw-open", dir + "/no/such/dir"});
  EXPECT_EQ(missing.status, 1);
  // The exec's failure to create the file comes back with the system's error text, and the exit
  // status is 1.
  EXPECT_EQ(missing.err, "runctl: cannot open the raw data file " + dir + "/no/such/dir: No such file or directory\n");

  // Not going: the exec would ignore the user event without a word.
  TestkitResult user = runctl({"user-event", "1f", "20"});
  EXPECT_EQ(user.status, 1);
  // runctl refuses on its own: the state is 0 (start), not 2 (going).
  EXPECT_NE(user.err.find("only while a run is going; DACQ_State is 0 (start)"), std::string::npos) << user.err;

  // Any code goes through; the exec answers an undefined one too, and says so.
  TestkitResult undefined = runctl({"action", "2", "22"});
  EXPECT_EQ(undefined.status, 1);
  // runctl sends code 22 all the same, then reads the exec's answer. The exec clears EXEC_Action
  // and logs the undefined code.
  EXPECT_EQ(undefined.err, "runctl: the exec has no SIGUSR2 action 22\n");
  EXPECT_EQ(net("EXEC_Action"), 0);
  EXPECT_TRUE(testkit_wait_until(
      [&] { return read_file(output).find("Undefined action requested SIGUSR2 (22)") != std::string::npos; }, 10s));
}

// What the exec publishes: what a toggle changed, a refusal with its reason.
TEST_F(ReadoutExec, OutcomesAreTheExecsOwn) {
  TestkitResult paused = runctl({"pause"});
  EXPECT_EQ(paused.status, 0) << paused.err;
  // pause is a toggle: the first call pauses and the second resumes, each printing what the exec
  // says it changed.
  EXPECT_EQ(paused.out, "paused\n");
  EXPECT_EQ(runctl({"pause"}).out, "resumed\n");

  TestkitResult unknown = runctl({"get-spectrum", "Ge5.20MeV"});
  EXPECT_EQ(unknown.status, 1);
  // The refusal text is passed through from the exec, with only runctl's prefix added.
  EXPECT_EQ(unknown.err, "runctl: QX4T Failed to allocate space for spectrum Ge5.20MeV\n");
  TestkitResult odd = runctl({"get-spectrum", "Nonsense"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "runctl: Spectrum Nonsense is not known\n");
  EXPECT_EQ(net("EXEC_Action"), 0);
}

// One exec per node: a second refuses, naming the first; once the first has
// died, its place is taken.
TEST_F(ReadoutExec, ASecondExecRefusesAndADeadOnesPlaceIsTaken) {
  std::string second_out = dir + "/second.out";
  pid_t second = testkit_spawn({testkit_program("vxreadout"), "sim"}, second_out);
  // Status 16 is the second exec's refusal. PID_EXEC still names the first exec, which keeps
  // answering.
  EXPECT_EQ(testkit_wait_child(second, 20s), 16);
  EXPECT_NE(read_file(second_out).find("Another exec runs on this node: PID " + std::to_string(exec) +
                                       " (LynxOS QX4T 14 ) - end it first with runctl quit"),
            std::string::npos)
      << read_file(second_out);
  EXPECT_EQ(net("PID_EXEC"), exec);
  EXPECT_EQ(runctl({"ack"}).status, 0) << "the first exec still answers";

  kill(exec, SIGKILL);
  ASSERT_TRUE(testkit_wait_until([&] { return gone(exec); }, 10s));
  pid_t third = testkit_spawn({testkit_program("vxreadout"), "sim"}, dir + "/third.out");
  // Once the first exec is gone, a new one starts normally and takes PID_EXEC.
  EXPECT_EQ(testkit_wait_child(third, 20s), 0) << read_file(dir + "/third.out");
  ASSERT_TRUE(testkit_wait_until([&] { return net("PID_EXEC") != exec && net("PID_EXEC") > 0; }, 10s));
  exec = net("PID_EXEC");
  EXPECT_EQ(runctl({"wait"}).status, 0);
  EXPECT_EQ(runctl({"ack"}).out, "AA 55 55 AA\n");
}

// An exec killed while going: the status shows neither its rates nor a run
// going, and says it died going; the next exec says so among its first
// messages with the counters it had published, and its status keeps them.
TEST_F(ReadoutExec, AnExecKilledWhileGoingIsReportedByTheNext) {
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  TestkitResult emu = testkit_run(
      {testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--buffers", "4"}, "", 20s);
  ASSERT_EQ(emu.status, 0) << emu.err;
  // Element 0 counts buffers read. Waiting for 4 makes sure the counters are published before the
  // kill.
  ASSERT_TRUE(testkit_wait_until([] { return net("DACQ_Stats", 0) == 4; }, 10s)) << read_file(output);
  kill(exec, SIGKILL);
  ASSERT_TRUE(testkit_wait_until([&] { return gone(exec); }, 10s));
  // The byte count is read after the kill, so it is exactly what the dead exec last published.
  const std::string bytes = std::to_string(net("DACQ_Stats", 1));
  // The rate written here must not appear: with no exec the header reads "(no exec)" and the rate
  // column shows 0 (checked below).
  assignNetInt("DACQ_Rates", 0, 1, 20000);  // the last rates a busy run published
  const std::string killed = std::to_string(exec);
  TestkitResult dead = runctl({"status"});
  // status exits 1 when no exec runs.
  EXPECT_EQ(dead.status, 1);
  for (const std::string& line :
       {std::string("\nDACQ_State     2 (going as the last exec left it)\n"),
        "\nlost exec      the last exec (PID " + killed +
            ") ended abnormally while a run was going: what it held is lost\n",
        std::string("verdict        failing: no exec runs: not running; the last exec ended abnormally while a run "
                    "was going: what it held is lost\n")})
    EXPECT_NE(dead.out.find(line), std::string::npos) << line << dead.out;
  EXPECT_TRUE(std::regex_search(dead.out, std::regex("\ncounter +value +\\(no exec\\)\n"))) << dead.out;
  EXPECT_TRUE(std::regex_search(dead.out, std::regex("\nDACQ_Stats 0   buffers read +4 +0\n"))) << dead.out;

  const std::string next_out = dir + "/next.out";
  pid_t next = testkit_spawn({testkit_program("vxreadout"), "sim"}, next_out);
  EXPECT_EQ(testkit_wait_child(next, 20s), 0) << read_file(next_out);
  ASSERT_TRUE(testkit_wait_until([&] { return net("PID_EXEC") != exec && net("PID_EXEC") > 0; }, 10s));
  exec = net("PID_EXEC");
  EXPECT_NE(read_file(next_out).find("The previous exec (PID " + killed +
                                     ", LynxOS QX4T 14) ended abnormally while a run was going; the events it held "
                                     "are lost; its last published counters: DACQ_Stats[0] 4, [1] " + bytes + "\n"),
            std::string::npos)
      << read_file(next_out);
  TestkitResult status = runctl({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nlost exec      the exec before this one (PID " + killed + ") ended abnormally"),
            std::string::npos)
      << status.out;
  std::string grouped;  // the byte count as the page writes it, with separators
  // A comma goes before each digit that has a multiple of 3 digits left after it, so "123456"
  // becomes "123,456", as the page writes counts.
  for (std::size_t i = 0; i < bytes.size(); i++) grouped += (i > 0 && (bytes.size() - i) % 3 == 0 ? "," : "") + bytes.substr(i, 1);
  // The lost exec's counters are printed indented by two spaces, with no rate column.
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\n  DACQ_Stats 0   buffers read +4\n  DACQ_Stats 1   bytes read +" + grouped + "\n"))) << status.out;
  EXPECT_NE(status.out.find("\nDACQ_State     0 (start)\n"), std::string::npos) << status.out;
}

// quit ends a going run as a stop does, closes the raw data file, and waits
// for the exec to be gone; PID_EXEC no longer names it.
TEST_F(ReadoutExec, QuitEndsTheExecCleanly) {
  for (const char* step : {"setup", "stop", "go"}) ASSERT_EQ(runctl({step}).status, 0) << step;
  std::string raw = dir + "/raw";
  ASSERT_EQ(runctl({"raw-open", raw}).status, 0);
  TestkitResult quit = runctl({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "the exec has ended\n");
  // quit returns only once the exec is gone, so no wait is needed before these checks.
  EXPECT_TRUE(gone(exec)) << "the exec is gone when quit returns";
  EXPECT_EQ(net("PID_EXEC"), 0);
  EXPECT_EQ(net("DACQ_State"), 1) << "stopped on the way out";
  EXPECT_TRUE(testkit_wait_until(
      [&] { return read_file(output).find("Data Acquisition task ends on request") != std::string::npos; }, 5s));
  TestkitResult status = runctl({"status"});
  EXPECT_EQ(status.status, 1);
  // After quit, PID_EXEC is 0 and the page marks everything after it as stale.
  EXPECT_NE(status.out.find("PID_EXEC       0 (no exec runs)\nstale "), std::string::npos) << status.out;
  TestkitResult again = runctl({"quit"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "runctl: no exec to drive: PID_EXEC is 0 (no exec runs)\n");
  // The exec has already ended, so TearDown must not kill its PID.
  exec = -1;
}

// The node's objects stay while the exec runs; once it has quit, cleanup
// takes every object a run made and leaves the files that are not objects.
TEST_F(ReadoutExec, CleanupWaitsForTheExecThenTakesEveryObjectOfTheRun) {
  TestkitResult refused = runctl({"cleanup"});
  EXPECT_EQ(refused.status, 1);
  // The refusal names the running exec, prints nothing to stdout, and leaves the node's NetVar
  // files in place.
  EXPECT_EQ(refused.err, "runctl: nothing removed: the exec " + std::to_string(exec) +
                             " (readout) runs on this node; end it first with runctl quit\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(exists(dir + "/NetVar_PID_EXEC"));

  ASSERT_EQ(runctl({"quit"}).status, 0);
  exec = -1;
  TestkitResult listed = runctl({"objects"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const char* line : {"\nsimulated +65536  SimVME_A16\n", "\nnetvar +4048  NetVar_PID_EXEC\n",
                           "\n[0-9]+ objects, [0-9]+ bytes in " })
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(line))) << line << listed.out;
  EXPECT_EQ(listed.out.find("vxreadout.out"), std::string::npos) << listed.out;

  TestkitResult dry = runctl({"cleanup", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(exists(dir + "/NetVar_PID_EXEC"));
  TestkitResult cleaned = runctl({"cleanup"});
  EXPECT_EQ(cleaned.status, 0) << cleaned.err;
  std::string removed = cleaned.out;
  for (std::size_t at = 0; (at = removed.find("removed ", at)) != std::string::npos;) removed.erase(at, 8);
  // With "removed " taken out of every line, the cleanup report must equal the objects listing up
  // to and including the object count, so cleanup removed exactly what was listed.
  EXPECT_EQ(removed.substr(0, removed.rfind(" objects, ")), listed.out.substr(0, listed.out.rfind(" objects, ")))
      << "removed what objects listed";
  EXPECT_TRUE(std::regex_search(dry.out, std::regex("\nwould remove netvar +4048  NetVar_PID_EXEC\n"))) << dry.out;

  std::vector<std::string> left;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") left.push_back(name);
  }
  if (d) closedir(d);
  std::sort(left.begin(), left.end());
  // The run records (the tests keep them in the node's directory) are no object of the node.
  EXPECT_EQ(left, (std::vector<std::string>{"logger", "runs.sqlite", "vxdaq-control.lock", "vxreadout.out"}));
}

// --- Stand-ins for the exec ------------------------------------------------------

// Answers like the exec (20 with the text "7"), and records every request
// as "<table> <code> <EXEC_Parameter>" in the file requests.
int answering_exec() {
  // Signals are blocked and then taken one at a time in the loop, so each request is logged and
  // answered before the next one is handled.
  testkit_block_exec_signals();
  std::FILE* log = std::fopen((testkit_dir() + "/requests").c_str(), "w");
  testkit_publish_exec();
  for (;;) {
    int sig = testkit_take_exec_signal();
    int code = net("EXEC_Action");
    // The log line is the table (1 for SIGUSR1, 2 for SIGUSR2), the code, and the parameter as it
    // was when the request was taken.
    std::fprintf(log, "%d %d %s\n", sig == SIGUSR1 ? 1 : 2, code, net_text("EXEC_Parameter").c_str());
    std::fflush(log);
    if (sig == SIGUSR2 && code == 20) assignNetString("EXEC_Parameter", 0, 1, "7");
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

// Ends at the first request as a fault would end the exec (255 in PID_EXEC).
int failing_exec() {
  testkit_block_exec_signals();
  testkit_publish_exec();
  testkit_take_exec_signal();
  assignNetInt("PID_EXEC", 0, 1, 255);
  return 16;
}

class StandIn : public TestkitStandIn {
 protected:
  std::string requests() { return read_file(testkit_dir() + "/requests"); }
};

TEST_F(StandIn, UserEventGoesInPartsThatFitTheParameter) {
  start(answering_exec);
  assignNetInt("DACQ_State", 0, 1, 2);
  std::vector<std::string> args{"user-event", "0x1F", "20"};
  std::string expected_words = "1f 20";
  // Each of the 38 added words is 8 hex digits, such as DEADBE10, and comes back in lower case.
  // "0x1F" comes back as "1f".
  for (int i = 0; i < 38; i++) {
    args.push_back("DEADBE" + std::to_string(10 + i));
    expected_words += " deadbe" + std::to_string(10 + i);
  }
  TestkitResult r = runctl(args);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> lines;
  std::string log = requests();
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.substr(at, end - at));
  ASSERT_GE(lines.size(), 4u) << log;
  // SIGUSR2 code 10 opens the event with an empty parameter, code 11 carries each part, and code
  // 12 ends it.
  EXPECT_EQ(lines.front(), "2 10 ");
  EXPECT_EQ(lines.back().substr(0, 5), "2 12 ");
  std::string joined;
  for (std::size_t k = 1; k + 1 < lines.size(); k++) {
    ASSERT_EQ(lines[k].substr(0, 5), "2 11 ") << log;
    std::string part = lines[k].substr(5);
    EXPECT_LE(part.size(), 63u) << part;
    if (k + 2 < lines.size()) {
      // A word takes 9 characters with its space, so a part of 54 or fewer characters, other than
      // the last, could have held one more word. For example, seven words come to 62 characters
      // and an eighth would need 71.
      EXPECT_GT(part.size(), 63u - 9) << "a part left room for another word: " << part;
    }
    joined += (joined.empty() ? "" : " ") + part;
  }
  EXPECT_EQ(joined, expected_words);
}

TEST_F(StandIn, ParametersAndReplies) {
  start(answering_exec);
  EXPECT_EQ(runctl({"get-spectrum", "Ge5.20MeV"}).status, 0);
  EXPECT_EQ(runctl({"action", "1", "13", "Clover3.GeA"}).status, 0);

  TestkitResult status = runctl({"ts-status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "7\n");

  // An acknowledgement left from before does not pass for a new one.
  unsigned char old_ack = 0xAA;
  // EXEC_Response is set to a stale AA before the ack, which then must not pass for a fresh
  // answer.
  assignNetVar("EXEC_Response", 0, 4, &old_ack, NETVAR_BLOCK);
  TestkitResult ack = runctl({"ack"});
  EXPECT_EQ(ack.status, 1);
  EXPECT_EQ(ack.out, "00 00 00 00\n");
  EXPECT_NE(ack.err.find("the acknowledgement is not AA 55 55 AA"), std::string::npos) << ack.err;

  EXPECT_EQ(requests(), "1 10 Ge5.20MeV\n1 13 Clover3.GeA\n2 20 \n2 19 7\n");
}

TEST_F(StandIn, DeadlinePassesWhenNobodyAnswers) {
  start(testkit_deaf_exec);
  TestkitResult r = runctl({"--timeout", "0.3", "setup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runctl: no answer from the exec " + std::to_string(child) +
                       " within 0.3 s: SIGUSR1 action 3 (setup) is left pending in EXEC_Action"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(net("EXEC_Action"), 3);

  // Later requests touch neither the code still waiting for its answer nor
  // the parameter that action may still read.
  assignNetString("EXEC_Parameter", 0, 1, "for the pending action");
  struct Later {
    std::vector<std::string> args;
    const char* label;
  };
  const Later later[] = {{{"-t", "0.2", "stop"}, "SIGUSR1 action 1 (stop)"},
                         {{"-t", "0.2", "get-spectrum", "Ge1"}, "SIGUSR1 action 10 (get-spectrum)"},
                         {{"-t", "0.2", "ts-status"}, "SIGUSR2 action 20 (ts-status)"}};
  for (const Later& l : later) {
    SCOPED_TRACE(l.label);
    TestkitResult next = runctl(l.args);
    EXPECT_EQ(next.status, 1);
    // Each later request is refused before it is sent, because EXEC_Action still holds 3. Neither
    // the pending code nor its parameter is overwritten.
    EXPECT_NE(next.err.find(std::string(l.label) + " not sent: EXEC_Action still holds 3"), std::string::npos)
        << next.err;
    EXPECT_EQ(net("EXEC_Action"), 3);
    EXPECT_EQ(net_text("EXEC_Parameter"), "for the pending action");
  }
}

TEST_F(StandIn, ExecThatEndsLeavesNoCodeBehind) {
  start(failing_exec);
  TestkitResult r = runctl({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the exec " + std::to_string(child) + " ended while SIGUSR1 action 1 (stop) was pending"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(net("EXEC_Action"), 0);
}

// --- Without an exec -----------------------------------------------------------------

TEST(RunctlRefusal, NoExecToDrive) {
  // A child that has ended and been reaped gives a PID that names no running process.
  pid_t gone = testkit_fork([] { return 0; });
  ASSERT_EQ(testkit_wait_child(gone), 0);
  struct Case {
    int pid;
    const char* life;
  };
  const Case cases[] = {
      {0, "no exec runs"}, {255, "the exec ended after a fault"}, {-1, "not a process id"},
      {1, "not a process id"},    {gone, "not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    assignNetInt("PID_EXEC", 0, 1, c.pid);
    std::string why = std::to_string(c.pid) + " (" + c.life + ")";
    TestkitResult r = runctl({"setup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("runctl: no exec to drive: PID_EXEC is " + why), std::string::npos) << r.err;
    // The refused setup writes no code into EXEC_Action.
    EXPECT_EQ(net("EXEC_Action"), 0);
    TestkitResult status = runctl({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find("PID_EXEC       " + why + "\n"), std::string::npos) << status.out;
  }
}

// wait: returns as soon as an exec runs, fails when none comes in time.
TEST(RunctlWait, ForAnExecToRun) {
  TestkitResult none = runctl({"-t", "0.2", "wait"});
  EXPECT_EQ(none.status, 1);
  // With no exec, wait fails after its 0.2 s timeout, naming the value PID_EXEC holds.
  EXPECT_EQ(none.err, "runctl: no exec runs after 0.2 s: PID_EXEC is 0 (no exec runs)\n");

  pid_t late = testkit_fork([] {
    // The child becomes an exec only after 100 ms, so the second wait has to wait for it rather
    // than find it already there.
    usleep(100000);
    return testkit_deaf_exec();
  });
  TestkitResult r = runctl({"wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(net("PID_EXEC"), late);
  kill(late, SIGKILL);
  testkit_wait_child(late);
}

// status labels the counters of the program EXEC_ID names, shows the
// streams, and says when what it shows was left by an exec that is gone.
TEST(RunctlStatus, LabelsStreamsAndStaleness) {
  // EXEC_ID decides which program's counter labels the page uses, here the merger's.
  assignNetString("EXEC_ID", 0, 1, "LynxOS KOVRA Data Merging 0.1 ");
  assignNetInt("DACQ_Stats", 1, 1, 4096);
  // Element 16, "queue full", is shown because it holds 3. A counter that stayed 0 may be hidden
  // (see "items out of order" below).
  assignNetInt("DACQ_Stats", 16, 1, 3);
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("TS_Port", 0, 1, 10305);
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  pid_t gone = testkit_fork([] { return 0; });
  ASSERT_EQ(testkit_wait_child(gone), 0);
  // A PID of a process already reaped makes the page stale, and status then exits 1.
  assignNetInt("PID_EXEC", 0, 1, gone);
  TestkitResult r = runctl({"status"});
  EXPECT_EQ(r.status, 1);
  const char* expected[] = {
      "stale          no exec runs: what follows is what the last one left behind\n",
      "program        merger\n",
      "\nDACQ_Stats 1   items added +4,096 +0\n",
      "\nDACQ_Stats 16  queue full +3 +0\n",
      "\nstream tape server    127.0.0.1 port 10305, option 0: enabled\n",
      "\nstream event builder  no server\n",
  };
  for (const char* line : expected) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(line))) << line << "\n" << r.out;
  }
  // A readout counter name has no place on a merger's page, nor a rare
  // counter that stayed 0.
  EXPECT_EQ(r.out.find("buffers read"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("items out of order"), std::string::npos) << r.out;
}

// watch without a terminal: pages one after another with measured rates;
// it goes on through the exec ending and another starting.
TEST(RunctlWatch, PagesSurviveTheExecEndingAndRestarting) {
  pid_t first = testkit_fork(testkit_deaf_exec);
  ASSERT_TRUE(testkit_wait_until([&] { return net("PID_EXEC") == first; }));
  assignNetString("EXEC_ID", 0, 1, "LynxOS QX4T 14 ");
  std::string out = testkit_dir() + "/watch.out";
  // 400 frames at 0.1 s would take about 40 s, so the test ends the view itself with SIGINT well
  // before that.
  pid_t watch = testkit_spawn({testkit_program("runctl"), "watch", "--interval", "0.1", "--frames", "400"}, out);
  auto pages = [&] { return read_file(out); };
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    std::string all = pages();
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) n++;
    return n;
  };
  ASSERT_TRUE(testkit_wait_until([&] { return count("(running)") >= 1; }, 10s)) << pages();
  // Element 0 is written after the first page so a later reading can measure a rate. Killing the
  // exec should then make a page stale.
  assignNetInt("DACQ_Stats", 0, 1, 1000);
  kill(first, SIGKILL);
  testkit_wait_child(first);
  ASSERT_TRUE(testkit_wait_until([&] { return count("stale ") >= 1; }, 10s)) << pages();
  pid_t second = testkit_fork(testkit_deaf_exec);
  ASSERT_TRUE(testkit_wait_until([&] { return pages().find("PID_EXEC       " + std::to_string(second) + " (running)") !=
                                              std::string::npos; },
                                 10s))
      << pages();
  kill(watch, SIGINT);
  EXPECT_EQ(testkit_wait_child(watch), 0);
  kill(second, SIGKILL);
  testkit_wait_child(second);
  const std::string all = pages();
  // The output is a file rather than a terminal, so pages follow one another after a "--" line
  // instead of replacing each other.
  EXPECT_NE(all.find("\n--\nrunctl watch "), std::string::npos) << all;
  // "per second" in the header shows measured rates were printed between two readings of the same
  // exec.
  EXPECT_NE(all.find("per second"), std::string::npos) << all;
}

// watch judges each page: a dead stream while going and a loss counter that
// rises make the verdict failing with the reasons, and mark their lines;
// logger lines carry the time they were read and the source by name.
TEST(RunctlWatch, VerdictAndMarksFollowTheFaults) {
  pid_t exec = testkit_fork(testkit_deaf_exec);
  ASSERT_TRUE(testkit_wait_until([&] { return net("PID_EXEC") == exec; }));
  assignNetString("EXEC_ID", 0, 1, "LynxOS QX4T 14 ");
  // State 2, an enabled tape-server stream and DACQ_Streams 1 make the first pages healthy.
  // Setting DACQ_Streams to 0 below then makes the stream dead.
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  assignNetInt("DACQ_Streams", 0, 1, 1);
  // The message is defined in the logger sink before watch starts, so LogTail finds it on its
  // first read.
  ASSERT_EQ(msgDefineMessage(0, 11, 5, 0, "connect() failed:  Connection refused, host 127.0.0.1 port 1"), 0);
  std::string out = testkit_dir() + "/verdict.out";
  pid_t watch = testkit_spawn({testkit_program("runctl"), "watch", "--interval", "0.1", "--frames", "400"}, out);
  // Both go whatever the outcome, so that a failed wait leaves nothing running.
  struct Reap {
    pid_t& pid;
    // The destructors kill and reap both processes even when an ASSERT returns early. Setting a
    // PID to -1 marks that process as already reaped.
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        testkit_wait_child(pid);
      }
    }
  } reap_exec{exec}, reap_watch{watch};
  auto pages = [&] { return read_file(out); };
  ASSERT_TRUE(testkit_wait_until([&] { return pages().find("\nverdict        healthy\n") != std::string::npos; }, 10s))
      << pages();
  assignNetInt("DACQ_Streams", 0, 1, 0);
  // Element 63 jumping from 0 to 1500 between readings makes it rise, so its line is marked and
  // the verdict names it.
  assignNetInt("DACQ_Stats", 63, 1, 1500);
  const std::regex rising("\nDACQ_Stats 63 +events not delivered to the tape server +1,500 +[0-9.]+( k)?  <-- rising\n");
  ASSERT_TRUE(testkit_wait_until([&] { return std::regex_search(pages(), rising); }, 10s)) << pages();
  ASSERT_TRUE(testkit_wait_until([&] { return pages().find("  <-- dead\n") != std::string::npos; }, 10s)) << pages();
  kill(watch, SIGINT);
  EXPECT_EQ(testkit_wait_child(watch), 0);
  watch = -1;
  const std::string all = pages();
  EXPECT_TRUE(std::regex_search(
      all, std::regex("\nverdict        failing: tape server not connected since [0-9:]{8}, 1,500 events not delivered; "
                      "events not delivered to the tape server rose by 1,500 to 1,500(; no data for [0-9,]+ s while going)?\n")))
      << all;
  EXPECT_TRUE(std::regex_search(all, std::regex("\nstream tape server +127\\.0\\.0\\.1 port default, option 0: enabled, "
                                                "not connected  <-- dead\n")))
      << all;
  // The logger line carries the time it was read, source 11 with its name padded to 11 characters,
  // and the level padded to 7.
  EXPECT_TRUE(std::regex_search(all, std::regex("\n  [0-9]{2}:[0-9]{2}:[0-9]{2} 11 delivery    ERROR   connect\\(\\) failed:  "
                                                "Connection refused, host 127\\.0\\.0\\.1 port 1\n")))
      << all;
  // The output is not a terminal, so neither the bold marking nor the cursor controls are written.
  EXPECT_EQ(all.find("\033["), std::string::npos) << "no terminal controls into a file";
}

TEST(RunctlRefusal, UsageErrors) {
  assignNetString("TS_Server", 0, 1, "before");
  const std::string too_long(64, 'x');
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"launch"}, "unknown command launch"},
      {{"--verbose", "stop"}, "unknown option --verbose"},
      {{"--timeout", "0", "stop"}, "--timeout takes a number of seconds above 0"},
      {{"--timeout", "2s", "stop"}, "--timeout takes a number of seconds above 0"},
      {{"setup", "now"}, "setup takes no argument"},
      {{"get-spectrum"}, "get-spectrum takes one argument"},
      {{"get-spectrum", too_long}, "the text holds 64 characters; a NetVar string takes at most 63"},
      {{"set", "TS_Server", too_long}, "the text holds 64 characters; a NetVar string takes at most 63"},
      {{"set", "TS_Server"}, "set takes NAME TEXT"},
      {{"action", "3", "1"}, "the table must be 1 (SIGUSR1) or 2 (SIGUSR2)"},
      {{"action", "1", "0"}, "CODE must be a non-zero integer"},
      {{"action", "1", "x"}, "CODE must be a non-zero integer"},
      {{"user-event"}, "user-event needs at least one WORD"},
      {{"user-event", "1f", "zz"}, "'zz' is not a hexadecimal 32-bit word"},
      {{"user-event", "100000000"}, "'100000000' is not a hexadecimal 32-bit word"},
      {{"user-event clear"}, "unknown command user-event clear"},
      {{"cleanup", "--force"}, "cleanup takes only --dry-run"},
      {{"cleanup", "--dry-run", "--dry-run"}, "cleanup takes only --dry-run"},
      {{"objects", "all"}, "objects takes no argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestkitResult r = runctl(c.args);
    // Every usage error exits 2 and points to runctl --help.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("runctl: ") + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("runctl --help"), std::string::npos) << r.err;
  }
  std::vector<std::string> words{"user-event"};
  // 257 one-word arguments are refused as usage too.
  words.insert(words.end(), 257, "1");
  EXPECT_EQ(runctl(words).status, 2);
  // No refused command wrote TS_Server or sent a code.
  EXPECT_EQ(net_text("TS_Server"), "before");
  EXPECT_EQ(net("EXEC_Action"), 0);
}

TEST(RunctlStrings, SetAndGetSlotZero) {
  // 63 characters is the longest string a NetVar takes. The empty string must clear the value and
  // read back as empty.
  const std::string longest(63, 'h');
  const std::string values[] = {"127.0.0.1", longest, ""};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    TestkitResult set = runctl({"set", "TS_Server", v});
    EXPECT_EQ(set.status, 0) << set.err;
    // A successful set prints nothing.
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(net_text("TS_Server"), v);
    TestkitResult get = runctl({"get", "TS_Server"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, v + "\n");
  }
}

TEST(RunctlHelp, DescribesEveryCommand) {
  TestkitResult r = runctl({"--help"});
  EXPECT_EQ(r.status, 0);
  // The help text must name every command, its arguments where shown, and the exit statuses.
  for (const char* word : {"setup", "stop", "go", "flush", "reset", "zero", "clear-stats", "pause", "ack",
                           "ts-status", "eb-status", "get-spectrum", "release-spectrum", "release-spectra",
                           "raw-open", "raw-close", "ts-reopen", "eb-reopen", "ts-close", "eb-close",
                           "user-event", "test-generator", "action 1|2", "set NAME", "get NAME", "status", "objects", "cleanup [--dry-run]",
                           "EXIT STATUS"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
