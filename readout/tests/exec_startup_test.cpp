// Start-up of vxreadout: the option decoding tables, the NetVars a fresh
// node gets, the block sizes, and the start-up lines.
#include <gtest/gtest.h>

#include <string>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "readout/dacqStartup.h"
#include "testkit/testkit.h"

namespace {

// Reads element 0 of the named integer NetVar so that each expectation can compare a plain int.
int net(const char* name) {
  int value = -1;
  readNetInt(name, 0, 1, &value);
  return value;
}

// Runs DACQ_startup with its printed lines captured. The return code goes out through result, so a
// test can check both the code and the text.
std::string run_startup(int* result) {
  return testkit_capture_stdout([result] { *result = DACQ_startup(); });
}

TEST(XferOption, DecodesModeAndHeaderRoom) {
  struct Case {
    int option, mode, offset;
  };
  // Options 0 and 3 both give mode 3, and 4 gives mode 4 with offset 0. 2, 7 and -3 all fall back
  // to mode 1. Every mode other than 4 keeps an offset of 32.
  const Case cases[] = {{0, 3, 32}, {3, 3, 32}, {4, 4, 0}, {5, 5, 32}, {6, 6, 32},
                        {1, 1, 32}, {2, 1, 32}, {7, 1, 32}, {-3, 1, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    DACQ_XferChoice choice = DACQ_decode_xfer_option(c.option);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.offset, c.offset);
  }
}

TEST(XferOption, EventBuilderModeChangesOnlyInTheListedCombinations) {
  for (int mode : {1, 3, 4, 5, 6}) {
    for (int option = -1; option <= 7; ++option) {
      SCOPED_TRACE(std::to_string(mode) + " with " + std::to_string(option));
      // Only these six (mode, option) pairs switch the event builder mode to the option. Any other
      // pair keeps the mode: mode 4 with option 3, for example, returns 4.
      bool listed = (mode == 1 && option == 3) || (mode == 3 && option == 1) || (mode == 5 && option == 3) ||
                    (mode == 5 && option == 5) || (mode == 6 && option == 6) || (mode == 3 && option == 5);
      EXPECT_EQ(DACQ_eb_xfer_mode(mode, option), listed ? option : mode);
    }
  }
}

TEST(Startup, FreshNodeGetsItsNetVarsAndDefaults) {
  int result = -1;
  std::string out = run_startup(&result);
  ASSERT_EQ(result, 0) << message;
  // The length 16352 printed here is the default 16384-byte buffer less the 32 bytes of header
  // room of mode 3.
  EXPECT_EQ(out,
            "\nQX4T Data Acquisition Program Release 14\nCreating NetVars\n"
            "Output buffer length = 16352; format option = 3; transfer option = 3\n"
            "NetVars created and initialised\n");
  EXPECT_EQ(net("DACQ_DelayTicks"), 200);
  EXPECT_EQ(net("DACQ_PollTicks"), 10);
  EXPECT_EQ(net("DACQ_StatsTime"), 1);
  // The NetVar keeps the 0 it was created with, while the global takes 3, the format that start-up
  // prints.
  EXPECT_EQ(net("Format_Option"), 0);
  EXPECT_EQ(Format_Option, 3);
  EXPECT_EQ(net("DACQ_Alive"), 1);
  char id[65] = {};
  readNetString("EXEC_ID", 0, 1, id);
  EXPECT_STREQ(id, "LynxOS QX4T 14 ");
  // The two output buffers lie 65536 apart, and each block starts 32 past the start of its buffer.
  EXPECT_EQ(OutputBufferAddr[0], OutputBuffer + 32);
  EXPECT_EQ(OutputBufferAddr[1], OutputBuffer + 65536 + 32);
}

// Values the run control left are kept, except those reset at every start.
TEST(Startup, RestartResetsOnlyTheRunControlWords) {
  assignNetInt("EXEC_Action", 0, 1, 9);
  assignNetInt("DACQ_State", 0, 1, 2);
  assignNetInt("DACQ_Alive", 0, 1, 40);
  assignNetInt("DACQ_PollTicks", 0, 1, 35);
  assignNetInt("DACQ_Stats", 5, 1, 77);
  assignNetBlock("EXEC_Response", 3999, 1, 0x5A);
  int result = -1;
  run_startup(&result);
  ASSERT_EQ(result, 0) << message;
  // EXEC_Action and DACQ_State are cleared at every start. DACQ_Alive counts starts, so the 40
  // left behind becomes 41. DACQ_PollTicks keeps the 35 that the run control set.
  EXPECT_EQ(net("EXEC_Action"), 0);
  EXPECT_EQ(net("DACQ_State"), 0);
  EXPECT_EQ(net("DACQ_Alive"), 41);
  EXPECT_EQ(net("DACQ_PollTicks"), 35);
  // Statistics word 5 and byte 3999 of EXEC_Response are zeroed in the same way.
  EXPECT_EQ(*StatsMem[5], 0);
  EXPECT_EQ(exec_Response[3999], 0);
}

TEST(Startup, BlockSizesAndTransferOptions) {
  struct Case {
    const char* name;
    int size, xfer, eb;
    int bufferSize, length;
    const char* lines;
  };
  // A size of 16 or 64 means kilobytes, and any other positive size means bytes: 65 gives a buffer
  // of 65 and a length of 65 - 32 = 33. Size 0 takes 16384. In mode 4 the length is the whole
  // buffer.
  const Case cases[] = {
      {"16 kilobytes", 16, 0, 0, 16384, 16352, "transfer option = 3\n"},
      {"64 kilobytes", 64, 0, 0, 65536, 65504, "transfer option = 3\n"},
      {"65 is bytes", 65, 0, 0, 65, 33, "transfer option = 3\n"},
      {"mode 4 has no header room", 0, 4, 5, 16384, 16384, "transfer option = 4\n"},
      {"2 behaves as 1", 0, 2, 0, 16384, 16352, "transfer option = 1\n"},
      {"event builder in mode 5", 0, 3, 5, 16384, 16352, "transfer option = 3\nEB transfer option = 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assignNetInt("Output_BufferSize", 0, 1, c.size);
    assignNetInt("Xfer_Option", 0, 1, c.xfer);
    assignNetInt("EBXfer_Option", 0, 1, c.eb);
    int result = -1;
    std::string out = run_startup(&result);
    ASSERT_EQ(result, 0) << message;
    EXPECT_EQ(Output_BufferSize, c.bufferSize);
    EXPECT_EQ(Output_Buffer_Length, c.length);
    EXPECT_NE(out.find(c.lines), std::string::npos) << out;
    // Mode 4 forces event builder mode 4 even though EBXfer_Option holds 5, because (4, 5) is not
    // one of the listed pairs.
    if (c.xfer == 4) {
      EXPECT_EQ(EBXferMode, 4);
    }
  }
}

// Sizes beyond the output buffers, or negative, stop the start-up with the
// reason instead of letting blocks overrun their buffer.
TEST(Startup, BlockSizeOutsideTheBuffersIsRefused) {
  for (int size : {65537, -1}) {
    SCOPED_TRACE(size);
    assignNetInt("Output_BufferSize", 0, 1, size);
    int result = 0;
    run_startup(&result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(std::string(message).find("Output_BufferSize"), std::string::npos) << message;
  }
  // Puts the size back to 0, because NetVars outlive each start-up and later tests expect the
  // default buffer.
  assignNetInt("Output_BufferSize", 0, 1, 0);
}

TEST(Startup, ServerNamesAreCutTo31Characters) {
  std::string longName(50, 'h');
  assignNetString("TS_Server", 0, 1, longName.c_str());
  assignNetString("EB_Server", 0, 1, "eb.example");
  assignNetInt("TS_Port", 0, 1, 4100);
  int result = -1;
  run_startup(&result);
  ASSERT_EQ(result, 0);
  // The 50-character name keeps only its first 31 characters, while the short EB_Server name
  // passes through whole.
  EXPECT_EQ(std::string(TS_Server), std::string(31, 'h'));
  EXPECT_STREQ(EB_Server, "eb.example");
  EXPECT_EQ(TS_Port, 4100);
}

}  // namespace
