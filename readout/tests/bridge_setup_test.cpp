// Bridge set-up: the configuration NetVars and their defaults, the printed
// configuration, the registers and the list RAM laid out on the simulated
// bus, and the refusals where a configuration would corrupt the ring.
#include <csignal>

#include "readout/tests/bridge_fixture.h"

namespace {

class BridgeSetup : public ::testing::Test {
 protected:
  // Each test starts from the default A32 and A24 windows. The bus-error test below nulls
  // VMEA24Base and moves the module, and it calls bridge_map_windows again itself, because one
  // case must not carry into the next.
  void SetUp() override { bridge_map_windows(); }
};

TEST_F(BridgeSetup, PrintsTheConfigurationAndLaysOutTheRing) {
  // Leftovers of an earlier run, which set-up must overwrite.
  bridge_set_reg(0x0, 0x7);
  bridge_set_reg(0xA, 0x30);
  // Offset 6 in entry 2 is word 3, the status word that the generator sets to 1. Set-up must clear
  // it back to 0, just as it must clear the list pointer written just above.
  bridge_set_reg(0x800 + 2 * 16 + 6, 1);
  // HWM 1024 is given in bytes. The 2097152-byte RAM holds 4 buffers of 16 KB, so the printed
  // buffer size is 16 * 1024 = 16384.
  std::string out = bridge_setup(4, 16, 1024);
  EXPECT_EQ(out,
            "Setting up X2VB module\n"
            "X2VB register base at 0xe00000\n"
            "X2VB data base at 0x4000000\n"
            "X2VB RAM size = 2097152 bytes => 4 buffers of 16384 bytes; HWM = 1024 bytes\n"
            "Done\n");
  // Word 5 links to the next entry's byte offset in list RAM: entry 2 points at 3 * 16 = 0x30, and
  // entry 0 points at 0x10. Words 3 and 4 start at zero.
  const std::uint16_t entry2[8] = {0x0400, 0x0F00, 0x0FF0, 0, 0, 0x0030, 0, 0};
  for (int w = 0; w < 8; ++w) EXPECT_EQ(bridge_entry(2, w), entry2[w]) << "entry 2 word " << w;
  // No entry 4 exists, so the last entry's link carries the 0x8000 end mark instead of an offset.
  EXPECT_EQ(bridge_entry(3, 5), 0x8000) << "end of list";
  EXPECT_EQ(bridge_entry(0, 5), 0x0010);

  // The RAM base register holds 0x0400, which is the data base 0x4000000 shifted right by 16.
  struct Reg {
    const char* name;
    std::uint32_t offset;
    std::uint16_t value;
  } const regs[] = {{"status", 0x0, 0}, {"control", 0x2, 0x2000}, {"vector", 0x8, 0xF0}, {"list pointer", 0xA, 0},
                    {"RAM base", 0xC, 0x0400}, {"interrupt enable (untouched)", 0x6, 0}};
  for (const Reg& r : regs) EXPECT_EQ(bridge_reg(r.offset), r.value) << r.name;

  EXPECT_EQ(X2VB_active_buffer, 0);
  EXPECT_EQ(X2VB_last_buffer, 3);
  EXPECT_EQ(DACQ_BufferSize, 16384);
  // Set-up puts only 0x2000 in the control register. These flags are kept for X2VB_go, which
  // writes them there, as the polling test shows with 0x2155.
  EXPECT_EQ(X2VB_EnableFlags.load(), 0x2100u);
  EXPECT_EQ(X2VB_MappedRegBase.load(), VMEA24Base + kBridgeReg);
  // List RAM starts 0x800 past the register base, the same offset bridge_entry reads.
  EXPECT_EQ(x2vb_list_ram, VMEA24Base + kBridgeReg + 0x800);
  EXPECT_EQ(X2VB_MappedRamBase, VMEA32Base + kBridgeRam);
}

// Sizes up to 64 count as kilobytes and larger ones as bytes. The count is the RAM size divided by
// the buffer size, capped by the limit (128 when the limit is 0) and by the list. For example, 32
// gives 32768 bytes, and 0x200000 / 32768 = 64 buffers. For 96 bytes, 2048 entries times 16 bytes
// would reach 0x8000.
TEST_F(BridgeSetup, BufferSizeAndNumberFollowTheirRules) {
  struct Case {
    const char* name;
    int size_netvar, max_buffers;
    int size, buffers;
  } const cases[] = {
      {"kilobytes", 32, 0, 32768, 64},
      {"bytes above 64", 96, 0, 96, 128},
      {"defaults", 0, 0, 0x4000, 128},
      {"bytes, limited", 0x4000, 16, 0x4000, 16},
      // A negative size or limit would make a negative ring.
      {"negative size", -5, 0, 0x4000, 128},
      {"negative limit", 0, -1, 0x4000, 128},
      // Larger than the RAM: one buffer of the whole RAM, not an empty ring.
      {"above the RAM", 3000000, 0, 0x200000, 1},
      // A link word reaches 2048 entries; more would wrap into the end mark.
      {"more than the list holds", 96, 5000, 96, 2048},
  };
  // The cases run back to back with nothing reset between them, so each set-up must overwrite the
  // ring the previous case built.
  for (const Case& c : cases) {
    bridge_set("X2VB_MaxBuffers", c.max_buffers);
    bridge_set("X2VB_BufferSize", c.size_netvar);
    testkit_capture_stdout([] { X2VB_setup(); });
    EXPECT_EQ(X2VB_BufferSize, c.size) << c.name;
    EXPECT_EQ(DACQ_BufferSize, c.size) << c.name;
    EXPECT_EQ(X2VB_Buffers, c.buffers) << c.name;
    EXPECT_EQ(X2VB_last_buffer, c.buffers - 1) << c.name;
    EXPECT_EQ(bridge_entry(c.buffers - 1, 5), 0x8000) << c.name;
    if (c.buffers > 1) {
      // With 64 buffers, entry 62 must link to 63 * 16 = 1008.
      EXPECT_EQ(bridge_entry(c.buffers - 2, 5), (c.buffers - 1) * 16) << c.name;
    }
  }
}

// A buffer that cannot hold the smallest event (4 words per crate, 3 titris
// words, besides the 16 words the module leaves free) is refused with the
// reason; a module already set up keeps its ring, and counts as not set up.
TEST_F(BridgeSetup, BufferTooSmallForOneEventIsRefused) {
  // The smallest event needs (4 * crates + 3 * titris + 16) words. One crate gives (4 + 16) * 4 =
  // 80 bytes, so 79 is refused. Two crates need 96 bytes. One crate with titris needs (4 + 3 + 16)
  // * 4 = 92 bytes.
  struct Case {
    const char* name;
    int size, crates, titris;
    bool accepted;
  } const cases[] = {
      {"65 bytes", 65, 1, 0, false},
      {"one word short", 79, 1, 0, false},
      {"the smallest event of one crate", 80, 1, 0, true},
      {"two crates", 95, 2, 0, false},
      {"two crates fit", 96, 2, 0, true},
      {"titris words too", 80, 1, 1, false},
      {"titris fits", 92, 1, 1, true},
  };
  for (const Case& c : cases) {
    // Each case first builds a good ring of 4 buffers of 16 KB, so that a refusal can be checked
    // against it.
    bridge_set("X2VB_MaxBuffers", 4);
    bridge_set("X2VB_BufferSize", 16);
    bridge_set("NumVXICrates", 1);
    bridge_set("TitrisPresent", 0);
    testkit_capture_stdout([] { X2VB_setup(); });
    ASSERT_TRUE(X2VB_SetUp);
    bridge_set("X2VB_BufferSize", c.size);
    bridge_set("NumVXICrates", c.crates);
    bridge_set("TitrisPresent", c.titris);
    bool result = false;
    std::string out = testkit_capture_stdout([&] { result = X2VB_setup(); });
    EXPECT_EQ(result, c.accepted) << c.name;
    EXPECT_EQ(X2VB_SetUp, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(X2VB_BufferSize, c.size) << c.name;
      continue;
    }
    EXPECT_NE(out.find("is too small for one event"), std::string::npos) << c.name << out;
    EXPECT_NE(out.find("set-up refused"), std::string::npos) << c.name << out;
    // 16384 and entry 0's word 2 are exactly what the good set-up above wrote.
    EXPECT_EQ(X2VB_BufferSize, 16384) << c.name << ": the last good set-up stays";
    EXPECT_EQ(bridge_entry(0, 2), 0x0FF0) << c.name << ": the ring is untouched";
  }
}

// In these cases, 0 crates is written back as 1. The map loses bit 16 and gains bit 15, so 0x18008
// becomes 0x8008 and 0 becomes 0x8000.
TEST_F(BridgeSetup, CrateSettingsAreWrittenBackAndViewedLive) {
  struct Case {
    int crates, map;
    int crates_after, map_after;
  } const cases[] = {{0, 0, 1, 0x8000}, {2, 0x18008, 2, 0x8008}, {1, 0x18000, 1, 0x8000}};
  for (const Case& c : cases) {
    bridge_set("NumVXICrates", c.crates);
    bridge_set("CrateMap", c.map);
    testkit_capture_stdout([] { X2VB_setup(); });
    EXPECT_EQ(bridge_get("NumVXICrates"), c.crates_after);
    EXPECT_EQ(bridge_get("CrateMap"), c.map_after);
    EXPECT_EQ(DACQ_NetRead(dacq_NumVXICrates), c.crates_after);
    EXPECT_EQ(DACQ_NetRead(dacq_CrateMap), c.map_after);
  }
  // TitrisPresent changes after the last set-up, but DACQ_NetRead still sees the new value without
  // another set-up.
  bridge_set("TitrisPresent", 1);
  EXPECT_EQ(DACQ_NetRead(dacq_TitrisPresent), 1) << "a live view";
  EXPECT_EQ(DACQ_NetRead(dacq_TimeFilter), 0);
}

TEST_F(BridgeSetup, WithoutInterruptsTheExecPollsAndGoLeavesInterruptsOff) {
  bridge_set("InterruptInhibit", 1);
  bridge_set("DMAInhibit", 1);
  bridge_set("X2VB_EnableFlags", 0x2155);
  // HWM is left at 0 here, yet the output reports 1024 bytes.
  std::string out = bridge_setup(4, 16);
  EXPECT_NE(out.find("HWM = 1024 bytes\nRunning without VME Interrupts\n"
                     "DMA is inhibited - data readout will be via program loop\nDone\n"),
            std::string::npos)
      << out;
  // 35 is the poll tick value that DACQ_poll_step treats as polling; with interrupts it is 32.
  EXPECT_EQ(bridge_get("DACQ_PollTicks"), 35);
  EXPECT_EQ(DMAInhibit, 1);
  testkit_capture_stdout([] { X2VB_go(); });
  EXPECT_EQ(bridge_reg(0x2), 0x2155);
  EXPECT_EQ(bridge_reg(0x6), 0) << "interrupt enable never written";
}

TEST_F(BridgeSetup, ALaterSetupKeepsBuffersWithinTheInputBuffer) {
  // The input buffer was allocated for 16 KB buffers at start-up.
  DACQ_InputBufferSize = 0x4000;
  std::string out = bridge_setup(0, 32);
  // The value is restored before any assertion, so a failed expectation cannot leave later set-ups
  // capped.
  DACQ_InputBufferSize = 0;
  EXPECT_NE(out.find("X2VB buffer size 32768 bytes exceeds the input buffer of 16384 bytes - using 16384 bytes\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(X2VB_BufferSize, 0x4000);
  EXPECT_EQ(DACQ_BufferSize, 0x4000);
  // With the 16384-byte cap, 0x200000 / 0x4000 = 128 buffers.
  EXPECT_EQ(X2VB_Buffers, 128);
}

// EXPECT_EXIT runs each set-up in a death-test child. If set-up returned, the child would reach
// _Exit(0) and fail the SIGBUS match.
TEST_F(BridgeSetup, AModuleOutsideTheWindowsIsABusError) {
  struct Case {
    const char* name;
    const char* netvar;
    int value;
    // 0x5700000 plus the 0x200000 RAM ends at 0x5900000, past the 0x5800000 A32 window. 0xFFFF00
    // plus the list RAM at 0x800 runs past the 0x1000000 A24 window.
    bool unmap_a24;
  } const cases[] = {
      {"registers past the A24 window", "X2VB_RegBase", 0xFFFF00, false},
      {"RAM past the A32 window", "X2VB_RamBase", 0x5700000, false},
      {"A24 not mapped", "X2VB_RegBase", 0, true},
  };
  for (const Case& c : cases) {
    bridge_set(c.netvar, c.value);
    if (c.unmap_a24) VMEA24Base = nullptr;
    EXPECT_EXIT(
        {
          testkit_capture_stdout([] { X2VB_setup(); });
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "")
        << c.name;
    bridge_set(c.netvar, 0);
    bridge_map_windows();
  }
}

}  // namespace
