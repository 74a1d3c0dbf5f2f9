// The histogram fill path against the word-by-word fill it replaced, kept
// here as the reference: over a table of spectrum set-ups and event shapes
// (channel 0, the last channel and the first beyond, group 0, identities
// without a spectrum, "Stat" absent, short or whole), every channel of every
// spectrum and both counters must come out the same. Then the same through
// the readout's check, whose runs of plain events add their counts to Stats
// once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "readout/tests/readout_fixture.h"

namespace {

// The fill as it was: decode each word, look its entry up in hist_table.
VXIhist_counts referenceFill(const Words& words) {
  VXIhist_counts counts;
  const VXIhist_entry& stat = hist_table[0];
  const std::uint32_t statLength = stat.base ? stat.length : 0;
  for (const std::uint32_t w : words) {
    const unsigned g = (w >> 16) & 0xFF;
    const unsigned i = (w >> 24) & 0x3F;
    const unsigned q = w >> 30;
    std::uint32_t v = w & 0xFFFF;
    const std::uint32_t hit = g * 256 + q * 64 + i;
    if (hit < statLength) ++stat.base[hit];
    if (g == 0) continue;
    const VXIhist_entry& entry = hist_table[g | i << 8 | q << 14];
    if (!entry.base) continue;
    if (v >= entry.length) {
      v = 0;
      ++counts.overflows;
    }
    ++entry.base[v];
    ++counts.words;
  }
  return counts;
}

constexpr int STAT = 0;
constexpr int TIME = 0x3F7;
constexpr int index_of(unsigned q, unsigned item, unsigned group) { return static_cast<int>(group | item << 8 | q << 14); }

// Spectra set up on plain memory: (index, channels).
struct Spectrum {
  int index;
  std::uint32_t channels;
};
const std::vector<Spectrum> ITEM_SPECTRA = {
    {index_of(1, 1, 0x23), 4096},
    {index_of(0, 2, 5), 1},                  // only channel 0: every value but 0 overflows
    {index_of(3, 63, 0x10), 70000},          // longer than any value
    {index_of(2, 5, 0), 64},                 // group 0: never counted in a spectrum
    {TIME, 1024},
    {index_of(0, 0x1F, 0xF8), 300},          // the identity of an event's first reserved word
};

struct SetUpCase {
  const char* name;
  std::uint32_t statChannels;  // 0: no "Stat"
};
constexpr SetUpCase SET_UPS[] = {{"whole Stat", 65536}, {"short Stat", 100}, {"no Stat", 0}};

// Words whose identities have spectra above, with values around their edges.
Words mixedWords(int count, std::uint32_t seed) {
  const Words identities = {vxi_item(1, 1, 0x23, 0), vxi_item(0, 2, 5, 0),    vxi_item(3, 63, 0x10, 0),
                            vxi_item(2, 5, 0, 0),    vxi_item(0, 3, 0xF7, 0), vxi_item(0, 0x1F, 0xF8, 0),
                            vxi_item(1, 7, 0x40, 0), vxi_item(0, 0, 0, 0)};
  const Words values = {0, 1, 63, 99, 299, 300, 1023, 1024, 4095, 4096, 0xFFFF};
  Words w;
  std::uint32_t x = seed;
  for (int k = 0; k < count; ++k) {
    x = x * 1103515245u + 12345u;
    w.push_back(identities[(x >> 8) % identities.size()] | values[(x >> 20) % values.size()]);
  }
  return w;
}

struct WordsCase {
  const char* name;
  Words words;
};
std::vector<WordsCase> wordCases() {
  return {
      {"empty", {}},
      {"in range", {vxi_item(1, 1, 0x23, 7), vxi_item(3, 63, 0x10, 0xFFFF), vxi_item(0, 3, 0xF7, 1023)}},
      {"channel 0", {vxi_item(1, 1, 0x23, 0), vxi_item(0, 2, 5, 0)}},
      {"last channel and the first beyond", {vxi_item(1, 1, 0x23, 4095), vxi_item(1, 1, 0x23, 4096), vxi_item(0, 3, 0xF7, 1024)}},
      {"beyond a one-channel spectrum", {vxi_item(0, 2, 5, 1), vxi_item(0, 2, 5, 0xFFFF)}},
      {"group 0", {vxi_item(2, 5, 0, 3), vxi_item(0, 0, 0, 0), vxi_item(3, 63, 0, 0xFFFF)}},
      {"no spectrum", {vxi_item(1, 7, 0x40, 5), vxi_item(3, 0, 0xFF, 0xFFFF)}},
      {"reserved words", {0x1FF80005u, 0x2FF80000u, 0x1FF8FFFFu}},
      {"one identity repeated", Words(9, vxi_item(1, 1, 0x23, 4096))},
      {"one word", mixedWords(1, 1)},
      {"five words", mixedWords(5, 2)},
      {"seven words", mixedWords(7, 3)},
      {"many words", mixedWords(3001, 4)},
  };
}

class HistFillTest : public ReadoutTest {
 protected:
  std::vector<std::uint32_t> arena;  // every spectrum's channels

  void SetUp() override {
    ReadoutTest::SetUp();
    histEnable = 1;
  }
  void TearDown() override {
    VXI_Init_spectra();  // the arena goes with the test
    ReadoutTest::TearDown();
  }
  void attach(const SetUpCase& set_up) {
    std::size_t total = set_up.statChannels;
    for (const Spectrum& s : ITEM_SPECTRA) total += s.channels;
    arena.assign(total, 0);
    std::uint32_t* next = arena.data();
    VXI_Attach_spectrum(STAT, set_up.statChannels ? next : nullptr, set_up.statChannels, "Stat");
    next += set_up.statChannels;
    for (const Spectrum& s : ITEM_SPECTRA) {
      VXI_Attach_spectrum(s.index, next, s.channels, "Item");
      next += s.channels;
    }
  }
  void zero() { std::fill(arena.begin(), arena.end(), 0u); }
};

TEST_F(HistFillTest, FillsEveryChannelAndCounterAsTheReference) {
  for (const SetUpCase& set_up : SET_UPS) {
    attach(set_up);
    for (const WordsCase& c : wordCases()) {
      SCOPED_TRACE(std::string(set_up.name) + ", " + c.name);
      zero();
      const VXIhist_counts want = referenceFill(c.words);
      const std::vector<std::uint32_t> wanted = arena;
      zero();
      VXIhist_counts got;
      VXIhistogram_words(c.words.data(), static_cast<int>(c.words.size()), got);
      EXPECT_EQ(got.words, want.words);
      EXPECT_EQ(got.overflows, want.overflows);
      EXPECT_TRUE(arena == wanted);

      // The event entry adds the same counts to Stats.
      zero();
      const int words = Stats[VXI_STAT_HIST_WORDS], overflows = Stats[VXI_STAT_HIST_OVERFLOW];
      std::vector<std::uint32_t> words_copy = c.words;
      EventBufferAddr = words_copy.data();
      EventBufferLen = static_cast<int>(words_copy.size());
      VXIhistogram_event();
      EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS] - words, want.words);
      EXPECT_EQ(Stats[VXI_STAT_HIST_OVERFLOW] - overflows, want.overflows);
      EXPECT_TRUE(arena == wanted);
      EventBufferAddr = nullptr;
      EventBufferLen = 0;
    }
  }
  VXIhist_counts none;  // a negative count fills and counts nothing
  VXIhistogram_words(nullptr, -3, none);
  EXPECT_EQ(none.words, 0);
  EXPECT_EQ(none.overflows, 0);
}

TEST_F(HistFillTest, SpectraSetUpAgainOrReleasedAreFilledAsTheTableSays) {
  // Stat attached after the items, an item spectrum dropped, Stat dropped:
  // the fill must follow every change of the table.
  attach(SET_UPS[0]);
  const Words words = mixedWords(200, 5);
  VXI_Attach_spectrum(index_of(1, 1, 0x23), nullptr, 0, "Item");
  VXI_Attach_spectrum(STAT, arena.data(), 16384, "Stat");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    zero();
    const VXIhist_counts want = referenceFill(words);
    const std::vector<std::uint32_t> wanted = arena;
    zero();
    VXIhist_counts got;
    VXIhistogram_words(words.data(), static_cast<int>(words.size()), got);
    EXPECT_EQ(got.words, want.words);
    EXPECT_EQ(got.overflows, want.overflows);
    EXPECT_TRUE(arena == wanted);
    VXI_Attach_spectrum(STAT, nullptr, 0, "Stat");
  }
}

// Through the check: events it takes as a run of plain events and events the
// state machine takes (titris words), good and refused, then the events it
// handed on filled again by the reference.
TEST_F(HistFillTest, TheCheckFillsWhatItHandsOnAsTheReference) {
  struct CheckCase {
    const char* name;
    bool titris;
  };
  for (const CheckCase& c : {CheckCase{"plain events", false}, CheckCase{"titris events", true}}) {
    SCOPED_TRACE(c.name);
    titrisPresent = c.titris ? 1 : 0;
    attach(SET_UPS[0]);
    Words buffer;
    for (std::uint32_t n = 0; n < 40; ++n) {
      Words items = mixedWords(static_cast<int>(n % 9) + 1, n + 10);
      // Items the check accepts: distinct identities (each one's first word)
      // of groups 1 to 0xF6, in the generator's order (rising or not).
      Words distinct;
      for (const std::uint32_t w : items) {
        bool seen = false;
        for (const std::uint32_t d : distinct) seen |= (d >> 16) == (w >> 16);
        const unsigned group = (w >> 16) & 0xFF;
        if (!seen && group >= 1 && group < 0xF7) distinct.push_back(w);
      }
      VxiEvent e = simpleEvent(n, distinct);
      if (c.titris) e.titris_time = 1000 + 37 * n;
      if (n % 11 == 5) e.blocks[0].checksum = VxiChecksum::Wrong;
      const Words w = eventWords(e);
      buffer.insert(buffer.end(), w.begin(), w.end());
    }
    const int words = Stats[VXI_STAT_HIST_WORDS], overflows = Stats[VXI_STAT_HIST_OVERFLOW];
    check(buffer);
    const std::vector<std::uint32_t> filled = arena;
    const std::vector<Words> events = handedOn();
    ASSERT_EQ(events.size(), 36u);
    zero();
    VXIhist_counts want;
    for (const Words& handed : events) {
      const VXIhist_counts counts = referenceFill(handed);
      want.words += counts.words;
      want.overflows += counts.overflows;
    }
    EXPECT_GT(want.overflows, 0);
    EXPECT_EQ(Stats[VXI_STAT_HIST_WORDS] - words, want.words);
    EXPECT_EQ(Stats[VXI_STAT_HIST_OVERFLOW] - overflows, want.overflows);
    EXPECT_TRUE(arena == filled);
  }
}

}  // namespace
