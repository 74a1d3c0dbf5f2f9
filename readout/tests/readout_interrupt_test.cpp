// The readout pass with the real bridge modules on the simulated bus: list
// entries walked and handed back as the new end of the ring, buffers copied
// and checked, oversize buffers, the raw data file, re-arming, the switches
// and the trace lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "readout/tests/bridge_fixture.h"
#include "readout/tests/readout_fixture.h"

namespace {

// Four list entries of 16384 bytes each. SetUp asserts that bridge_setup leaves DACQ_BufferSize at
// this size.
constexpr int kBuffers = 4;
constexpr std::uint32_t kBufferBytes = 16384;

class InterruptTest : public ReadoutTest {
 protected:
  void SetUp() override {
    ReadoutTest::SetUp();
    bridge_map_windows();
    bridge_setup(kBuffers, 16);
    ASSERT_EQ(DACQ_BufferSize, static_cast<int>(kBufferBytes));
    DMAInhibit = 1;  // program loop: no DMA buffer to allocate in a test
    InterruptInhibit = 0;
    DACQ_State.store(2);
  }
  // Closes any raw data file a test opened and resets the state before the fixture's own teardown.
  void TearDown() override {
    if (RawFilehandle) std::fclose(RawFilehandle);
    RawFilehandle = nullptr;
    DACQ_State.store(0);
    ReadoutTest::TearDown();
  }

  // Fills the buffer of list entry i with words and marks the entry complete.
  void complete(int i, const Words& words, std::uint16_t count_word = 0) {
    // An entry's start word counts 32-byte units from kBridgeRam; entry 1's start of 0x0200 is
    // 16384 bytes in.
    const std::uint32_t start = bridge_entry(i, X2VB_ENTRY_START);
    void* ram = sim_vme_map(SIM_A32, kBridgeRam + start * 32, kBufferBytes);
    ASSERT_NE(ram, nullptr);
    ASSERT_GE(vxi_store_words(ram, kBufferBytes, words.data(), words.size()), 0);
    // Each entry is 16 bytes of 16-bit registers from 0x800. The count word defaults to the word
    // count with bit 15 set; a test can pass its own instead.
    bridge_set_reg(0x800 + i * 16 + 2 * X2VB_ENTRY_COUNT,
                   count_word ? count_word : static_cast<std::uint16_t>(words.size() | 0x8000));
    // Status 1 marks the entry complete, which is the status the readout walk looks for.
    bridge_set_reg(0x800 + i * 16 + 2 * X2VB_ENTRY_STATUS, 1);
  }
};

TEST_F(InterruptTest, CompletedBuffersAreReadCheckedAndHandedBack) {
  const Words first = concat({eventWords(simpleEvent(0)), eventWords(simpleEvent(1))});
  const Words second = eventWords(simpleEvent(2));
  complete(0, first);
  complete(1, second);
  // Board status 0x0002 makes X2VB_interrupt walk the list; with status 0 nothing is read.
  bridge_set_reg(X2VB_REG_STATUS, 0x0002);
  X2VB_interrupt();

  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2][0], 0x1FF80002u);
  EXPECT_EQ(Stats[X2VB_STAT_BUFFERS], 2);
  EXPECT_EQ(Stats[X2VB_STAT_BYTES], static_cast<int>(4 * (first.size() + second.size())));
  // Events 0, 1 and 2 follow one another across the two buffers, so there is no jump.
  EXPECT_EQ(Stats[X2VB_STAT_EVENT_JUMPS], 0);
  // The active buffer is the next entry to read; the last buffer is the entry handed back as the
  // new end of the list.
  EXPECT_EQ(X2VB_active_buffer, 2);
  EXPECT_EQ(X2VB_last_buffer, 1);
  // Entries 0 and 1 are free again, entry 1 is the new end of the list.
  const std::uint16_t expected[kBuffers][6] = {
      {0x0000, 0x0F00, 0x0FF0, 0, 0, 0x0010},
      {0x0200, 0x0F00, 0x0FF0, 0, 0, 0x8020},
      {0x0400, 0x0F00, 0x0FF0, 0, 0, 0x0030},
      {0x0600, 0x0F00, 0x0FF0, 0, 0, 0x0000},
  };
  for (int i = 0; i < kBuffers; ++i) {
    for (int w = 0; w < 6; ++w) EXPECT_EQ(bridge_entry(i, w), expected[i][w]) << "entry " << i << " word " << w;
  }
  // Going and not halted: re-armed at once.
  EXPECT_EQ(bridge_reg(X2VB_REG_STATUS), 0);
  EXPECT_EQ(bridge_reg(X2VB_REG_CONTROL), 0x2100);
  EXPECT_EQ(bridge_reg(X2VB_REG_INTENABLE), 0x00C7);
}

TEST_F(InterruptTest, TheRingWrapsAcrossPasses) {
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 3; ++k) {
      // Three entries per pass over a ring of four: entries 0, 1, 2, then 3, 0, 1, then 2, 3, 0.
      // After nine buffers the next to read is entry 1.
      const int entry = (round * 3 + k) % kBuffers;
      complete(entry, eventWords(simpleEvent(static_cast<std::uint32_t>(round * 3 + k))));
    }
    bridge_set_reg(X2VB_REG_STATUS, 0x0002);
    X2VB_interrupt();
  }
  EXPECT_EQ(handedOn().size(), 9u);
  EXPECT_EQ(Stats[X2VB_STAT_EVENT_JUMPS], 0);
  EXPECT_EQ(X2VB_active_buffer, 9 % kBuffers);
  int ends = 0;
  // After each pass the old end is cleared, so exactly one entry, the last handed back, carries
  // the end bit.
  for (int i = 0; i < kBuffers; ++i) ends += (bridge_entry(i, X2VB_ENTRY_LINK) & 0x8000) != 0;
  EXPECT_EQ(ends, 1);
  EXPECT_NE(bridge_entry(X2VB_last_buffer, X2VB_ENTRY_LINK) & 0x8000, 0);
}

TEST_F(InterruptTest, OversizeBufferIsCountedNotReadAndStillHandedBack) {
  // The count word 0x7FFF lacks bit 15. The buffer is counted as oversize, none of its bytes are
  // read and no event comes out, yet the entry is freed and becomes the end of the list.
  complete(0, eventWords(simpleEvent(0)), 0x7FFF);
  bridge_set_reg(X2VB_REG_STATUS, 0x0002);
  X2VB_interrupt();
  EXPECT_EQ(Stats[X2VB_STAT_BUFFERS], 1);
  EXPECT_EQ(Stats[X2VB_STAT_OVERSIZE], 1);
  EXPECT_EQ(Stats[X2VB_STAT_BYTES], 0);
  EXPECT_TRUE(handedOn().empty());
  EXPECT_EQ(bridge_entry(0, X2VB_ENTRY_STATUS), 0);
  EXPECT_EQ(X2VB_last_buffer, 0);
}

TEST_F(InterruptTest, SwitchesDecideWhatIsCopiedAndChecked) {
  struct Case {
    const char* name;
    int tx, hist, rdout;
    bool copied, checked;
  };
  // The buffer is copied when any switch is on. It is checked only when histogramming or shipping
  // is on. The entry is freed in every case.
  const Case cases[] = {
      {"all off", 0, 0, 0, false, false},
      {"readout only", 0, 0, 1, true, false},
      {"histogramming", 0, 1, 0, true, true},
      {"shipping", 1, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    txEnable = c.tx;
    histEnable = c.hist;
    rdOutEnable = c.rdout;
    const Words w = eventWords(simpleEvent(0));
    complete(0, w);
    bridge_set_reg(X2VB_REG_STATUS, 0x0002);
    X2VB_interrupt();
    EXPECT_EQ(Stats[X2VB_STAT_BUFFERS], 1);
    EXPECT_EQ(DACQ_InputBufferLen, c.copied ? static_cast<int>(w.size()) : 0);
    EXPECT_EQ(be::load32(input.data()), c.copied ? w[0] : 0u);
    EXPECT_EQ(Stats[X2VB_STAT_EVENTS], c.checked ? 1 : 0);
    EXPECT_EQ(bridge_entry(0, X2VB_ENTRY_STATUS), 0);
  }
}

TEST_F(InterruptTest, NothingIsReadUnlessTheModuleSaysSo) {
  complete(0, eventWords(simpleEvent(0)));
  bridge_set_reg(X2VB_REG_STATUS, 0x0000);
  X2VB_interrupt();
  EXPECT_EQ(Stats[X2VB_STAT_BUFFERS], 0);
  EXPECT_EQ(X2VB_active_buffer, 0);

  // The test data generator marks entries from 0 on whatever the status.
  testMode = 1;
  // With the test mode, entry 0 is read even though the active buffer was set to 2.
  X2VB_active_buffer = 2;
  X2VB_interrupt();
  EXPECT_EQ(Stats[X2VB_STAT_BUFFERS], 1);
}

TEST_F(InterruptTest, HaltedModuleIsReArmedOnceItsEntryIsFree) {
  complete(0, eventWords(simpleEvent(0)));
  bridge_set_reg(X2VB_REG_CONTROL, 0);
  // A halted module whose list pointer sits at a free entry is re-armed in the same pass: status
  // cleared and control set as after a normal pass.
  bridge_set_reg(X2VB_REG_STATUS, 0x0003);  // halted
  bridge_set_reg(X2VB_REG_LISTPTR, 0x0010);  // at entry 1, which is free
  X2VB_interrupt();
  EXPECT_EQ(bridge_reg(X2VB_REG_STATUS), 0);
  EXPECT_EQ(bridge_reg(X2VB_REG_CONTROL), 0x2100);

}

TEST_F(InterruptTest, RawDataFileHoldsEachListEntryAndAWholeBuffer) {
  const std::string path = testkit_dir() + "/raw.dat";
  RawFilehandle = std::fopen(path.c_str(), "w");
  ASSERT_NE(RawFilehandle, nullptr);
  const Words a = eventWords(simpleEvent(0));
  const Words b = eventWords(simpleEvent(1));
  complete(0, a);
  complete(1, b);
  bridge_set_reg(X2VB_REG_STATUS, 0x0002);
  X2VB_interrupt();
  std::fclose(RawFilehandle);
  RawFilehandle = nullptr;

  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each record is the 16-byte list entry followed by the whole 16384-byte buffer, whatever the
  // count. Two entries give two records.
  ASSERT_EQ(raw.size(), 2 * (16 + kBufferBytes));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t record = 16 + kBufferBytes;
  // The list entry as the module left it, then the buffer, big-endian.
  EXPECT_EQ(be::load16(bytes + 2 * X2VB_ENTRY_STATUS), 1);
  EXPECT_EQ(be::load16(bytes + 2 * X2VB_ENTRY_COUNT), a.size() | 0x8000);
  EXPECT_EQ(be::load16(bytes + record + 2 * X2VB_ENTRY_START), 0x0200);
  for (std::size_t k = 0; k < b.size(); ++k) EXPECT_EQ(be::load32(bytes + record + 16 + 4 * k), b[k]) << k;
}

TEST_F(InterruptTest, TraceLinesFollowEachStep) {
  trace = 1;
  complete(0, eventWords(simpleEvent(0)));
  bridge_set_reg(X2VB_REG_STATUS, 0x0002);
  const std::string out = testkit_capture_stdout([] { X2VB_interrupt(); });
  EXPECT_EQ(out.rfind("X2VB_interrupt: board status = 0x2\nX2VB_interrupt: item status = 0x1\n"
                      "x2vb_int: index = 0; count = 0x18; address = 0x00000000; status = 0x1; listaddr = 0x",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("; ramaddr = 0x04000000\n"), std::string::npos) << out;
  // The event output traces its own lines in between; the walk ends at the free entry.
  EXPECT_EQ(out.substr(out.size() - 34), "X2VB_interrupt: item status = 0x0\n") << out;
}

}  // namespace
