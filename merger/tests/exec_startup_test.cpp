// Launcher and start-up of tsmerger: the command line, the NetVars and their
// defaults, the output buffers, and the set-up of the merge inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "core/byteorder.h"
#include "sim/simNode.h"

namespace {

// Each case lists an argv and the flags it must set. The last case shows that an option is judged
// only by its second character, so "-fx" sets foreground, and that bare numbers, the device
// numbers of the usage line, are passed over without an error.
TEST(MergerOptions, FlagsAndIgnoredArguments) {
  struct Case {
    std::vector<const char*> args;
    bool foreground;
    bool stats;
  };
  const Case cases[] = {
      {{"tsmerger"}, false, false},
      {{"tsmerger", "-f"}, true, false},
      {{"tsmerger", "-f", "-s"}, true, true},
      {{"tsmerger", "-s"}, false, true},
      {{"tsmerger", "3", "-fx", "7"}, true, false},  // judged by the second character
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // Merge_parse_options takes a mutable argv as main receives it, so the literals are cast to
    // char* rather than copied.
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    MergeOptions options;
    ASSERT_EQ(Merge_parse_options(static_cast<int>(argv.size()), argv.data(), &options), 0);
    // The argument count is streamed only to tell the failing case apart in the test output.
    EXPECT_EQ(options.foreground, c.foreground) << c.args.size();
    EXPECT_EQ(options.stats, c.stats) << c.args.size();
  }
}

// The real program runs as a child process, so its exit status and standard error can be checked.
// "-f" is accepted first, then "-q" is rejected.
TEST(MergerOptions, UnknownOptionPrintsUsageAndExitsWithOne) {
  const std::string program = testkit_program("tsmerger");
  TestkitResult r = testkit_run({program, "-f", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" Usage : " + program + " [-f] [-s] <device numbers>... \n"), std::string::npos) << r.err;
  // PID_EXEC still reading 0 shows the unknown option ended the launcher before it wrote any
  // NetVar.
  EXPECT_EQ(netInt("PID_EXEC"), 0) << "no NetVar may be touched before the options are judged";
}

// option is the value put in the Output_BufferSize NetVar; bytes is the buffer size that start-up
// must derive from it.
struct BufferCase {
  int option;
  int bytes;
};

TEST(MergerStartup, OutputBufferSizeDecoding) {
  // The cases give the decoding: 0 takes the default of 16384, 1 and 64 count in units of 1024
  // (1024 and 65536), and 65 or 8192 are taken as bytes unchanged.
  const BufferCase cases[] = {{0, 16384}, {1, 1024}, {64, 65536}, {65, 65}, {8192, 8192}};
  mergerProfiles();
  for (const BufferCase& c : cases) {
    assignNetInt("Output_BufferSize", 0, 1, c.option);
    // Start-up runs again for each case in the same process. Its printing is captured only to keep
    // it off the test output.
    std::string out = testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0) << message; });
    EXPECT_EQ(Output_BufferSize, c.bytes) << c.option;
    // The usable length keeps 32 bytes back, e.g. 16384 gives 16352, the length printed in the
    // start-up line checked below.
    EXPECT_EQ(Output_Buffer_Length, c.bytes - 32) << c.option;
  }
}

// A block larger than an output buffer would overrun it: refused.
TEST(MergerStartup, OversizedOutputBufferIsRefused) {
  mergerProfiles();
  // 65537 is one byte past 65536, the largest size the decoding test accepts. Start-up must return
  // -1 and leave a reason in message.
  assignNetInt("Output_BufferSize", 0, 1, 65537);
  int result = 0;
  testkit_capture_stdout([&] { result = DACQ_startup(); });
  EXPECT_EQ(result, -1);
  EXPECT_STRNE(message, "");
}

TEST(MergerStartup, TransferOptions) {
  struct Case {
    int xfer;
    int eb;
    int mode;
    int offset;
    int ebMode;
  };
  // Traced cases: Xfer_Option 0 gives mode 3 and option 2 gives mode 1. Only mode 4 drops
  // Buffer_Offset to 0; every other case keeps 32. An EB option of 0 follows the main mode. EB 6
  // survives only when the main mode is also 6, so {3,6} falls back to 3.
  const Case cases[] = {
      {0, 0, 3, 32, 3}, {4, 0, 4, 0, 4}, {2, 0, 1, 32, 1}, {5, 3, 5, 32, 3}, {6, 6, 6, 32, 6},
      {3, 5, 3, 32, 5}, {1, 3, 1, 32, 3}, {3, 1, 3, 32, 1}, {5, 5, 5, 32, 5}, {3, 6, 3, 32, 3},
  };
  mergerProfiles();
  for (const Case& c : cases) {
    assignNetInt("Xfer_Option", 0, 1, c.xfer);
    assignNetInt("EBXfer_Option", 0, 1, c.eb);
    std::string out = testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0) << message; });
    EXPECT_EQ(XferMode, c.mode) << c.xfer;
    EXPECT_EQ(Buffer_Offset, c.offset) << c.xfer;
    EXPECT_EQ(EBXferMode, c.ebMode) << c.xfer << "/" << c.eb;
    const std::string ebLine = "EB transfer option = " + std::to_string(c.ebMode) + "\n";
    // The "EB transfer option" line is printed only when the EB mode differs from the main mode:
    // {3,5} prints "= 5", while {5,5} prints nothing.
    EXPECT_EQ(out.find(ebLine) != std::string::npos, c.ebMode != c.mode) << out;
  }
}

TEST(MergerStartup, NetVarsCreatedAndDefaulted) {
  mergerProfiles();
  // Every NetVar is preset to a non-default value, so each expectation below proves that start-up
  // rewrote it. DACQ_Alive goes from 7 to 8. The action, state, mapping and counter 31 are zeroed.
  assignNetInt("DACQ_Alive", 0, 1, 7);
  assignNetInt("EXEC_Action", 0, 1, 9);
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_SpectraMapped", 0, 1, 1);
  assignNetInt("DACQ_Stats", 31, 1, 44);
  // A PollTicks of 0 counts as unset and is replaced by 100. DelayTicks, not preset here, gets
  // 200.
  assignNetInt("DACQ_PollTicks", 0, 1, 0);
  assignNetInt("Xfer_Overlap", 0, 1, 1);
  assignNetString("TS_Server", 0, 1, "tapehost");
  assignNetInt("TS_Port", 0, 1, 7000);
  std::string out = testkit_capture_stdout([] {
    Merge_banner();
    ASSERT_EQ(DACQ_startup(), 0) << message;
  });
  EXPECT_NE(out.find("\nKOVRA Data Merging Program Release 0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Output buffer length = 16352; format option = 4; transfer option = 3\n"), std::string::npos)
      << out;
  // The zeroed 65-byte buffer keeps the string terminated whatever readNetString copies.
  char id[65] = {};
  readNetString("EXEC_ID", 0, 1, id);
  EXPECT_STREQ(id, "LynxOS KOVRA Data Merging 0.1 ");
  EXPECT_STREQ(DACQ_ProgramName, "KOVRA Data Merging");
  EXPECT_EQ(netInt("DACQ_Alive"), 8);
  EXPECT_EQ(netInt("EXEC_Action"), 0);
  EXPECT_EQ(netInt("DACQ_State"), 0);
  EXPECT_EQ(netInt("DACQ_SpectraMapped"), 0);
  EXPECT_EQ(netInt("DACQ_Stats", 31), 0);
  EXPECT_EQ(netInt("DACQ_DelayTicks"), 200);
  EXPECT_EQ(netInt("DACQ_PollTicks"), 100);
  EXPECT_EQ(Format_Option, 4);
  EXPECT_EQ(Xfer_Overlap, 1);
  EXPECT_STREQ(TS_Server, "tapehost");
  EXPECT_EQ(TS_Port, 7000);
  EXPECT_EQ(EventBufferAddr, EventBuffer);
  // Each of the merger's counters must have a view. The write below shows that a view writes
  // straight into the DACQ_Stats NetVar at the same index.
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) EXPECT_NE(StatsMem[i], nullptr) << i;
  // The views are the NetVars the run control sees.
  DACQ_NetWrite(StatsMem[5], 12);
  EXPECT_EQ(netInt("DACQ_Stats", 5), 12);
}

// Non-zero tick NetVars set before start-up are kept, unlike the 0 defaulted above.
TEST(MergerStartup, SetTicksAreKept) {
  mergerProfiles();
  assignNetInt("DACQ_DelayTicks", 0, 1, 5);
  assignNetInt("DACQ_PollTicks", 0, 1, 33);
  testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0); });
  EXPECT_EQ(netInt("DACQ_DelayTicks"), 5);
  EXPECT_EQ(netInt("DACQ_PollTicks"), 33);
}

// --- Merge_initialise ---------------------------------------------------

class MergeInitialiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mergerProfiles();
    // Merge_initialise reads NetVars that start-up creates, so start-up must run first in each
    // test.
    testkit_capture_stdout([] { ASSERT_EQ(DACQ_startup(), 0) << message; });
  }
  int initialise(std::string* out) {
    int result = 0;
    *out = testkit_capture_stdout([&] { result = Merge_initialise(); });
    return result;
  }
};

TEST_F(MergeInitialiseTest, SlotsForTheAspsInUse) {
  assignNetInt("Merge_AspsInUse", 2, 1, 1);
  // A value of 3 counts as in use just as 1 does. Slots are filled in ascending ASP number: ASP 2
  // in slot 0, ASP 5 in slot 1.
  assignNetInt("Merge_AspsInUse", 5, 1, 3);
  std::string out;
  ASSERT_EQ(initialise(&out), 0) << out;
  EXPECT_EQ(global_numAsps, 2);
  EXPECT_EQ(aspNums[0], 2);
  EXPECT_EQ(aspNums[1], 5);
  // Each number is followed by a space, and "asps" is plural for more than one.
  EXPECT_NE(out.find("Merge: initialising for 2 asps: 2 5 \n"), std::string::npos) << out;
  EXPECT_NE(aspData[0], nullptr);
  EXPECT_NE(aspData[1], nullptr);
  EXPECT_EQ(Queues[0].start, aspData[0]);
  EXPECT_EQ(Queues[1].start, aspData[1]);
  EXPECT_GE(fd_vmeint, 0);
}

TEST_F(MergeInitialiseTest, OneAspHasNoPluralAndASecondSetUpKeepsTheBuffer) {
  assignNetInt("Merge_AspsInUse", 4, 1, 1);
  std::string out;
  ASSERT_EQ(initialise(&out), 0) << out;
  EXPECT_NE(out.find("Merge: initialising for 1 asp: 4 \n"), std::string::npos) << out;
  std::uint8_t* first = aspData[0];
  const int fd = fd_vmeint;
  // A second set-up with the same ASP keeps slot 0's buffer and the open descriptor rather than
  // allocating or opening again.
  ASSERT_EQ(initialise(&out), 0) << out;
  EXPECT_EQ(aspData[0], first);
  EXPECT_EQ(fd_vmeint, fd);
}

// A slot whose ASP changes between set-ups reads that ASP's buffer, not the
// one of the ASP it served first; an ASP that comes back finds its buffer.
TEST_F(MergeInitialiseTest, ASlotServingAnotherAspTakesThatAspsBuffer) {
  auto use = [](std::initializer_list<int> asps) {
    // Every Merge_AspsInUse entry is cleared first, so ASPs marked in an earlier call do not stay
    // in use.
    for (int n = 0; n < MERGE_ASP_NUMBERS; ++n) assignNetInt("Merge_AspsInUse", n, 1, 0);
    for (int n : asps) assignNetInt("Merge_AspsInUse", n, 1, 1);
  };
  // The "aspN_Data" NetVar holds the bus address published for ASP N.
  auto busOf = [](int asp) { return netInt(("asp" + std::to_string(asp) + "_Data").c_str()); };
  std::string out;
  use({1, 4});
  ASSERT_EQ(initialise(&out), 0) << out;
  std::uint8_t* asp1 = aspData[0];
  std::uint8_t* asp4 = aspData[1];
  use({3, 4});
  ASSERT_EQ(initialise(&out), 0) << out;
  ASSERT_EQ(aspNums[0], 3);
  EXPECT_NE(aspData[0], asp1);
  EXPECT_EQ(aspData[1], asp4);
  EXPECT_EQ(Queues[0].start, aspData[0]);
  // What a producer writes at ASP 3's published address is what slot 0 reads.
  auto* bus = static_cast<std::uint8_t*>(sim_bus_map(static_cast<std::uint32_t>(busOf(3)), 8));
  ASSERT_NE(bus, nullptr);
  be::store32(bus, 0xC0030004);
  EXPECT_EQ(be::load32(aspData[0]), 0xC0030004u);
  use({1, 4});
  ASSERT_EQ(initialise(&out), 0) << out;
  // Going back to ASPs 1 and 4 gives slot 0 the buffer that ASP 1 had at first.
  EXPECT_EQ(aspData[0], asp1);
}

TEST_F(MergeInitialiseTest, NoAspInUseFails) {
  std::string out;
  EXPECT_EQ(initialise(&out), -1);
  EXPECT_NE(out.find("No asps to initialise\n"), std::string::npos) << out;
  EXPECT_EQ(global_numAsps, 0);
}

// More ASPs than input slots: refused, never written past the slot tables.
TEST_F(MergeInitialiseTest, MoreAspsThanSlotsAreRefused) {
  // ASPs 0 to 6 make seven in use, one more than the six slots.
  for (int n = 0; n < 7; ++n) assignNetInt("Merge_AspsInUse", n, 1, 1);
  std::string out;
  EXPECT_EQ(initialise(&out), -1);
  EXPECT_NE(out.find("Merge: 7 asps in use, at most 6 can be merged"), std::string::npos) << out;
  EXPECT_EQ(global_numAsps, 0);
}

TEST_F(MergeInitialiseTest, DebugSwitchIsLatchedAndZeroCountersCopiesIt) {
  assignNetInt("Merge_AspsInUse", 1, 1, 1);
  // Any non-zero Merge_Debug is latched as debugit 1, and the NetVar is rewritten to 1.
  assignNetInt("Merge_Debug", 0, 1, 5);
  std::string out;
  ASSERT_EQ(initialise(&out), 0) << out;
  EXPECT_EQ(debugit, 1);
  EXPECT_EQ(netInt("Merge_Debug"), 1);
  assignNetInt("Merge_Debug", 0, 1, 0);
  *aspProduced[0] = 0x01000000;  // some produced units, big-endian
  aspRegistered[0] = 3;
  // Zeroing clears the produced and consumed words, the registered and drained counts, and copies
  // the now-zero Merge_Debug into debugit.
  Merge_zero_counters(global_numAsps);
  EXPECT_EQ(*aspProduced[0], 0u);
  EXPECT_EQ(*aspConsumed[0], 0u);
  EXPECT_EQ(aspRegistered[0], 0);
  EXPECT_EQ(aspDrained[0], 0);
  EXPECT_EQ(debugit, 0);
}

}  // namespace
