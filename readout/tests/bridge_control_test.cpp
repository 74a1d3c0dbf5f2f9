// Bridge control on the simulated bus: the words go, stop, flush, reset and
// re-arm leave in the registers, the list RAM each of them keeps or
// rebuilds, and zero and format of the buffer RAM, refused while going.
#include "readout/tests/bridge_fixture.h"

namespace {

// Each test starts with mapped windows, a ring from bridge_setup(4, 16) and run state 1, so
// actions that are refused while going still run; TearDown puts the state back to 0.
class BridgeControl : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_map_windows();
    bridge_setup(4, 16);
    DACQ_State.store(1);
  }
  void TearDown() override { DACQ_State.store(0); }
};

TEST_F(BridgeControl, GoArmsTheModuleWithTheEnableFlags) {
  bridge_set("X2VB_EnableFlags", 0x12155);
  // bridge_setup runs again after the NetVar changes, so go sees the new flags.
  bridge_setup(4, 16);
  // A stale event number that go must overwrite.
  EventNumber = 17;
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_go(); }), "X2VB now Going\n");
  EXPECT_EQ(bridge_reg(0x2), 0x2155) << "low 16 bits";
  EXPECT_EQ(bridge_reg(0x6), 0x00C7);
  EXPECT_EQ(EventNumber, 0xFFFFFFFFu) << "the first event expected is number 0";
}

TEST_F(BridgeControl, StopQuietensTheModuleAndLeavesTheListAlone) {
  testkit_capture_stdout([] { X2VB_go(); });
  // A nonzero status, a nonzero register 0xA and a complete entry stand for a module in mid-run;
  // stop must clear the two registers but leave the entry as it is.
  bridge_set_reg(0x0, 0x3);
  bridge_set_reg(0xA, 0x20);
  bridge_set_reg(0x800 + 16 + 6, 1);  // entry 1 complete, not yet read
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_stop(); }), "X2VB now Stopped\n");
  EXPECT_EQ(bridge_reg(0x2), 0x2000);
  EXPECT_EQ(bridge_reg(0x0), 0);
  EXPECT_EQ(bridge_reg(0xA), 0);
  EXPECT_EQ(bridge_reg(0xC), 0x0400);
  EXPECT_EQ(bridge_entry(1, 3), 1);
}

TEST_F(BridgeControl, FlushWritesItsControlWordSilently) {
  testkit_capture_stdout([] { X2VB_go(); });
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_flush(); }), "");
  EXPECT_EQ(bridge_reg(0x2), 0x2800);
}

// The heartbeat's push keeps only the top four bits of the enable flags in
// the control register; before the registers are mapped it touches nothing.
TEST_F(BridgeControl, PushNudgeWritesTheTopOfTheEnableFlags) {
  bridge_set("X2VB_EnableFlags", 0x12155);
  bridge_setup(4, 16);
  bridge_set_reg(0x2, 0);
  X2VB_push_nudge();
  EXPECT_EQ(bridge_reg(0x2), 0x2000);
  // With the base cleared, the second nudge has no registers; reaching the next line without a
  // fault is the check, and the base is put back for the tests that follow.
  unsigned char* mapped = X2VB_MappedRegBase.exchange(nullptr);
  X2VB_push_nudge();
  X2VB_MappedRegBase.store(mapped);
}

TEST_F(BridgeControl, ResetRebuildsTheListAndTheRingState) {
  bridge_set_reg(0x800 + 16 + 6, 1);
  bridge_set_reg(0x800 + 3 * 16 + 10, 0x0000);
  // A ring position that reset must bring back to active 0 and last 3.
  X2VB_active_buffer = 2;
  X2VB_last_buffer = 1;
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_reset(); }), "X2VB now Reset\n");
  EXPECT_EQ(bridge_entry(1, 3), 0);
  EXPECT_EQ(bridge_entry(3, 5), 0x8000);
  EXPECT_EQ(X2VB_active_buffer, 0);
  EXPECT_EQ(X2VB_last_buffer, 3);
  EXPECT_EQ(bridge_reg(0x2), 0x2000);
}

TEST_F(BridgeControl, RearmClearsStatusAndRestoresControlUnlessTheModuleAsks) {
  struct Case {
    const char* name;
    std::uint16_t status_on_entry;
    int inhibit;
    std::uint16_t control, enable;
  } const cases[] = {
      {"plain", 0x0003, 0, 0x2100, 0x00C7},
      {"status bit 0x10 keeps control", 0x0011, 0, 0x2800, 0x00C7},
      {"without interrupts", 0x0001, 1, 0x2100, 0x0000},
  };
  // Each case starts from status 0x7, control 0x2800 and enable 0. With status bit 0x10 on entry,
  // control stays at 0x2800; otherwise it becomes 0x2100. InterruptInhibit leaves enable at 0
  // instead of 0x00C7.
  for (const Case& c : cases) {
    bridge_set_reg(0x0, 0x7);
    bridge_set_reg(0x2, 0x2800);
    bridge_set_reg(0x6, 0);
    InterruptInhibit = c.inhibit;
    X2VB_rearm(c.status_on_entry);
    EXPECT_EQ(bridge_reg(0x0), 0) << c.name;
    EXPECT_EQ(bridge_reg(0x2), c.control) << c.name;
    EXPECT_EQ(bridge_reg(0x6), c.enable) << c.name;
  }
  // Cleared so that later tests run with interrupts allowed.
  InterruptInhibit = 0;
}

TEST_F(BridgeControl, ZeroClearsTheWholeRamUnlessGoing) {
  // Marks at the start, in the middle and at the last word of the RAM; zero while going must print
  // nothing and touch none of them.
  for (std::uint32_t at : {0u, 0x1000u, 0x1FFFFCu}) bridge_set_ram(at, 0xDEADBEEF);
  DACQ_State.store(2);
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_zero(); }), "");
  EXPECT_EQ(bridge_ram(0x1000), 0xDEADBEEFu) << "untouched while going";

  DACQ_State.store(1);
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_zero(); }), "Zeroing X2VB RAM\nX2VB RAM now zeroed\n");
  for (std::uint32_t at : {0u, 0x1000u, 0x1FFFFCu}) EXPECT_EQ(bridge_ram(at), 0u) << at;
  // The first address past the last word also reads 0.
  EXPECT_EQ(bridge_ram(0x200000), 0u);
}

TEST_F(BridgeControl, FormatCopiesThePatternOverTheRam) {
  std::string out = testkit_capture_stdout([] {
    // -1 empties the pattern, 0 appends a hex word and 1 copies the pattern over the RAM; only the
    // copy prints, and the two appends leave TestBufferIndex at 2.
    X2VB_format("-1 0");
    X2VB_format("0 1234abcd");
    X2VB_format("0 1234abcd");
    X2VB_format("1 0");
  });
  EXPECT_EQ(out, "Formatting X2VB RAM\nX2VB RAM now formatted\n");
  EXPECT_EQ(TestBufferIndex, 2) << "the pattern stays";
  for (std::uint32_t at : {0u, 4u, 0x123454u, 0x1FFFFCu}) EXPECT_EQ(bridge_ram(at), 0x1234ABCDu) << at;

  // Three words go 0x80000 / 3 times: the last two words of the RAM stay.
  testkit_capture_stdout([] {
    X2VB_zero();
    X2VB_format("-1 0");
    for (const char* w : {"0 a", "0 b", "0 c"}) X2VB_format(w);
    X2VB_format("5");
  });
  // Word 524285 (byte 0x1FFFF4) is 524285 mod 3 = 2 in the pattern, so it holds c. Words 524286
  // and 524287 lie past the last whole copy and keep the zeros written by X2VB_zero.
  EXPECT_EQ(bridge_ram(0), 0xAu);
  EXPECT_EQ(bridge_ram(0x1FFFF4), 0xCu);
  EXPECT_EQ(bridge_ram(0x1FFFF8), 0u);
  EXPECT_EQ(bridge_ram(0x1FFFFC), 0u);
}

TEST_F(BridgeControl, FormatRefusesWhileGoingAndIgnoresWhatIsNotACommand) {
  testkit_capture_stdout([] { X2VB_format("-1 0"); });
  DACQ_State.store(2);
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_format("0 1"); }), "");
  EXPECT_EQ(TestBufferIndex, 0);
  DACQ_State.store(1);
  // Empty text, a non-number, a space before a letter and a null pointer are not commands, so the
  // pattern stays empty.
  for (const char* p : {"", "abc 1", " x", static_cast<const char*>(nullptr)}) {
    X2VB_format(p);
    EXPECT_EQ(TestBufferIndex, 0) << (p ? p : "(null)");
  }
  X2VB_format("0");  // a command without a word appends 0
  EXPECT_EQ(TestBufferIndex, 1);
  EXPECT_EQ(TestBuffer[0], 0u);
  // An empty pattern formats nothing.
  X2VB_format("-1 0");
  bridge_set_ram(0, 0x55);
  // With no words in the pattern, format prints nothing and the marker survives.
  EXPECT_EQ(testkit_capture_stdout([] { X2VB_format("1 0"); }), "");
  EXPECT_EQ(bridge_ram(0), 0x55u);
}

TEST_F(BridgeControl, FormatKeepsThePatternWithinItsStore) {
  std::string out = testkit_capture_stdout([] {
    X2VB_format("-1 0");
    // 250 words fill the store. The 251st is refused with a message that gives it in hex, and the
    // stored words stay.
    for (int i = 0; i < 250; ++i) X2VB_format("0 7");
    X2VB_format("0 99");
  });
  EXPECT_EQ(out, "X2VB test pattern is full (250 words) - word 0x99 ignored\n");
  EXPECT_EQ(TestBufferIndex, 250);
  EXPECT_EQ(TestBuffer[249], 7u);
  testkit_capture_stdout([] { X2VB_format("1 0"); });
  // Byte 249 * 4 = 996 holds the last stored word, so all 250 words were copied.
  EXPECT_EQ(bridge_ram(249 * 4), 7u);
}

}  // namespace
