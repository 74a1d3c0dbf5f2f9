// asp-emu as an operator runs it: its help, its refusals, and a bounded run
// feeding input buffers that the merger's own set-up published.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "netvar/netVar.h"
#include "core/byteorder.h"
#include "support/vxdev.h"
#include "testkit/testkit.h"

namespace {

// Runs the built asp-emu with the given arguments; it shares this process's private directory, so
// it sees the NetVars set here.
TestkitResult asp_emu(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testkit_program("asp-emu")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit_run(argv);
}

TEST(AspEmuTool, HelpAndUsageErrors) {
  TestkitResult help = asp_emu({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);
  EXPECT_NE(help.out.find("--pause-every"), std::string::npos);
  // Every case is refused while the arguments are checked, with status 2 and the "asp-emu: "
  // prefix; {"--items"} lacks its value, and the last case fails only the check of --per-sync
  // against --period.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--asps", "8"}, {"--asps", "1,1"}, {"--asps", "1,"}, {"--period", "0x10001"},
        {"--rate", "-1"}, {"--items"}, {"--bogus", "1"}, {"--asps", "1", "--period", "16", "--per-sync", "20"},
        {"--first-item", "0x2000000"}, {"--report", ""}}) {
    TestkitResult r = asp_emu(bad);
    EXPECT_EQ(r.status, 2) << bad[0] << " " << r.err;
    EXPECT_NE(r.err.find("asp-emu: "), std::string::npos) << bad[0];
  }
  TestkitResult none = asp_emu({});  // Merge_AspsInUse all 0
  EXPECT_EQ(none.status, 2);
}

TEST(AspEmuTool, NothingPublishedFailsAfterTheWait) {
  // ASP 6 is never set up and --wait 0 gives up at once, so the tool fails with status 1 naming
  // asp6_Data.
  TestkitResult r = asp_emu({"--asps", "6", "--wait", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no input buffer published in asp6_Data"), std::string::npos) << r.err;
}

TEST(AspEmuTool, BoundedRunFillsTheMergersQueues) {
  // The merger side runs in this process: ASPs 0 and 6 get counters and input buffers and are
  // marked in Merge_AspsInUse, so asp-emu finds them without --asps.
  fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
  ASSERT_NE(fd_vmeint, -1);
  global_numAsps = 2;
  aspNums[0] = 0;
  aspNums[1] = 6;
  for (int i = 0; i < 2; ++i) {
    // The set-up messages on stderr are captured only to keep the test output quiet.
    testing::internal::CaptureStderr();
    ASSERT_EQ(Merge_initDataCounters(aspDevice, aspNums[i], i), 0);
    aspData[i] = Merge_initInput_Buffer(aspDevice, aspNums[i]);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(aspData[i], nullptr);
    assignNetInt("Merge_AspsInUse", aspNums[i], 1, 1);
  }
  ASSERT_EQ(Merge_initialiseQueues(aspData, 2, MERGE_QUEUE_CAPACITY), 0);

  TestkitResult r = asp_emu({"--items", "1000", "--rate", "0", "--per-sync", "30", "--interleave", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("asp-emu: ASP 0: 1000 items"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("asp-emu: ASP 6: 1000 items"), std::string::npos) << r.out;
  // Pulls what asp-emu produced into the two merge queues.
  Merge_addItems(2);
  for (int i = 0; i < 2; ++i) {
    MergeQueue& q = Queues[i];
    // 1000 items of 8 bytes each; 1000 is a multiple of 8, so the count is exact.
    EXPECT_EQ(q.back - q.start, 1000 * 8) << i;
    ASSERT_EQ(q.type, MERGE_TYPE_SYNC) << i;
    // The first item is the Sync Pulse at the default start time, followed by ADC Data.
    EXPECT_EQ(q.time, 0x10000000u) << i;
    advanceQueue(&q);
    EXPECT_EQ(q.type, MERGE_TYPE_ADC) << i;
  }
}

}  // namespace
