// The test data generator in a forked child, as the exec starts it: it marks
// list entries as the module would and signals the exec with SIGINT, and
// ends by itself when test mode or the run ends.
#include <csignal>

#include "readout/tests/bridge_fixture.h"

namespace {

class BridgeTestGenerator : public ::testing::Test {
 protected:
  // SIGINT is blocked so that the generator's signal stays pending for sigtimedwait instead of
  // ending the test process. PID_EXEC is set to this process so the signal comes here, and test
  // mode together with state 2 keeps the generator running.
  void SetUp() override {
    bridge_map_windows();
    sigemptyset(&sigint_);
    sigaddset(&sigint_, SIGINT);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &sigint_, nullptr), 0);
    bridge_set("PID_EXEC", getpid());
    bridge_set("DACQ_TestMode", 1);
    bridge_set("DACQ_State", 2);
    bridge_set("DACQ_DelayTicks", 1);
  }
  bool sigint_arrives() {
    // The wait gives up after 10 seconds, so a generator that never signals fails the test instead
    // of hanging it.
    timespec wait{10, 0};
    return sigtimedwait(&sigint_, nullptr, &wait) == SIGINT;
  }
  sigset_t sigint_;
};

TEST_F(BridgeTestGenerator, MarksBuffersSignalsTheExecAndEndsWithTestMode) {
  bridge_setup(8, 16);
  bridge_set("DACQ_PollTicks", 20);
  std::string out_path = testkit_dir() + "/generator.out";
  pid_t child = testkit_fork([&]() -> int {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) return 126;
    X2VB_test();
  });
  ASSERT_TRUE(sigint_arrives());
  // The out-of-range 20 is rewritten as 4, so only entries 0 to 3 get status 1 and a word count of
  // (16384 - 32) / 4 = 4088. Entry 4 stays 0.
  EXPECT_EQ(bridge_get("DACQ_PollTicks"), 4) << "20 buffers is out of range";
  EXPECT_EQ(bridge_reg(0x0), 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(bridge_entry(i, 3), 1) << i;
    EXPECT_EQ(bridge_entry(i, 4), (16384 - 32) / 4) << i;
  }
  EXPECT_EQ(bridge_entry(4, 3), 0);

  bridge_set("DACQ_TestMode", 0);
  EXPECT_EQ(testkit_wait_child(child), 0);
  std::ifstream in(out_path);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind at position 0 checks that the output begins with these lines. The tick rate of 1 comes
  // from DACQ_DelayTicks.
  EXPECT_EQ(out.rfind("Test data generator tick rate now 1 msecs\nTest data generator size now 4 buffers\n", 0), 0u)
      << out;
}

TEST_F(BridgeTestGenerator, EndsWhenTheRunIsNotGoing) {
  bridge_setup(8, 16);
  // State 1 is not going, so the generator ends before marking any entry.
  bridge_set("DACQ_State", 1);
  auto [status, out] = bridge_child_output([]() -> int { X2VB_test(); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bridge_entry(0, 3), 0) << "nothing marked";
}

TEST_F(BridgeTestGenerator, NeverMarksEntriesPastTheRing) {
  bridge_setup(2, 16);
  // Four entries are asked of a ring of two, so entries 2 to 4 must stay unmarked.
  bridge_set("DACQ_PollTicks", 4);
  pid_t child = testkit_fork([]() -> int { X2VB_test(); });
  ASSERT_TRUE(sigint_arrives());
  bridge_set("DACQ_TestMode", 0);
  EXPECT_EQ(testkit_wait_child(child), 0);
  EXPECT_EQ(bridge_entry(0, 3), 1);
  EXPECT_EQ(bridge_entry(1, 3), 1);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(bridge_entry(i, 3), 0) << "entry " << i << " is not in the ring";
}

TEST_F(BridgeTestGenerator, SignalsNobodyOnceTheExecHasEnded) {
  bridge_setup(8, 16);
  bridge_set("PID_EXEC", 255);  // the exec ended through reportandquit
  auto [status, out] = bridge_child_output([]() -> int { X2VB_test(); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bridge_entry(0, 3), 0);
}

}  // namespace
