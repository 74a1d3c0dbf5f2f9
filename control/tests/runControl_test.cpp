// The run-control library against stand-ins for the exec: one that
// publishes its identity and each action's outcome as exec/dacqLife.h lays
// them out, one that only gives EXEC_Action back as an older exec does, and
// processes that merely hold the pid PID_EXEC names.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <map>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "control/runControl.h"
#include "exec/dacqLife.h"
#include "netvar/netVar.h"
#include "testkit/standin_exec.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

int net(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

long long start_time_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 21; i++) fields >> field;
  long long start = -1;
  fields >> start;
  return start;
}

void publish_identity(int pid, long long start) {
  assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_PID, 1, pid);
  assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_START_LOW, 1, static_cast<int>(start & 0xFFFFFFFF));
  assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_START_HIGH, 1, static_cast<int>(start >> 32));
}

// Publishes its identity and answers: SIGUSR2 7 toggles a pause and says
// so, SIGUSR1 10 refuses the name "Bad", SIGUSR1 4 is undefined, everything
// else is done; each outcome answers the ticket.
int outcome_exec() {
  testkit_block_exec_signals();
  publish_identity(getpid(), start_time_of(getpid()));
  assignNetInt("PID_EXEC", 0, 1, getpid());
  int paused = 0;
  for (int sequence = 1;; sequence++) {
    int sig = testkit_take_exec_signal();
    int table = sig == SIGUSR1 ? 1 : 2;
    int code = net("EXEC_Action");
    char parameter[64] = {};
    readNetString("EXEC_Parameter", 0, 1, parameter);
    int outcome = DACQ_OUTCOME_DONE;
    const char* reason = "";
    const char* changed = "";
    if (table == 2 && code == 7) {
      paused = 1 - paused;
      changed = paused ? "paused" : "resumed";
    } else if (table == 1 && code == 10 && std::string(parameter) == "Bad") {
      outcome = DACQ_OUTCOME_REFUSED;
      reason = "no spectrum Bad in the store";
    } else if (table == 1 && code == 4) {
      outcome = DACQ_OUTCOME_UNDEFINED;
    }
    const char* n = DACQ_RESULT_NETVAR;
    assignNetInt(n, DACQ_RESULT_ANSWERED, 1, net(n, DACQ_RESULT_TICKET));
    assignNetInt(n, DACQ_RESULT_TABLE, 1, table);
    assignNetInt(n, DACQ_RESULT_CODE, 1, code);
    assignNetInt(n, DACQ_RESULT_OUTCOME, 1, outcome);
    assignNetInt(n, DACQ_RESULT_PAUSED, 1, paused);
    std::vector<unsigned char> texts(DACQ_RESULT_REASON_BYTES + DACQ_RESULT_CHANGED_BYTES, 0);
    std::memcpy(texts.data(), reason, std::strlen(reason));
    std::memcpy(texts.data() + DACQ_RESULT_REASON_BYTES, changed, std::strlen(changed));
    void* view = getNetVarMem(n);
    std::memcpy(getNetBlockIndexMem(view, DACQ_RESULT_REASON_AT), texts.data(), texts.size());
    unmapNetVar(view);
    assignNetInt(n, DACQ_RESULT_SEQUENCE, 1, sequence);
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

// An exec from before outcomes: gives EXEC_Action back and nothing else.
int plain_exec() {
  testkit_block_exec_signals();
  testkit_publish_exec();
  for (;;) {
    testkit_take_exec_signal();
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

// Lives, and records what it is sent, in order, in the file "bystander":
// "USR1" for SIGUSR1 (what an agent would send it), "USR2" for SIGUSR2 (the
// test's probe). Of two pending signals the lower number is taken first, so
// once the probe is recorded a SIGUSR1 sent before it would be too.
int bystander() {
  testkit_block_exec_signals();
  std::FILE* log = std::fopen((testkit_dir() + "/bystander").c_str(), "w");
  for (;;) {
    int sig = testkit_take_exec_signal();
    std::fputs(sig == SIGUSR1 ? "USR1\n" : "USR2\n", log);
    std::fflush(log);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Publishes itself and answers every action done, with the state it
// publishes as the exec does: go (SIGUSR1 2) leads to going. Before it gives
// EXEC_Action back another agent's stop has already moved DACQ_State on.
int overtaken_exec() {
  testkit_block_exec_signals();
  testkit_publish_exec();
  for (;;) {
    testkit_take_exec_signal();
    const char* n = DACQ_RESULT_NETVAR;
    assignNetInt(n, DACQ_RESULT_TABLE, 1, 1);
    assignNetInt(n, DACQ_RESULT_CODE, 1, net("EXEC_Action"));
    assignNetInt(n, DACQ_RESULT_OUTCOME, 1, DACQ_OUTCOME_DONE);
    assignNetInt(n, DACQ_RESULT_STATE_BEFORE, 1, 1);
    assignNetInt(n, DACQ_RESULT_STATE_AFTER, 1, 2);
    assignNetInt(n, DACQ_RESULT_ANSWERED, 1, net(n, DACQ_RESULT_TICKET));
    assignNetInt("DACQ_State", 0, 1, 1);
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

// Publishes itself and answers each action with its ticket, recording
// "<signal table> <code>" of each in the file "taken".
int recording_exec() {
  testkit_block_exec_signals();
  testkit_publish_exec();
  std::FILE* log = std::fopen((testkit_dir() + "/taken").c_str(), "w");
  for (;;) {
    int sig = testkit_take_exec_signal();
    int table = sig == SIGUSR1 ? 1 : 2;
    int code = net("EXEC_Action");
    std::fprintf(log, "%d %d\n", table, code);
    std::fflush(log);
    const char* n = DACQ_RESULT_NETVAR;
    assignNetInt(n, DACQ_RESULT_TABLE, 1, table);
    assignNetInt(n, DACQ_RESULT_CODE, 1, code);
    assignNetInt(n, DACQ_RESULT_OUTCOME, 1, DACQ_OUTCOME_DONE);
    if (table == 2 && code == 20) assignNetString("EXEC_Parameter", 0, 1, "1");
    assignNetInt(n, DACQ_RESULT_ANSWERED, 1, net(n, DACQ_RESULT_TICKET));
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

class StandIn : public TestkitStandIn {};

TEST_F(StandIn, OutcomesTheExecPublishes) {
  start(outcome_exec);
  RcExec exec;
  ASSERT_EQ(rc_find_exec(&exec), 0);
  EXPECT_EQ(exec.life, RcLife::Running);
  EXPECT_TRUE(exec.verified);

  RcResult pause = rc_perform(*rc_find_action("pause"), nullptr, 5);
  EXPECT_EQ(pause.outcome, RcOutcome::Done) << pause.reason;
  EXPECT_TRUE(pause.confirmed);
  EXPECT_EQ(pause.changed, "paused");
  EXPECT_EQ(pause.paused, 1);
  EXPECT_EQ(rc_perform(*rc_find_action("pause"), nullptr, 5).changed, "resumed");

  RcResult refused = rc_perform(*rc_find_action("get-spectrum"), "Bad", 5);
  EXPECT_EQ(refused.outcome, RcOutcome::Refused);
  EXPECT_FALSE(rc_ok(refused));
  EXPECT_EQ(refused.reason, "no spectrum Bad in the store");

  RcResult undefined = rc_request(1, 4, nullptr, RcReply::None, 5);
  EXPECT_EQ(undefined.outcome, RcOutcome::Undefined);
  EXPECT_EQ(undefined.reason, "the exec has no SIGUSR1 action 4");

  // An outcome left over from an earlier request is not taken for this one.
  EXPECT_EQ(rc_perform(*rc_find_action("get-spectrum"), "Ge1", 5).outcome, RcOutcome::Done);
}

TEST_F(StandIn, AnExecWithoutOutcomesIsDoneUnconfirmed) {
  // A stale outcome for another ticket lies in EXEC_Result.
  assignNetInt(DACQ_RESULT_NETVAR, DACQ_RESULT_ANSWERED, 1, 12345);
  assignNetInt(DACQ_RESULT_NETVAR, DACQ_RESULT_OUTCOME, 1, DACQ_OUTCOME_REFUSED);
  start(plain_exec);
  RcExec exec;
  ASSERT_EQ(rc_find_exec(&exec), 0);
  EXPECT_EQ(exec.life, RcLife::Running);
  RcResult r = rc_perform(*rc_find_action("zero"), nullptr, 5);
  EXPECT_EQ(r.outcome, RcOutcome::Done) << r.reason;
  EXPECT_FALSE(r.confirmed);
}

// Only the process the exec's published identity names is signalled: not
// one whose pid PID_EXEC names with no identity (written by hand, or left by
// an exec killed before a later one published), nor one with the pid of an
// exec that has ended (another start time).
TEST_F(StandIn, OnlyTheProcessTheExecsIdentityNamesIsSignalled) {
  struct Case {
    const char* what;
    int identity_pid;    // -1: the bystander's; 0: no identity (first: none has been published yet)
    long long shift;     // added to the bystander's start time
    RcLife life;
  };
  const Case cases[] = {
      {"no identity published", 0, 0, RcLife::Unverified},
      {"the identity names another pid", 1234567, 0, RcLife::Unverified},
      {"the pid of an exec that has ended, reused", -1, -100, RcLife::Foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (child > 0) {
      kill(child, SIGKILL);
      testkit_wait_child(child);
    }
    unlink((testkit_dir() + "/bystander").c_str());
    child = testkit_fork(bystander);
    ASSERT_TRUE(testkit_wait_until([] { return access((testkit_dir() + "/bystander").c_str(), F_OK) == 0; }));
    assignNetInt("PID_EXEC", 0, 1, child);
    if (c.identity_pid != 0)
      publish_identity(c.identity_pid < 0 ? child : c.identity_pid, start_time_of(child) + c.shift);
    RcExec exec;
    ASSERT_EQ(rc_find_exec(&exec), 0);
    EXPECT_EQ(exec.life, c.life);
    EXPECT_FALSE(rc_exec_running(exec));

    RcResult r = rc_perform(*rc_find_action("stop"), nullptr, 1);
    EXPECT_EQ(r.outcome, RcOutcome::NoExec);
    EXPECT_EQ(r.reason, "no exec to drive: PID_EXEC is " + std::to_string(child) + " (" + rc_life_text(c.life) + ")");
    EXPECT_EQ(net("EXEC_Action"), 0);
    RcStatus status;
    ASSERT_EQ(rc_read_status(&status), 0);
    EXPECT_TRUE(status.stale());
    kill(child, SIGUSR2);
    ASSERT_TRUE(testkit_wait_until([] { return read_file(testkit_dir() + "/bystander") != ""; }));
    EXPECT_EQ(read_file(testkit_dir() + "/bystander"), "USR2\n");
  }
}

// Another agent holds the node's control lock (here the test itself): a
// request neither writes nor signals until it is given back.
TEST_F(StandIn, ARequestWaitsForTheNodeLock) {
  start(recording_exec);
  int lock = dacq_node_lock(1);
  ASSERT_GE(lock, 0) << std::strerror(errno);
  RcResult busy = rc_perform(*rc_find_action("ts-close"), nullptr, 0.2);
  EXPECT_EQ(busy.outcome, RcOutcome::Busy);
  EXPECT_NE(busy.reason.find("SIGUSR2 action 1 (ts-close) not sent: another agent (PID " + std::to_string(getpid()) +
                             ") held the node's control lock"),
            std::string::npos)
      << busy.reason;
  EXPECT_EQ(net("EXEC_Action"), 0);
  dacq_node_unlock(lock);
  RcResult done = rc_perform(*rc_find_action("ts-close"), nullptr, 5);
  EXPECT_EQ(done.outcome, RcOutcome::Done) << done.reason;
  EXPECT_TRUE(done.confirmed);
  EXPECT_EQ(read_file(testkit_dir() + "/taken"), "2 1\n") << "only the request sent once the lock was free";
}

// Threads of one process and a second process, each sending actions of
// both tables: the exec takes every code under the signal of its own table,
// and every agent hears the answer to its own request.
TEST_F(StandIn, AgentsAtOnceEachGetTheirOwnAnswer) {
  start(recording_exec);
  constexpr int kEach = 150;
  struct Agent {
    const char* action;
    std::string line;  // what the exec should record for it
  };
  const Agent agents[] = {{"ts-status", "2 20"}, {"clear-stats", "1 7"}, {"stop", "1 1"}};
  // The process: stops, as a separate runctl would send them.
  pid_t other = testkit_fork([] {
    int failures = 0;
    for (int i = 0; i < kEach; i++) {
      RcResult r = rc_request(1, 1, nullptr, RcReply::None, 10);
      if (!r.confirmed || r.outcome != RcOutcome::Done) failures++;
    }
    return failures;
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < 2; a++) {
    threads.emplace_back([&, a] {
      const RcAction& action = *rc_find_action(agents[a].action);
      for (int i = 0; i < kEach; i++) {
        RcResult r = rc_perform(action, nullptr, 10);
        if (!r.confirmed || r.outcome != RcOutcome::Done || (action.reply == RcReply::Text && r.reply != "1")) wrong++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(testkit_wait_child(other, std::chrono::seconds(60)), 0) << "requests of the process not answered as its own";
  EXPECT_EQ(wrong.load(), 0);
  std::map<std::string, int> taken;
  std::istringstream lines(read_file(testkit_dir() + "/taken"));
  for (std::string line; std::getline(lines, line);) taken[line]++;
  std::map<std::string, int> sent;
  for (const Agent& a : agents) sent[a.line] = kEach;
  EXPECT_EQ(taken, sent);
}

// The exec's answer says what the action did; a state read after it may be
// another agent's doing already.
TEST_F(StandIn, AnActionIsJudgedByTheExecsAnswerNotByALaterState) {
  start(overtaken_exec);
  assignNetInt("DACQ_State", 0, 1, 1);
  RcResult go = rc_perform(*rc_find_action("go"), nullptr, 5);
  EXPECT_EQ(go.outcome, RcOutcome::Done) << go.reason;
  EXPECT_EQ(go.state_before, 1);
  EXPECT_EQ(go.state_after, 2);
}

TEST(RunControlStatus, ProgramLabelsAndRates) {
  struct Case {
    const char* id;
    RcProgram program;
    const char* label1;
  };
  const Case cases[] = {{"LynxOS QX4T 14 ", RcProgram::Readout, "bytes read"},
                        {"LynxOS KOVRA Data Merging 0.1 ", RcProgram::Merger, "items added"},
                        {"", RcProgram::Unknown, "bytes read"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    assignNetString("EXEC_ID", 0, 1, c.id);
    RcStatus s;
    ASSERT_EQ(rc_read_status(&s), 0);
    EXPECT_EQ(s.exec.program, c.program);
    EXPECT_STREQ(rc_counters(s.exec.program)[1].label, c.label1);
    EXPECT_TRUE(s.stale());
  }
  EXPECT_EQ(rc_counter_count(RcProgram::Merger), 32);

  RcStatus a;
  RcStatus b;
  a.read_ns = 1'000'000'000;
  b.read_ns = 3'000'000'000;
  a.stats[2] = 100;
  b.stats[2] = 300;
  a.stats[4] = 50;  // cleared by a go in between
  b.stats[4] = 10;
  a.stats[5] = 0x7FFFFFF0;  // bytes shipped past 2^31 read as a negative int
  b.stats[5] = static_cast<int>(0x80000010u);
  auto rates = rc_rates(a, b);
  EXPECT_DOUBLE_EQ(rates[2], 100);
  EXPECT_DOUBLE_EQ(rates[4], 0);
  EXPECT_DOUBLE_EQ(rates[5], 16);
  EXPECT_DOUBLE_EQ(rc_rates(b, a)[2], 0);
}

TEST(RunControlStatus, StreamsFromTheNetVars) {
  assignNetString("TS_Server", 0, 1, "tape.example");
  assignNetInt("TS_Port", 0, 1, 10305);
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  RcStatus s;
  ASSERT_EQ(rc_read_status(&s), 0);
  EXPECT_STREQ(s.streams[0].name, "tape server");
  EXPECT_EQ(s.streams[0].server, "tape.example");
  EXPECT_EQ(s.streams[0].port, 10305);
  EXPECT_EQ(s.streams[0].enabled, 1);
  EXPECT_EQ(s.streams[0].connected, -1);  // no exec tells
  EXPECT_EQ(s.streams[1].server, "");
}

// An exec killed while going: its rates are no rates and its run does not
// go; what it left is marked as the last exec's, and that it died going.
TEST(RunControlStatus, ADeadExecShowsNoRatesAndNoRunGoing) {
  pid_t dead = testkit_fork([] { return 0; });
  ASSERT_EQ(testkit_wait_child(dead), 0);
  assignNetString("EXEC_ID", 0, 1, "LynxOS QX4T 14 ");
  assignNetInt("PID_EXEC", 0, 1, dead);
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_Stats", 2, 1, 500000);
  assignNetInt("DACQ_Rates", 2, 1, 20000);
  RcStatus s;
  ASSERT_EQ(rc_read_status(&s), 0);
  EXPECT_TRUE(s.stale());
  EXPECT_FALSE(s.going());
  EXPECT_EQ(s.rates[2], 0);
  EXPECT_EQ(s.last_rates[2], 20000);
  EXPECT_EQ(rc_status_state(s), "going as the last exec left it");
  EXPECT_EQ(s.lost.pid, dead);
  EXPECT_FALSE(s.lost.fault);
  EXPECT_EQ(s.lost.count, 64);
  EXPECT_EQ(s.lost.stats[2], 500000);
}

// Which exec the next one reports as died while going: only one that left
// a run going and is no live exec of the node (killed, or ended through a
// fault); not one that quit, nor one that left no run going, nor one alive.
TEST(PreviousExec, DiedGoingOnlyWhenNoLiveExecLeftARunGoing) {
  DacqPreviousExec previous;
  EXPECT_FALSE(dacq_previous_died_going(&previous)) << "a node without NetVars";
  pid_t dead = testkit_fork([] { return 0; });
  ASSERT_EQ(testkit_wait_child(dead), 0);
  struct Case {
    const char* what;
    int pid;  // -1: this process, published as the exec
    int state;
    bool died;
    bool fault;
  };
  const Case cases[] = {
      {"quit", 0, 2, false, false},
      {"killed while stopped", dead, 1, false, false},
      {"killed while going", dead, 2, true, false},
      {"ended through a fault while going", 255, 2, true, true},
      {"alive and going", -1, 2, false, false},
  };
  assignNetString("EXEC_ID", 0, 1, "LynxOS KOVRA Data Merging 0.1 ");
  assignNetInt("DACQ_Stats", 31, 1, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pid < 0)
      testkit_publish_exec();
    else
      assignNetInt("PID_EXEC", 0, 1, c.pid);
    assignNetInt("DACQ_State", 0, 1, c.state);
    EXPECT_EQ(dacq_previous_died_going(&previous), c.died);
    if (!c.died) continue;
    EXPECT_EQ(previous.pid, c.pid);
    EXPECT_EQ(previous.fault, c.fault);
    EXPECT_EQ(previous.count, 32) << "the merger's counters";
    EXPECT_EQ(previous.stats[31], 7);
    EXPECT_NE(dacq_previous_text(previous).find("while a run was going; the events it held are lost; its last "
                                                "published counters: DACQ_Stats[31] 7"),
              std::string::npos)
        << dacq_previous_text(previous);
  }
}

TEST(RunControlWait, GivesUpAtTheDeadline) {
  RcExec exec = rc_wait_exec(0.05);
  EXPECT_FALSE(rc_exec_running(exec));
  EXPECT_EQ(exec.life, RcLife::NeverStarted);
}

}  // namespace
