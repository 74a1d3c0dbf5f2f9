// Statistics and heartbeat: counter rates per second while going, zero rates
// otherwise, spectrum rates only between spectra of one length, and the
// heartbeat's push of an idle block.
#include <gtest/gtest.h>

#include <string>

#include "exec/dacqGlobals.h"
#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "readout/dacqStats.h"
#include "spectra/getspecmem.h"

namespace {

// Returns element i of DACQ_Rates, the published rate of counter i.
int rate(int i) {
  int value = 0;
  readNetInt("DACQ_Rates", i, 1, &value);
  return value;
}
// Returns element i of DACQ_Stats, the published count of counter i.
int published(int i) {
  int value = 0;
  readNetInt("DACQ_Stats", i, 1, &value);
  return value;
}

TEST(StatsRate, CountsPerSecondTruncated) {
  struct Case {
    int now, previous, period, rate;
  };
  // Each rate is (now - previous) / period, truncated: 10 over 2 gives 5, 3 over 2 gives 1, and 0
  // after 7 gives -3. A period of 0 or -4 acts as 1. INT_MIN after INT_MAX gives 1 rather than an
  // overflow.
  const Case cases[] = {{10, 0, 2, 5}, {3, 0, 2, 1}, {0, 7, 2, -3}, {9, 0, 0, 9}, {9, 0, -4, 9},
                        {-2147483647 - 1, 2147483647, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " after " + std::to_string(c.previous));
    EXPECT_EQ(DACQ_rate(c.now, c.previous, c.period), c.rate);
  }
  EXPECT_EQ(DACQ_channel_rate(5, 1, 2), 2u);
}

class StatsPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : Stats) s = 0;
    // Points each StatsMem slot at its DACQ_Stats element, so that a pass publishes the counts
    // into the NetVar.
    for (int i = 0; i < DACQ_STATS_COUNT; ++i) StatsMem[i] = getNetIntArrayMem("DACQ_Stats", i);
    assignNetInt("DACQ_StatsTime", 0, 1, 2);
    assignNetInt("DACQ_State", 0, 1, 2);
    // The period is 2 and the state is 2, going. This first pass records the zero counts as the
    // previous values.
    DACQ_stats_pass();  // previous counts 0
  }
  void createSpectrum(const char* name, int channels) {
    TestkitResult r = testkit_run({testkit_program("sasctl"), "create", name, std::to_string(channels)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(StatsPassTest, RatesWhileGoingAndZeroOtherwise) {
  Stats[1] = 10;
  DACQ_stats_pass();
  // 10 after 0 over 2 gives 5; the next pass, 13 after 10, gives 3 / 2 = 1.
  EXPECT_EQ(rate(1), 5);
  EXPECT_EQ(published(1), 10);
  Stats[1] = 13;
  DACQ_stats_pass();
  EXPECT_EQ(rate(1), 1);

  // State 1 is not going, so every rate reads 0 even though counter 1 rose by 27.
  assignNetInt("DACQ_State", 0, 1, 1);
  Stats[1] = 40;
  DACQ_stats_pass();
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) EXPECT_EQ(rate(i), 0) << i;
}

TEST_F(StatsPassTest, ClearShowsNegativeRatesForOnePeriod) {
  Stats[2] = 8;
  DACQ_stats_pass();
  testkit_capture_stdout([] { DACQ_ClearStats(); });
  EXPECT_EQ(published(2), 0);
  DACQ_stats_pass();
  // After the clear, 0 after 8 over 2 gives -4. The pass after that sees no change and gives 0.
  EXPECT_EQ(rate(2), -4);
  DACQ_stats_pass();
  EXPECT_EQ(rate(2), 0);
}

TEST_F(StatsPassTest, SpectrumRatesBetweenSpectraOfOneLength) {
  createSpectrum("Stat", 8);
  createSpectrum("Rate", 8);
  auto* stat = static_cast<std::uint32_t*>(sasGetSpecMem("Stat"));
  ASSERT_NE(stat, nullptr);
  DACQ_stats_pass();
  stat[3] = 20;
  stat[7] = 5;
  Stats[0] = 6;
  DACQ_stats_pass();
  auto* rateSpectrum = static_cast<std::uint32_t*>(sasGetSpecMem("Rate"));
  ASSERT_NE(rateSpectrum, nullptr);
  // Stat channel 3 rose by 20 and channel 7 by 5 over 2 seconds, giving 10 and 2 (truncated).
  // Counter 0 rose by 6, giving 3.
  EXPECT_EQ(rateSpectrum[3], 10u);
  EXPECT_EQ(rateSpectrum[7], 2u);
  EXPECT_EQ(rate(0), 3);
}

// A "Rate" of another length is left untouched; the counter rates are
// published all the same.
TEST_F(StatsPassTest, RateSpectrumOfAnotherLengthIsLeftAlone) {
  createSpectrum("Stat", 8);
  createSpectrum("Rate", 4);
  auto* stat = static_cast<std::uint32_t*>(sasGetSpecMem("Stat"));
  auto* rateSpectrum = static_cast<std::uint32_t*>(sasGetSpecMem("Rate"));
  ASSERT_TRUE(stat && rateSpectrum);
  rateSpectrum[1] = 77;
  stat[1] = 40;
  Stats[5] = 4;
  DACQ_stats_pass();
  // The 4-channel Rate is not the 8-channel length of Stat, so its channel keeps 77, while counter
  // 5 still gives 4 / 2 = 2.
  EXPECT_EQ(rateSpectrum[1], 77u);
  EXPECT_EQ(rate(5), 2);
}

// With DACQ_PushEnable 30 and nothing shipped, the heartbeat pushes the
// current block out through the GANIL link, again and again.
TEST(HeartBeat, PushesWhileNothingIsShipped) {
  ExecChildResult child = exec_run_child([] {
    rec = RecordingLink{};
    int txEnable = 1, ebTxEnable = 0, trace = 0;
    dacq_TxEnable = &txEnable;
    dacq_EBTxEnable = &ebTxEnable;
    dacq_Trace = &trace;
    // Mode 5 ships through the GANIL link, set here to the recording link, so pushed blocks land
    // in rec.sent[0].
    XferMode = EBXferMode = 5;
    Format_Option = blockfmt::EUROGAM;
    Output_BufferSize = 16384;
    Buffer_Offset = 32;
    Output_Buffer_Length = 16352;
    xfer_initBuffers();
    xfer_setLink(XferLinkKind::Ganil, &recordingGanil);
    assignNetInt("DACQ_PushEnable", 0, 1, 30);
    DACQ_InitHeartBeat();
    // Reads the recording under xfer_blockLock, the same lock the heartbeat holds when it ships,
    // and passes once two blocks have gone out.
    bool pushed = testkit_wait_until([] {
      XferBlockGuard guard(xfer_blockLock);
      return rec.sent[0].size() >= 2;
    });
    return pushed ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_NE(child.out.find("Heartbeat thread created\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("Heatbeat thread priority changed from"), std::string::npos) << child.out;
}

}  // namespace
