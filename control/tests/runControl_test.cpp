// The run-control library against stand-ins for the exec: one that
// publishes its identity and each action's outcome as exec/dacqLife.h lays
// them out, one that only gives EXEC_Action back as an older exec does, and
// processes that merely hold the pid PID_EXEC names.
#include <gtest/gtest.h>

#include <csignal>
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
  assignNetInt("PID_EXEC", 0, 1, getpid());
  for (;;) {
    testkit_take_exec_signal();
    assignNetInt("EXEC_Action", 0, 1, 0);
  }
}

// Lives, takes no signal, and records in the file "signalled" any it gets.
int bystander() {
  signal(SIGUSR1, [](int) {
    std::FILE* f = std::fopen((testkit_dir() + "/signalled").c_str(), "w");
    if (f) std::fclose(f);
  });
  for (;;) pause();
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
  EXPECT_FALSE(exec.verified);
  RcResult r = rc_perform(*rc_find_action("zero"), nullptr, 5);
  EXPECT_EQ(r.outcome, RcOutcome::Done) << r.reason;
  EXPECT_FALSE(r.confirmed);
}

TEST_F(StandIn, AProcessThatInheritedTheExecsPidIsNeverSignalled) {
  // The exec published its identity, ended, and its pid now belongs to a
  // process started later: the start time tells them apart.
  child = testkit_fork(bystander);
  assignNetInt("PID_EXEC", 0, 1, child);
  publish_identity(child, start_time_of(child) - 100);
  RcExec exec;
  ASSERT_EQ(rc_find_exec(&exec), 0);
  EXPECT_EQ(exec.life, RcLife::Foreign);
  EXPECT_FALSE(rc_exec_running(exec));

  RcResult r = rc_perform(*rc_find_action("stop"), nullptr, 1);
  EXPECT_EQ(r.outcome, RcOutcome::NoExec);
  EXPECT_EQ(r.reason, "no exec to drive: PID_EXEC is " + std::to_string(child) +
                          " (another process now holds that pid)");
  EXPECT_EQ(net("EXEC_Action"), 0);
  RcStatus status;
  ASSERT_EQ(rc_read_status(&status), 0);
  EXPECT_TRUE(status.stale());
  usleep(50000);
  EXPECT_EQ(access((testkit_dir() + "/signalled").c_str(), F_OK), -1);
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

TEST(RunControlWait, GivesUpAtTheDeadline) {
  RcExec exec = rc_wait_exec(0.05);
  EXPECT_FALSE(rc_exec_running(exec));
  EXPECT_EQ(exec.life, RcLife::NeverStarted);
}

}  // namespace
