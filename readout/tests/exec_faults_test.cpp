// The tolerant fault trap of the readout's control loop: what each bus error
// or segmentation fault reports, when the readout pauses and when it ends.
// DACQ_loop_fault is what the recovery point runs after a fault; the loop
// then reports the text formed last, as fault() does here. The endings run
// in children.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"
#include "readout/dacqExec.h"

namespace {

constexpr const char* kBus = "SIGBUS ERROR - Error detected during data acquisition: location=0";
constexpr const char* kSegv = "SIGSEGV ERROR - Error detected during data acquisition: location=0";
constexpr const char* kPausing = "too many errors are occurring - pausing";
constexpr const char* kExiting = "too many errors are occurring; you must find and fix the cause - exiting";
constexpr const char* kTerminate = "QX4T Data Acquisition will now terminate";

class LoopFaultTest : public ::testing::Test {
 protected:
  int publishedState = 2;
  void SetUp() override {
    dacq_State = &publishedState;
    sigbuscounter = sigsegvcounter = 0;
    PauseState = 0;
    sigtrapset("Error detected during data acquisition");
    assignNetInt("PID_EXEC", 0, 1, 99);
    exec_log_clear();
  }
  void TearDown() override { dacq_State = nullptr; }

  void fault(int code) {
    testkit_capture_stdout([code] {
      DACQ_loop_fault(code);
      report();
    });
  }
  void faults(int code, int n) {
    for (int i = 0; i < n; ++i) fault(code);
  }
};

TEST_F(LoopFaultTest, FirstFourOfAKindAreReportedAndTolerated) {
  faults(1, 4);
  faults(2, 4);
  std::vector<std::string> expected(4, kBus);
  expected.insert(expected.end(), 4, kSegv);
  EXPECT_EQ(exec_log_texts(), expected);
  EXPECT_EQ(PauseState, 0);
  EXPECT_EQ(publishedState, 2);
}

TEST_F(LoopFaultTest, FifthOfAKindPausesTheReadout) {
  faults(1, 5);
  std::vector<std::string> texts = exec_log_texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[4], kBus);
  EXPECT_EQ(texts[5], kPausing);
  EXPECT_EQ(PauseState, 1);
  EXPECT_EQ(publishedState, 1);
  EXPECT_EQ(DACQ_State, 0);  // the internal state is not changed
}

// Three segmentation faults, then bus errors: the fifth bus error pauses and,
// the two counts now totalling 8, ends the exec.
TEST_F(LoopFaultTest, PauseWithEightFaultsInAllEndsTheExec) {
  ExecChildResult child = exec_run_child([this] {
    faults(2, 3);
    faults(1, 5);
    return 0;
  });
  EXPECT_EQ(child.status, 16);
  std::vector<std::string> texts = exec_log_texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
            (std::vector<std::string>{kBus, kPausing, kExiting, kTerminate}));
  int pid = 0;
  readNetInt("PID_EXEC", 0, 1, &pid);
  EXPECT_EQ(pid, 255);
}

// Five bus errors pause; four segmentation faults are then only reported
// although the total reaches 9; the sixth bus error ends the exec.
TEST_F(LoopFaultTest, OnlyTheKindPastItsLimitCanEndTheExec) {
  ExecChildResult child = exec_run_child([this] {
    faults(1, 5);
    faults(2, 4);
    if (sigsegvcounter != 4 || PauseState != 1) return 3;
    fault(1);
    return 0;
  });
  EXPECT_EQ(child.status, 16);
  std::vector<std::string> texts = exec_log_texts();
  EXPECT_EQ(texts.back(), kTerminate);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(kSegv)), 4);
}

TEST_F(LoopFaultTest, AfterAGoFourFurtherFaultsAreToleratedAgain) {
  faults(1, 4);
  sigbuscounter = sigsegvcounter = 0;  // what the go action does
  faults(1, 4);
  EXPECT_EQ(PauseState, 0);
  EXPECT_EQ(exec_log_texts(), std::vector<std::string>(8, kBus));
}

}  // namespace
