// The merger's tolerant fault trap in the command loop: the first fault of a
// kind is reported and the loop goes on, the second ends the exec.
#include <gtest/gtest.h>

#include "exec_fixture.h"

namespace {

TEST(MergerFaults, SecondFaultOfAKindEndsTheExec) {
  mergerProfiles();
  pid_t pid = testkit_fork([] {
    testkit_capture_stdout([] {
      if (DACQ_startup() != 0) std::_Exit(3);
      signal_setup();
    });
    sigtrapset("Error detected during data acquisition");
    DACQ_loop_fault(1);  // one bus error and one segmentation fault: tolerated
    DACQ_loop_fault(2);
    if (netInt("PID_EXEC") == 255) return 4;
    DACQ_loop_fault(1);
    return 5;  // not reached: reportandquit exits with 16
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testkit_wait_child(pid, std::chrono::seconds(10)), 16);
  EXPECT_EQ(netInt("PID_EXEC"), 255);
}

TEST(MergerFaults, FaultTextNamesThePhase) {
  mergerProfiles();
  testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0); });
  sigtrapset("Error detected during data acquisition");
  std::string out = testkit_capture_stdout([] { DACQ_loop_fault(2); });
  EXPECT_NE(out.find("SIGSEGV ERROR - Error detected during data acquisition: location=0\n"), std::string::npos)
      << out;
  EXPECT_EQ(sigsegvcounter, 1);
}

}  // namespace
