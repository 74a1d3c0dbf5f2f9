// Merger histogramming against real spectra in the store: which channels and
// counters a word reaches, the switches, the events the merge ships, and
// attaching and detaching spectra by name (refused requests included).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "merger/tests/merge_fixture.h"
#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "core/shmobj.h"

namespace {

class MergeHist : public MergeTest {
 protected:
  // The next free index in the store's name and size tables, one per spectrum registered in a
  // test.
  int nextSlot = 0;

  void SetUp() override {
    MergeTest::SetUp();
    histEnable = 1;
  }

  // Registers a spectrum of `channels` 32-bit channels in the store.
  void registered(const char* name, int channels) {
    const int slot = nextSlot++;
    ASSERT_EQ(assignNetString("MemSASNames0", slot, 1, name), 0);
    // The store records the size in bytes, 4 per 32-bit channel. The shared object is created at
    // that size so that attaching can map it.
    ASSERT_EQ(assignNetInt("MemSASBases0", slot, 1, 4 * channels), 0);
    const int fd = shmobj_open(name, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, 4 * channels), 0);
    close(fd);
  }
  // Registers and attaches a spectrum on a channel; its channels, or null.
  std::uint32_t* attach(const char* name, int channels, int channel) {
    registered(name, channels);
    const std::string parameter = std::string(name) + " " + std::to_string(channel);
    EXPECT_EQ(Merge_Get_spectrum(parameter.c_str()), 0) << parameter;
    // A "Stat" request always lands on the MERGE_HIST_STAT entry; any other name lands on the
    // entry of its channel.
    return hist_table[std::strcmp(name, "Stat") == 0 ? MERGE_HIST_STAT : channel].address;
  }
  // Histograms words as the waiting items of an event.
  void histogram(std::initializer_list<std::uint32_t> words) {
    // Words go into Output as pairs with a zero timestamp, counted by ItemBufferLen. The count is
    // reset afterwards so the next call starts empty.
    ItemBufferLen = 0;
    for (std::uint32_t w : words) {
      Output[2 * ItemBufferLen] = w;
      Output[2 * ItemBufferLen + 1] = 0;
      ++ItemBufferLen;
    }
    Mergehistogram_data();
    ItemBufferLen = 0;
  }
};

TEST_F(MergeHist, WordsReachTheirChannelsAndCounters) {
  struct Case {
    const char* name;
    std::uint32_t word;
    int pileupRate;
    int spectrumChannel;  // channel of spectrum 0x123 counted, or -1
    int statChannel;      // channel of "Stat" counted, or -1
    int examined, histogrammed, skipped;
  } const cases[] = {
      {"ADC Data with a spectrum", 0xC1230456, 0, 0x456, 0x123, 1, 1, 0},
      {"ADC Data beyond the spectrum: channel 0", 0xC123F000, 0, 0, 0x123, 1, 1, 0},
      {"ADC Data without a spectrum", 0xC0070001, 0, -1, 7, 1, 0, 1},
      {"bits 29-28 set: not histogrammed", 0xD1230456, 0, -1, -1, 0, 0, 1},
      {"bits 29-28 set, PileupRate on: Stat only", 0xD1230456, 1, -1, 0x123, 0, 0, 1},
      {"Pileup word, PileupRate on", 0x8A100007, 1, -1, 10 * 32 + 7, 0, 0, 1},
      {"Pileup word, PileupRate off", 0x8A100007, 0, -1, -1, 0, 0, 1},
      {"Sync Pulse, PileupRate on", 0x80412345, 1, -1, -1, 0, 0, 1},
  };
  std::uint32_t* spectrum = attach("Adc123", 0x1000, 0x123);
  std::uint32_t* stat = attach("Stat", 4096, 0);
  ASSERT_NE(spectrum, nullptr);
  ASSERT_NE(stat, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spectra and all counters are cleared for each case, so the checks see only that case's
    // word.
    std::memset(spectrum, 0, 4 * 0x1000);
    std::memset(stat, 0, 4 * 4096);
    for (auto& s : Stats) s = 0;
    PileupRate = c.pileupRate;
    histogram({c.word});
    for (int ch = 0; ch < 0x1000; ++ch)
      ASSERT_EQ(spectrum[ch], ch == c.spectrumChannel ? 1u : 0u) << "spectrum channel " << ch;
    for (int ch = 0; ch < 4096; ++ch) ASSERT_EQ(stat[ch], ch == c.statChannel ? 1u : 0u) << "Stat channel " << ch;
    EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC], c.examined);
    EXPECT_EQ(Stats[MERGE_STAT_HIST_WORDS], c.histogrammed);
    EXPECT_EQ(Stats[MERGE_STAT_HIST_SKIPPED], c.skipped);
  }
}

TEST_F(MergeHist, SwitchedOffNothingIsCounted) {
  std::uint32_t* spectrum = attach("Adc123", 0x1000, 0x123);
  ASSERT_NE(spectrum, nullptr);
  // With histogramming off, even the examined and skipped counters stay at 0.
  histEnable = 0;
  histogram({0xC1230456, 0xD1230456});
  EXPECT_EQ(spectrum[0x456], 0u);
  EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC], 0);
  EXPECT_EQ(Stats[MERGE_STAT_HIST_SKIPPED], 0);
}

TEST_F(MergeHist, ShortStatCountsOnlyChannelsItHas) {
  std::uint32_t* stat = attach("Stat", 8, 0);
  ASSERT_NE(stat, nullptr);
  PileupRate = 1;
  // Stat has only 8 channels: channel 5 is counted, 0x123 is dropped, yet both words count as
  // examined.
  histogram({0xC0050001, 0xC1230456});
  EXPECT_EQ(stat[5], 1u);
  EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC], 2);
}

// Each shipped event is histogrammed just before it goes out.
TEST_F(MergeHist, ShippedEventsAreHistogrammed) {
  std::uint32_t* spectrum = attach("Adc7", 256, 7);
  ASSERT_NE(spectrum, nullptr);
  useQueues(1);
  Items items;
  for (std::uint32_t i = 0; i < 300; ++i) items.push_back(adc(0x100 + i, 7, i % 4));
  push(0, items);
  // outputData is called until it ships a block. Only the 255 items in that block are
  // histogrammed; the other 45 of the 300 still wait.
  while (outputData() == 0) {
  }
  EXPECT_EQ(spectrum[0] + spectrum[1] + spectrum[2] + spectrum[3], 255u) << "the 45 waiting items are not counted yet";
  EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC], 255);
}

TEST_F(MergeHist, StatRequestUsesTheStatEntryWhateverTheChannel) {
  registered("Stat", 64);
  // The channel in "Stat 17" is ignored, and entry 17 stays empty. The length is in channels: 64,
  // not the 256 bytes registered.
  ASSERT_EQ(Merge_Get_spectrum("Stat 17"), 0);
  EXPECT_NE(hist_table[MERGE_HIST_STAT].address, nullptr);
  EXPECT_EQ(hist_table[17].address, nullptr);
  EXPECT_EQ(hist_table[MERGE_HIST_STAT].length, 64u);
}

TEST_F(MergeHist, AttachZeroesAndTraces) {
  registered("Adc9", 16);
  auto* early = static_cast<std::uint32_t*>(sasGetSpecMem("Adc9"));
  ASSERT_NE(early, nullptr);
  // A value written before attaching must be gone afterwards, since attaching zeroes the spectrum.
  early[3] = 77;
  trace = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(Merge_Get_spectrum("Adc9 9"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KOVRA Data Merging Spectrum Adc9 (channel=9) setup and zeroed\n");
  EXPECT_EQ(hist_table[9].address[3], 0u);
}

// Requests that do not fit the table are refused and leave it untouched.
TEST_F(MergeHist, BadRequestsAreRefused) {
  // The refused requests are: no channel, a channel of 4096 or -1, a name of 32 characters, and a
  // name the store does not hold. Only the last one prints its own message.
  const std::string longName(32, 'x');
  struct Case {
    const char* name;
    std::string parameter;
    const char* printed;
  } const cases[] = {
      {"no channel", "Adc1", "refused"},
      {"channel beyond the table", "Adc1 4096", "refused"},
      {"negative channel", "Adc1 -1", "refused"},
      {"name of 32 characters", longName + " 5", "refused"},
      {"not in the store", "Missing 5", "KOVRA Data Merging Failed to allocate space for spectrum Missing\n"},
  };
  registered("Adc1", 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Merge_Get_spectrum(c.parameter.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.printed), std::string::npos);
  }
  // After all the refusals no entry of the table has an address.
  for (const MergeHistEntry& e : hist_table) ASSERT_EQ(e.address, nullptr);
}

// The store keeps one mapping per spectrum in a process; attaching the same
// spectrum to a second channel takes it from the first, which would
// otherwise count into memory that is no longer mapped.
TEST_F(MergeHist, SameSpectrumOnASecondChannelMovesIt) {
  registered("Shared", 16);
  ASSERT_EQ(Merge_Get_spectrum("Shared 1"), 0);
  ASSERT_EQ(Merge_Get_spectrum("Shared 2"), 0);
  EXPECT_EQ(hist_table[1].address, nullptr);
  ASSERT_NE(hist_table[2].address, nullptr);
  // The word for channel 1 goes nowhere, while the word for channel 2 counts channel 4 of the
  // moved spectrum.
  histogram({0xC0010003, 0xC0020004});
  EXPECT_EQ(hist_table[2].address[4], 1u);
}

TEST_F(MergeHist, DetachByNameAndAll) {
  attach("Adc1", 16, 1);
  attach("Adc2", 16, 2);
  attach("Stat", 16, 0);
  trace = 1;
  testing::internal::CaptureStdout();
  Merge_UnGet_spectrum("Adc1");
  // A second release of Adc1 reports "not allocated". An unknown name prints nothing at all.
  Merge_UnGet_spectrum("Adc1");
  Merge_UnGet_spectrum("Never");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Spectrum Adc1 now released\nSpectrum Adc1 not released because not allocated\n");
  EXPECT_EQ(hist_table[1].address, nullptr);
  EXPECT_NE(hist_table[2].address, nullptr);

  testing::internal::CaptureStdout();
  // Releasing all spectra clears every entry, the Stat entry included.
  Merge_UnGet_spectra();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "All spectra now released\n");
  EXPECT_EQ(hist_table[2].address, nullptr);
  EXPECT_EQ(hist_table[MERGE_HIST_STAT].address, nullptr);
}

TEST_F(MergeHist, InitForgetsWithoutReleasing) {
  std::uint32_t* spectrum = attach("Adc3", 16, 3);
  ASSERT_NE(spectrum, nullptr);
  // Init clears the addresses but keeps the names and does not unmap, so writes through the old
  // pointer still work.
  Merge_Init_spectra();
  EXPECT_EQ(hist_table[3].address, nullptr);
  EXPECT_STREQ(hist_table[3].name, "Adc3");
  spectrum[0] = 5;  // still mapped
  EXPECT_EQ(spectrum[0], 5u);
}

}  // namespace
