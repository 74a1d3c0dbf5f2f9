// Statistics of the merger: publication of the 32 counters, the Stat task's
// rates, and its end when the exec has ended.
#include <gtest/gtest.h>

#include <string>

#include "exec_fixture.h"

namespace {

class MergerStats : public ::testing::Test {
 protected:
  void SetUp() override {
    mergerProfiles();
    testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0) << message; });
  }
};

TEST_F(MergerStats, UpdatePublishesThirtyTwoAndClearZeroes) {
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) Stats[i] = i + 1;
  assignNetInt("DACQ_Stats", 32, 1, -5);  // outside the merger's counters
  DACQ_UpdateStats();
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) EXPECT_EQ(netInt("DACQ_Stats", i), i + 1) << i;
  EXPECT_EQ(netInt("DACQ_Stats", 32), -5);
  std::string out = testkit_capture_stdout([] { DACQ_ClearStats(); });
  EXPECT_EQ(out, "Data Acquisition Statistics counters now cleared\n");
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) {
    EXPECT_EQ(netInt("DACQ_Stats", i), 0) << i;
    EXPECT_EQ(Stats[i], 0) << i;
  }
}

TEST_F(MergerStats, RatesFromThePublishedCounters) {
  DACQ_stats_pass(2);  // previous counts taken: all 0
  assignNetInt("DACQ_Stats", 2, 1, 10);
  assignNetInt("DACQ_Stats", 31, 1, 7);
  DACQ_stats_pass(2);
  EXPECT_EQ(netInt("DACQ_Rates", 2), 5);
  EXPECT_EQ(netInt("DACQ_Rates", 31), 3);  // truncating division
  // A go clears the counters; the previous counts are kept, so the next
  // period shows a negative rate.
  assignNetInt("DACQ_Stats", 2, 1, 0);
  DACQ_stats_pass(2);
  EXPECT_EQ(netInt("DACQ_Rates", 2), -5);
}

TEST_F(MergerStats, PeriodZeroCountsAsOneSecond) {
  struct Case {
    int statsTime;
    int period;
  };
  const Case cases[] = {{0, 1}, {-4, 1}, {1, 1}, {3, 3}};
  for (const Case& c : cases) {
    assignNetInt("DACQ_StatsTime", 0, 1, c.statsTime);
    EXPECT_EQ(DACQ_stats_period(), c.period) << c.statsTime;
  }
}

TEST_F(MergerStats, StatTaskEndsWhenTheExecHasEnded) {
  assignNetInt("DACQ_StatsTime", 0, 1, 1);
  Stats[4] = 30;  // the task starts by publishing the counters it inherits
  pid_t pid = testkit_fork([] {
    DACQ_Stats();
    return 1;
  });
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testkit_wait_until([] { return netInt("DACQ_Rates", 4) == 30; }, std::chrono::seconds(10)));
  assignNetInt("PID_EXEC", 0, 1, 255);
  EXPECT_EQ(testkit_wait_child(pid, std::chrono::seconds(10)), 0);
}

}  // namespace
