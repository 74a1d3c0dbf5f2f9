// Readout histogramming against real spectra in the store: the channel and
// counters a word reaches, "Stat" and "Time", both modes, the switch, and
// setting up and releasing spectra by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "netvar/netVar.h"
#include "readout/tests/readout_fixture.h"
#include "spectra/getspecmem.h"
#include "core/shmobj.h"
#include "testkit/testkit.h"

namespace {

constexpr std::uint32_t WORD = 0x41230007;  // q 1, item 1, group 0x23, value 7
constexpr const char* ITEM_SPECTRUM = "Group35.Item1.q1";
constexpr int ITEM_INDEX = 0x23 | 1 << 8 | 1 << 14;

class HistTest : public ReadoutTest {
 protected:
  int nextSlot = 0;

  void SetUp() override {
    ReadoutTest::SetUp();  // trace is the fixture's view of DACQ_Trace
    histEnable = 1;
  }

  // Registers a spectrum of `bytes` in the store (object of `object` bytes).
  void registered(const char* name, int bytes, int object = -1) {
    const int slot = nextSlot++;
    ASSERT_EQ(assignNetString("MemSASNames0", slot, 1, name), 0);
    ASSERT_EQ(assignNetInt("MemSASBases0", slot, 1, bytes), 0);
    const int fd = shmobj_open(name, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, object < 0 ? bytes : object), 0);
    close(fd);
  }
  // Registers and sets up a spectrum; its channels, or null.
  std::uint32_t* setUp(const char* name, int channels) {
    registered(name, 4 * channels);
    VXI_Get_spectrum(name);
    return hist_table[std::strcmp(name, "Stat") == 0 ? 0 : indexOf(name)].base;
  }
  static int indexOf(const char* name) {
    if (std::strcmp(name, "Time") == 0) return 0x3F7;
    return ITEM_INDEX;
  }
};

TEST_F(HistTest, WordCountsInItsSpectrumAndInStat) {
  std::uint32_t* item = setUp(ITEM_SPECTRUM, 4096);
  std::uint32_t* stat = setUp("Stat", 65536);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(stat, nullptr);
  VXIhistogram_word(WORD);
  EXPECT_EQ(item[7], 1u);
  EXPECT_EQ(stat[0x23 * 256 + 1 * 64 + 1], 1u);
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 1);
  EXPECT_EQ(Stats[VXI_STAT_HIST_OVERFLOW], 0);
}

TEST_F(HistTest, ValueBeyondTheSpectrumCountsInChannelZero) {
  std::uint32_t* item = setUp(ITEM_SPECTRUM, 4);
  ASSERT_NE(item, nullptr);
  VXIhistogram_word(WORD);
  EXPECT_EQ(item[0], 1u);
  EXPECT_EQ(Stats[VXI_STAT_HIST_OVERFLOW], 1);
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 1);
}

TEST_F(HistTest, GroupZeroAndShortStatCountOnlyWhereTheyFit) {
  std::uint32_t* stat = setUp("Stat", 100);
  ASSERT_NE(stat, nullptr);
  VXIhistogram_word(0x40000005);  // group 0, item 0, q 1: Stat channel 64
  VXIhistogram_word(WORD);        // Stat channel 9025: beyond its 100 channels
  EXPECT_EQ(stat[64], 1u);
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 0);
  std::uint32_t total = 0;
  for (int c = 0; c < 100; ++c) total += stat[c];
  EXPECT_EQ(total, 1u);
}

TEST_F(HistTest, NothingIsCountedWhileDisabled) {
  std::uint32_t* item = setUp(ITEM_SPECTRUM, 4096);
  ASSERT_NE(item, nullptr);
  histEnable = 0;
  VXIhistogram_word(WORD);
  setEvent({WORD});
  VXIhistogram_event();
  EXPECT_EQ(item[7], 0u);
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 0);
}

TEST_F(HistTest, EventModeHistogramsAcceptedEventsWithTheirTimeDifference) {
  titrisPresent = 1;
  std::uint32_t* item = setUp(ITEM_SPECTRUM, 4096);
  std::uint32_t* time = setUp("Time", 1024);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(time, nullptr);
  VxiEvent a = simpleEvent(0, {WORD});
  a.titris_time = 1000;
  VxiEvent b = simpleEvent(1, {WORD});
  b.titris_time = 1300;
  VxiEvent bad = simpleEvent(2, {WORD});
  bad.blocks[0].checksum = VxiChecksum::Wrong;
  bad.titris_time = 1400;
  check(concat({eventWords(a), eventWords(b), eventWords(bad)}));
  EXPECT_EQ(item[7], 2u);        // the rejected event is not histogrammed
  EXPECT_EQ(time[1000], 1u);     // first event: difference from 0
  EXPECT_EQ(time[300], 1u);
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 4);
}

TEST_F(HistTest, WordModeHistogramsEveryWordBeforeTheCheck) {
  histMode = 1;
  std::uint32_t* item = setUp(ITEM_SPECTRUM, 4096);
  std::uint32_t* stat = setUp("Stat", 65536);
  ASSERT_NE(item, nullptr);
  VxiEvent bad = simpleEvent(2, {WORD});
  bad.blocks[0].checksum = VxiChecksum::Wrong;
  const Words w = eventWords(bad);
  check(w);
  EXPECT_EQ(item[7], 1u);  // counted although the event fails
  std::uint32_t total = 0;
  for (int c = 0; c < 65536; ++c) total += stat[c];
  EXPECT_EQ(total, w.size());
  EXPECT_EQ(stat[0xF8 * 256 + 15], 1u);  // the first header word
}

TEST_F(HistTest, GetZeroesAndTracesUnknownAndFailedNamesArePrinted) {
  registered(ITEM_SPECTRUM, 4 * 16);
  // A spectrum left with counts by an earlier run is zeroed on set-up.
  auto* old = static_cast<std::uint32_t*>(sasGetSpecMem(ITEM_SPECTRUM));
  ASSERT_NE(old, nullptr);
  old[3] = 99;
  trace = 1;
  std::string out = testkit_capture_stdout([] { VXI_Get_spectrum(ITEM_SPECTRUM); });
  const VXIhist_entry& e = hist_table[ITEM_INDEX];
  ASSERT_NE(e.base, nullptr);
  EXPECT_EQ(e.base[3], 0u);
  EXPECT_EQ(e.length, 16u);
  EXPECT_STREQ(e.name, ITEM_SPECTRUM);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "Spectrum Group35.Item1.q1 (g=35 i=1 q=1) address 0x%x length 16 setup and zeroed\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(e.base)));
  EXPECT_EQ(out, expected);

  trace = 0;
  out = testkit_capture_stdout([] { VXI_Get_spectrum("NoSuchFamily7"); });
  EXPECT_NE(out.find("Spectrum NoSuchFamily7 is not known\n"), std::string::npos) << out;
  EXPECT_EQ(testkit_capture_stdout([] { VXI_Get_spectrum("Group1.Item2.q0"); }),
            "QX4T Failed to allocate space for spectrum Group1.Item2.q0\n");
  EXPECT_EQ(hist_table[1 | 2 << 8].base, nullptr);
}

TEST_F(HistTest, TimeIsSpecialOnlyWithTitris) {
  registered("Time", 64);
  titrisPresent = 0;
  const std::string out = testkit_capture_stdout([] { VXI_Get_spectrum("Time"); });
  EXPECT_EQ(hist_table[0x3F7].base, nullptr);
  EXPECT_NE(out.find("Spectrum Time is not known\n"), std::string::npos) << out;
  titrisPresent = 1;
  VXI_Get_spectrum("Time");
  EXPECT_NE(hist_table[0x3F7].base, nullptr);
}

TEST_F(HistTest, ReleasingTimeLeavesStatAlone) {
  titrisPresent = 1;
  ASSERT_NE(setUp("Stat", 16), nullptr);
  ASSERT_NE(setUp("Time", 16), nullptr);
  trace = 1;
  EXPECT_EQ(testkit_capture_stdout([] { VXI_UnGet_spectrum("Time"); }), "Spectrum Time now released\n");
  EXPECT_EQ(hist_table[0x3F7].base, nullptr);
  EXPECT_NE(hist_table[0].base, nullptr);
}

TEST_F(HistTest, ReleasingWhatIsNotSetUpSpeaksOnlyWhenTracing) {
  EXPECT_EQ(testkit_capture_stdout([] { VXI_UnGet_spectrum(ITEM_SPECTRUM); }), "");
  trace = 1;
  EXPECT_EQ(testkit_capture_stdout([] { VXI_UnGet_spectrum(ITEM_SPECTRUM); }),
            "Spectrum Group35.Item1.q1 not released because not allocated\n");
}

TEST_F(HistTest, ReleaseAllAndForgetAll) {
  ASSERT_NE(setUp(ITEM_SPECTRUM, 16), nullptr);
  ASSERT_NE(setUp("Stat", 16), nullptr);
  trace = 1;
  EXPECT_EQ(testkit_capture_stdout([] { VXI_UnGet_spectra(); }), "All spectra now released\n");
  EXPECT_EQ(hist_table[0].base, nullptr);
  EXPECT_EQ(hist_table[ITEM_INDEX].base, nullptr);
  VXIhistogram_word(WORD);  // nothing set up: nothing happens
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 0);

  std::uint32_t* kept = setUp(ITEM_SPECTRUM, 16);
  ASSERT_NE(kept, nullptr);
  VXI_Init_spectra();
  EXPECT_EQ(hist_table[ITEM_INDEX].base, nullptr);
  kept[1] = 5;  // forgotten, not released: the mapping stays usable
  EXPECT_EQ(kept[1], 5u);
}

TEST_F(HistTest, FailedSetUpAgainLeavesNoStaleSpectrum) {
  // The store drops its old mapping before it maps again; when the new
  // mapping fails, the entry must not keep pointing at the old one.
  ASSERT_NE(setUp(ITEM_SPECTRUM, 16), nullptr);
  ASSERT_EQ(assignNetInt("MemSASBases0", 0, 1, 4 * 1024 * 1024), 0);  // longer than the object
  EXPECT_EQ(testkit_capture_stdout([] { VXI_Get_spectrum(ITEM_SPECTRUM); }).find("QX4T Failed to allocate"), 0u);
  EXPECT_EQ(hist_table[ITEM_INDEX].base, nullptr);
  VXIhistogram_word(WORD);  // would touch unmapped memory otherwise
  EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS], 0);
}

TEST_F(HistTest, SpectraWithoutAChannelOrWithLongNamesAreRefused) {
  registered(ITEM_SPECTRUM, 3, 4096);
  EXPECT_EQ(testkit_capture_stdout([] { VXI_Get_spectrum(ITEM_SPECTRUM); }),
            "QX4T Failed to allocate space for spectrum Group35.Item1.q1\n");
  EXPECT_EQ(hist_table[ITEM_INDEX].base, nullptr);

  // A name the index scheme accepts but the table's name field cannot hold.
  const char* long_name = "Hist.00000000000000000000000004123";
  registered(long_name, 4096);
  EXPECT_EQ(testkit_capture_stdout([&] { VXI_Get_spectrum(long_name); }),
            std::string("Spectrum ") + long_name + " not set up: name longer than 31 characters\n");
  EXPECT_EQ(hist_table[ITEM_INDEX].base, nullptr);
}

}  // namespace
