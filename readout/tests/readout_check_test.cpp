// The block check against built buffers: good events rebuilt word for word,
// every error code detected and counted with resynchronisation on the next
// event, cut-off events, titris words and the time filter, run mode, the
// debug texts and the input buffer's bounds.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "readout/tests/readout_fixture.h"
#include "testkit/testkit.h"

namespace {

// CheckTest adds nothing to ReadoutTest, so every test starts from its SetUp: one crate, crate map
// 0x8000 (crate 15 only), no titris words, no time filter, every debug switch off.
class CheckTest : public ReadoutTest {};

TEST_F(CheckTest, OneCrateEventIsRebuiltAndCounted) {
  VxiEvent e = simpleEvent(0x00010005);
  // VxiChecksum::None builds the block without a checksum, and the check accepts it; the next test
  // shows that a wrong checksum is rejected.
  e.blocks[0].checksum = VxiChecksum::None;
  EXPECT_EQ(check(eventWords(e)), 0);
  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 1u);
  // The handed-on event has no crate headers or trailers. It holds two header words, then the
  // items in arrival order. For event 0x00010005 the first word carries the low half 0x0005 and
  // the second the high half 0x0001.
  EXPECT_EQ(events[0], (Words{0x1FF80005, 0x2FF80001, vxi_item(1, 1, 0x23, 7), vxi_item(0, 2, 5, 0x100)}));
  EXPECT_EQ(Stats[X2VB_STAT_EVENTS], 1);
  EXPECT_EQ(Stats[X2VB_STAT_EVENT_JUMPS], 1);  // 0 was expected after go
  // EventNumber keeps the number of the last event accepted.
  EXPECT_EQ(EventNumber, 0x00010005u);
  EXPECT_EQ(errorTotal(), 0);
}

TEST_F(CheckTest, ChecksumIsCheckedWhenNotZero) {
  VxiEvent right = simpleEvent(0);
  VxiEvent wrong = simpleEvent(1);
  wrong.blocks[0].checksum = VxiChecksum::Wrong;
  check(concat({eventWords(right), eventWords(wrong)}));
  // Only the right event is handed on. The wrong one is counted under code 34, under the checksum
  // counter and as a single rejected word.
  EXPECT_EQ(handedOn().size(), 1u);
  EXPECT_EQ(Stats[X2VB_STAT_CHECKSUM], 1);
  EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 34], 1);
  EXPECT_EQ(Stats[X2VB_STAT_REJECTED_WORDS], 1);
}

TEST_F(CheckTest, MultiCrateEventKeepsItemsInArrivalOrder) {
  // numCrates must equal the number of blocks sent, and crateMap has bit c set for each crate c: 1
  // << 3 and 1 << 7, plus 0x8000 for crate 15.
  numCrates = 3;
  crateMap = 0x8000 | 1 << 3 | 1 << 7;
  VxiEvent e;
  e.event_number = 0x0002FFFF;
  // The empty crate 7 block is still a valid block. The output keeps the two crate 3 items and
  // then the crate 15 item, with no word for crate 7.
  e.blocks = {{.crate = 3, .items = {vxi_item(0, 1, 1, 1), vxi_item(0, 1, 2, 2)}},
              {.crate = 7, .items = {}},
              {.crate = 15, .items = {vxi_item(3, 63, 0xF7, 0xFFFF)}}};
  check(eventWords(e));
  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Words{0x1FF8FFFF, 0x2FF80002, vxi_item(0, 1, 1, 1), vxi_item(0, 1, 2, 2),
                              vxi_item(3, 63, 0xF7, 0xFFFF)}));
}

// One faulty event, then a good one: the fault is counted under its code and
// the check finds the good event again.
struct FaultCase {
  // code is the index of the expected counter above X2VB_STAT_ERROR_BASE; numCrates, crateMap and
  // titris set the configuration for this case only.
  const char* name;
  int code;
  int numCrates;
  int crateMap;
  int titris;
  // The event that carries the fault; a good event with the next number is sent after it.
  VxiEvent bad;
};

// Event 0x00030004 with a first block and a last block. By default the last block is crate 15 with
// one item, so a two-crate map of 0x8008 (crates 3 and 15) fits it.
VxiEvent twoCrates(VxiCrateBlock first, VxiCrateBlock last = {.crate = 15, .items = {vxi_item(0, 5, 5, 5)}}) {
  VxiEvent e;
  e.event_number = 0x00030004;
  e.blocks = {std::move(first), std::move(last)};
  return e;
}
VxiEvent oneCrate(VxiCrateBlock block) {
  VxiEvent e;
  e.event_number = 0x00030004;
  e.blocks = {std::move(block)};
  return e;
}
// flips are (word index in the block, bit mask) pairs. Indices 0 to 2 are the three header words;
// with the two items here, index 5 is the trailer, as the trailer cases use.
VxiCrateBlock crate15(std::vector<std::pair<int, std::uint32_t>> flips = {}) {
  return {.crate = 15, .items = {vxi_item(0, 1, 1, 1), vxi_item(0, 2, 2, 2)}, .flips = std::move(flips)};
}
VxiCrateBlock crate3(std::vector<std::pair<int, std::uint32_t>> flips = {}) {
  return {.crate = 3, .items = {vxi_item(0, 3, 3, 3)}, .flips = std::move(flips)};
}
VxiEvent withTitris(VxiEvent e, int words) {
  e.titris_time = 0x123456789ABCull;
  e.titris_words = words;
  return e;
}
VxiEvent withItems(Words items) {
  VxiEvent e = oneCrate(crate15());
  e.blocks[0].items = std::move(items);
  return e;
}

// Single bits that the fault cases flip into a header or trailer word to break the field each case
// names.
constexpr std::uint32_t T_BIT = 0x40000000, KIND_BIT = 0x10000000, CRATE_BIT = 0x01000000, MARKER_BIT = 0x00010000;

// "crate blocks" configures two crates but sends one block (code 29). "crate map" configures
// crates 4 and 15 (0x8010) but sends crates 3 and 15 (code 30). The two titris cases switch titris
// on and send four or two titris words instead of three.
const FaultCase fault_cases[] = {
    {"first header T", 1, 1, 0x8000, 0, oneCrate(crate15({{0, T_BIT}}))},
    {"first header crate 0", 2, 1, 0x8000, 0, oneCrate({.crate = 0, .items = {vxi_item(0, 1, 1, 1)}})},
    {"first header N below 4", 3, 1, 0x8000, 0, oneCrate({.crate = 15, .items = {}, .word_count = 3})},
    {"further header T", 5, 2, 0x8008, 0, twoCrates(crate3(), {.crate = 15, .flips = {{0, T_BIT}}})},
    {"further header marker", 6, 2, 0x8008, 0, twoCrates(crate3(), {.crate = 15, .marker = 0xF9})},
    {"crate twice", 7, 2, 0x8008, 0, twoCrates(crate3(), crate3())},
    {"further crate 0", 2, 2, 0x8008, 0, twoCrates(crate3(), {.crate = 0})},
    {"further header e", 8, 2, 0x8008, 0, twoCrates(crate3(), {.crate = 15, .event_number = 0x00030005})},
    {"further header N below 4", 9, 2, 0x8008, 0, twoCrates(crate3(), {.crate = 15, .word_count = 2})},
    {"second header T", 11, 1, 0x8000, 0, oneCrate(crate15({{1, T_BIT}}))},
    {"second header marker", 12, 1, 0x8000, 0, oneCrate(crate15({{1, MARKER_BIT}}))},
    {"second header crate", 13, 1, 0x8000, 0, oneCrate(crate15({{1, CRATE_BIT}}))},
    {"second header e, first crate", 14, 1, 0x8000, 0, oneCrate(crate15({{1, 1}}))},
    {"second header e, further crate", 15, 2, 0x8008, 0, twoCrates(crate3(), crate15({{1, 1}}))},
    {"second header number", 16, 2, 0x8008, 0, twoCrates(crate3(), crate15({{1, 0x10}}))},
    {"second header shape", 17, 1, 0x8000, 0, oneCrate(crate15({{1, KIND_BIT}}))},
    {"third header T", 18, 1, 0x8000, 0, oneCrate(crate15({{2, T_BIT}}))},
    {"third header marker", 19, 1, 0x8000, 0, oneCrate(crate15({{2, MARKER_BIT}}))},
    {"third header crate", 20, 1, 0x8000, 0, oneCrate(crate15({{2, CRATE_BIT}}))},
    {"third header number", 21, 2, 0x8008, 0, twoCrates(crate3(), crate15({{2, 1}}))},
    {"third header shape", 22, 1, 0x8000, 0, oneCrate(crate15({{2, KIND_BIT}}))},
    {"item group above 0xF7", 24, 1, 0x8000, 0, withItems({vxi_item(0, 1, 0xF8, 1)})},
    {"item group 0", 24, 1, 0x8000, 0, withItems({vxi_item(0, 1, 0, 1)})},
    {"fourth titris word", 25, 1, 0x8000, 1, withTitris(oneCrate(crate15()), 4)},
    {"trailer T", 26, 1, 0x8000, 0, oneCrate(crate15({{5, T_BIT}}))},
    {"trailer marker", 27, 1, 0x8000, 0, oneCrate(crate15({{5, MARKER_BIT}}))},
    {"trailer crate", 28, 1, 0x8000, 0, oneCrate(crate15({{5, CRATE_BIT}}))},
    {"crate blocks", 29, 2, 0x8008, 0, oneCrate(crate15())},
    {"crate map", 30, 2, 0x8010, 0, twoCrates(crate3())},
    {"two titris words", 31, 1, 0x8000, 1, withTitris(oneCrate(crate15()), 2)},
    {"trailer shape", 32, 1, 0x8000, 0, oneCrate(crate15({{5, KIND_BIT}}))},
    {"wrong checksum", 34, 1, 0x8000, 0, oneCrate({.crate = 15, .items = {1 << 16}, .checksum = VxiChecksum::Wrong})},
    {"repeated item", 35, 1, 0x8000, 0, withItems({vxi_item(0, 4, 9, 1), vxi_item(2, 4, 9, 2)})},
};

// A good event for the configuration: one block per crate of the map.
VxiEvent goodEvent(int map, bool titris) {
  // Numbered 0x00030005, one above every fault case's event, so the good event's first handed-on
  // word is 0x1FF80005.
  VxiEvent e;
  e.event_number = 0x00030005;
  // Crates run from 1 to 15, so bit 0 of the map is never used; each crate gets one item whose
  // group is its crate number.
  for (int c = 1; c <= 15; ++c) {
    if (map & (1 << c)) e.blocks.push_back({.crate = c, .items = {vxi_item(1, 0, static_cast<unsigned>(c), 42)}});
  }
  if (titris) e.titris_time = 77;
  return e;
}

TEST_F(CheckTest, EachFaultIsCountedUnderItsCodeAndTheNextEventIsFound) {
  for (const FaultCase& c : fault_cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case, so the counters and the output hold only this case's fault
    // and the good event.
    SetUp();
    numCrates = c.numCrates;
    crateMap = c.crateMap;
    titrisPresent = c.titris;
    const VxiEvent good = goodEvent(c.crateMap, c.titris != 0);
    check(concat({eventWords(c.bad), eventWords(good)}));
    EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + c.code], 1);
    // Every word rejected after the fault is counted under some error code, so the rejected-word
    // counter equals the sum of all error counters. Any cut-event count would show that the good
    // event was lost.
    EXPECT_EQ(Stats[X2VB_STAT_REJECTED_WORDS], errorTotal());
    EXPECT_EQ(Stats[X2VB_STAT_CUT_EVENTS], 0);
    const std::vector<Words> events = handedOn();
    ASSERT_EQ(events.size(), 1u);
    // With titris on, three titris words lead the handed-on event, which moves the first header
    // word to index 3.
    EXPECT_EQ(events[0][c.titris ? 3 : 0], 0x1FF80005u);
    EXPECT_EQ(Stats[X2VB_STAT_EVENTS], 1);
  }
}

// Items whose identities rise are taken without their repeated-item stamps,
// which are written only once an item breaks the order; runs of item words
// are taken eight at a time. A repeat must be found wherever it falls: inside
// a block of eight, in a later crate, after titris words, after a fall.
// Items `first`, `first + step`, ... of one group (an identity is the item
// number above the group).
Words itemRun(int first, unsigned group, int count, int step = 1) {
  // Each item's value is its index k in the run, so items with the same identity can still be told
  // apart.
  Words w;
  for (int k = 0; k < count; ++k)
    w.push_back(vxi_item(0, static_cast<unsigned>(first + k * step), group, static_cast<unsigned>(k)));
  return w;
}
Words joined(std::initializer_list<Words> parts) { return concat(parts); }

TEST_F(CheckTest, RepeatedItemsAreFoundWhereverTheyFall) {
  struct Case {
    const char* name;
    Words crate3;  // items of a first crate block, none when empty
    Words crate15;
    bool repeated;
    bool titris = false;  // titris words on (three among the items)
  };
  // "repeat right after a full block" sends items 0 to 15 (two full blocks of eight), then 15
  // again. "repeat after a fall" sends 20 to 28, falls to 3 to 11, then repeats 25 from the first
  // run.
  const Case cases[] = {
      {"rising, several blocks of eight", {}, itemRun(0, 1, 29), false},
      {"falling, all distinct", {}, itemRun(40, 1, 29, -1), false},
      {"rising then falling, all distinct", {}, joined({itemRun(10, 1, 12), itemRun(0, 1, 5)}), false},
      {"repeat inside a block of eight", {}, joined({itemRun(0, 1, 5), itemRun(2, 1, 1), itemRun(9, 1, 10)}), true},
      {"repeat right after a full block", {}, joined({itemRun(0, 2, 16), itemRun(15, 2, 1)}), true},
      {"repeat of the first of many", {}, joined({itemRun(1, 1, 20), itemRun(1, 1, 1)}), true},
      {"repeat after a fall", {}, joined({itemRun(20, 1, 9), itemRun(3, 1, 9), itemRun(25, 1, 1)}), true},
      {"repeat of an earlier crate's item", itemRun(0, 3, 10), joined({itemRun(30, 3, 9), itemRun(4, 3, 1)}), true},
      {"later crate rises past the earlier one", itemRun(0, 3, 10), itemRun(10, 3, 10), false},
      {"later crate starts low, all distinct", itemRun(20, 3, 10), itemRun(0, 3, 20), false},
      {"repeat after titris words", {},
       joined({itemRun(0, 4, 9), {vxi_titris(1), vxi_titris(2), vxi_titris(3)}, itemRun(6, 4, 1)}), true, true},
      {"rising across titris words", {},
       joined({itemRun(0, 4, 9), {vxi_titris(1), vxi_titris(2), vxi_titris(3)}, itemRun(9, 4, 9)}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const bool titris = c.titris;
    titrisPresent = titris ? 1 : 0;
    VxiEvent e;
    e.event_number = 0x00030004;
    if (!c.crate3.empty()) e.blocks.push_back({.crate = 3, .items = c.crate3});
    e.blocks.push_back({.crate = 15, .items = c.crate15});
    // The configuration is derived from the blocks built: crate 3 is added to the map (0x8008)
    // only when that case has a first block.
    numCrates = static_cast<int>(e.blocks.size());
    crateMap = c.crate3.empty() ? 0x8000 : 0x8008;
    VxiEvent next = goodEvent(crateMap, false);
    // With titris on, the next event also needs its three titris words, placed in its last block
    // ahead of one item.
    if (titris) next.blocks.back().items = {vxi_titris(4), vxi_titris(5), vxi_titris(6), vxi_item(0, 1, 1, 1)};
    check(concat({eventWords(e), eventWords(next)}));
    EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 35], c.repeated ? 1 : 0);
    EXPECT_EQ(Stats[X2VB_STAT_REPEATED_ITEMS], c.repeated ? 1 : 0);
    const std::vector<Words> events = handedOn();
    // A repeated item drops its event, so only the following good event comes out. Otherwise both
    // events come out.
    ASSERT_EQ(events.size(), c.repeated ? 1u : 2u);
    if (!c.repeated) {
      Words items = joined({c.crate3, c.crate15});
      // The expected items leave out every word whose upper half is 0x00F7, since those are not
      // handed on among the items.
      std::erase_if(items, [](std::uint32_t w) { return (w >> 16) == 0x00F7; });
      // Words ahead of the items: two header words, plus three titris words when titris is on. The
      // size check adds the one end word that titris events carry.
      const std::size_t reserved = titris ? 5 : 2;
      ASSERT_EQ(events[0].size(), reserved + items.size() + (titris ? 1 : 0));
      EXPECT_EQ(Words(events[0].begin() + static_cast<std::ptrdiff_t>(reserved),
                      events[0].begin() + static_cast<std::ptrdiff_t>(reserved + items.size())),
                items);
    }
  }
}

// Whole events, runs of item words and single words take different paths
// through the check (with histogramming ahead of the check, every word takes
// the word-by-word one). Over a buffer of varied events, some broken, both
// must hand on the same events and count the same faults.
TEST_F(CheckTest, EveryPathAgreesWithTheWordByWordCheck) {
  // A fixed seed builds the same buffer each time the test runs. Both runs below check this one
  // buffer.
  std::mt19937 random(4242);
  Words buffer;
  // 240 events numbered 0 to 239 in turn, so event jumps come only from broken events.
  for (std::uint32_t number = 0; number < 240; ++number) {
    VxiEvent e;
    e.event_number = number;
    Words items;
    const int count = static_cast<int>(random() % 24);
    const int order = static_cast<int>(random() % 4);  // rising, falling, shuffled, with a repeat
    for (int k = 0; k < count; ++k) {
      // Falling items start at 40, so with at most 23 items every item number stays positive.
      const int item = order == 1 ? 40 - k : k;
      items.push_back(vxi_item(random() % 4, static_cast<unsigned>(item), 3, random() & 0xFFFF));
    }
    if (order == 2) std::shuffle(items.begin(), items.end(), random);
    // The random index may be 0 itself, and then the event has no repeat.
    if (order == 3 && count > 1) items[random() % static_cast<unsigned>(count)] = items[0];
    e.blocks.push_back({.crate = 15, .items = items});
    // Values 0 to 4 change the block: a wrong checksum, no checksum, an altered item group, a
    // flipped bit, or a changed word count. Values 5 to 9 leave the block as built.
    const unsigned fault = random() % 10;
    if (fault == 0) e.blocks[0].checksum = VxiChecksum::Wrong;
    if (fault == 1) e.blocks[0].checksum = VxiChecksum::None;
    if (fault == 2 && count > 0) e.blocks[0].items[random() % static_cast<unsigned>(count)] ^= 0x00FF0000u;  // group 0 or above
    // The index falls among the block's count + 4 words: three headers, the items and the trailer.
    if (fault == 3) e.blocks[0].flips = {{static_cast<int>(random() % static_cast<unsigned>(count + 4)), 1u << (random() % 32)}};
    // The block is count + 4 words long. The stated count is one less, equal or one more, so one
    // time in three it is right.
    if (fault == 4) e.blocks[0].word_count = count + 4 + static_cast<int>(random() % 3) - 1;
    const Words w = eventWords(e);
    buffer.insert(buffer.end(), w.begin(), w.end());
  }
  // The whole buffer must fit in the 4096-word input buffer, or load would fail its assertion.
  ASSERT_LE(buffer.size(), input.size());

  // Each run resets the fixture, checks the same buffer and takes a copy of every counter, so the
  // two paths can be compared event by event and counter by counter.
  auto run = [&](int mode) {
    SetUp();
    histMode = mode;
    check(buffer);
    std::vector<int> counters;
    for (int i = 0; i < DACQ_STATS_COUNT; ++i) counters.push_back(Stats[i]);
    return std::make_pair(handedOn(), counters);
  };
  // Histogram mode 1 forces every word through the word-by-word check; that run is the reference
  // for the other paths.
  const auto wordByWord = run(1);
  const auto paths = run(0);
  // Both checks make sure the buffer exercises both outcomes: well over 100 good events and some
  // rejected words.
  EXPECT_GT(wordByWord.first.size(), 100u) << "most events are good";
  EXPECT_GT(wordByWord.second[X2VB_STAT_REJECTED_WORDS], 0) << "some are not";
  ASSERT_EQ(paths.first.size(), wordByWord.first.size());
  for (std::size_t i = 0; i < paths.first.size(); ++i) EXPECT_EQ(paths.first[i], wordByWord.first[i]) << "event " << i;
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) EXPECT_EQ(paths.second[i], wordByWord.second[i]) << "counter " << i;
}

TEST_F(CheckTest, WordsAfterAnErrorAreRejectedUntilTheNextFirstHeader) {
  // Error 24 on the first item; the second item and the trailer are error 4.
  check(eventWords(withItems({vxi_item(0, 1, 0xF8, 1), vxi_item(0, 1, 1, 1)})));
  EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 24], 1);
  EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 4], 2);
  // The three headers before the fault are not counted; only the faulty item, the second item and
  // the trailer are rejected.
  EXPECT_EQ(Stats[X2VB_STAT_REJECTED_WORDS], 3);
  EXPECT_TRUE(handedOn().empty());
}

TEST_F(CheckTest, AnEventCutOffByTheBufferEndCountsItsStoredWords) {
  struct Case {
    const char* name;
    int titris;
    std::size_t words;  // words of the event in the buffer
    int rejected;
  };
  // Each case keeps the first `words` words of a one-crate event. A cut event is counted as cut,
  // never as an error.
  const Case cases[] = {
      {"after the second header", 0, 2, 2},
      {"after the second header, titris", 1, 2, 5},
      {"after two items", 0, 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    titrisPresent = c.titris;
    VxiEvent e = simpleEvent(0);
    if (c.titris) e.titris_time = 5;
    Words w = eventWords(e);
    w.resize(c.words);
    check(w);
    EXPECT_EQ(Stats[X2VB_STAT_CUT_EVENTS], 1);
    EXPECT_EQ(Stats[X2VB_STAT_REJECTED_WORDS], c.rejected);
    EXPECT_EQ(errorTotal(), 0);
  }
}

TEST_F(CheckTest, EventNumbersCountJumpsOnly) {
  // Only the step from 1 to 5 is a jump. 0 is the number expected after go, and 6 follows 5.
  check(concat({eventWords(simpleEvent(0)), eventWords(simpleEvent(1)), eventWords(simpleEvent(5)),
                eventWords(simpleEvent(6))}));
  EXPECT_EQ(handedOn().size(), 4u);
  EXPECT_EQ(Stats[X2VB_STAT_EVENT_JUMPS], 1);
  EXPECT_EQ(EventNumber, 6u);
}

TEST_F(CheckTest, TitrisWordsLeadTheEventAndTheTimeDifferenceEndsIt) {
  titrisPresent = 1;
  VxiEvent a = simpleEvent(0);
  // The 48-bit time is split into 16-bit parts, low part first: 0x0003, 0x0002, 0x0001 become
  // 0x00F70003, 0x01F70002, 0x02F70001.
  a.titris_time = 0x0000000100020003ull;
  VxiEvent b = simpleEvent(1);
  b.titris_time = 0x0000000100030001ull;
  // titris_block 0 puts the titris words in the first crate block.
  b.titris_block = 0;
  check(concat({eventWords(a), eventWords(b)}));
  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 2u);
  const std::uint32_t i1 = vxi_item(1, 1, 0x23, 7), i2 = vxi_item(0, 2, 5, 0x100);
  EXPECT_EQ(events[0], (Words{0x00F70003, 0x01F70002, 0x02F70001, 0x1FF80000, 0x2FF80000, i1, i2, 0x03F70003}));
  // The end word holds the low 16 bits of the time difference from the previous event. For the
  // first event it is 0x0003, its own low bits, measured from a start of zero. For the second it
  // is 0x100030001 - 0x100020003 = 0xFFFE.
  EXPECT_EQ(events[1], (Words{0x00F70001, 0x01F70003, 0x02F70001, 0x1FF80001, 0x2FF80000, i1, i2,
                              0x03F70000u | ((0x100030001ull - 0x100020003ull) & 0xFFFF)}));
}

TEST_F(CheckTest, TitrisWordsMaySitInAnyCrateBlock) {
  titrisPresent = 1;
  numCrates = 2;
  crateMap = 0x8008;
  VxiEvent e = twoCrates(crate3());
  e.titris_time = 0x0000AAAABBBBCCCCull;
  // The titris words sit in the second, crate 15, block. The handed-on event still starts with
  // them: 0xCCCC, 0xBBBB, 0xAAAA.
  e.titris_block = 1;
  check(eventWords(e));
  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Words{0x00F7CCCC, 0x01F7BBBB, 0x02F7AAAA, 0x1FF80004, 0x2FF80003, vxi_item(0, 3, 3, 3),
                              vxi_item(0, 5, 5, 5), 0x03F7CCCC}));
}

// Events with these times, numbered 0, 1, ... through the filter.
Words timedEvents(std::initializer_list<std::uint64_t> times, std::uint32_t first = 0) {
  Words w;
  std::uint32_t n = first;
  for (std::uint64_t t : times) {
    VxiEvent e = simpleEvent(n++);
    e.titris_time = t;
    // vxi_event_words appends each event to w, so all the events share one buffer.
    vxi_event_words(e, w);
  }
  return w;
}

TEST_F(CheckTest, TimeFilterReleasesTheOldestOfFourInOrder) {
  titrisPresent = 1;
  timeFilter = 1;
  check(timedEvents({10, 20, 30, 40}));
  std::vector<Words> events = handedOn();
  // With the filter, four events in order release only the oldest, time 10. The other three stay
  // pending, and 10 becomes the accepted time.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0], 0x00F7000Au);
  EXPECT_EQ(events[0][3], 0x1FF80000u);
  EXPECT_EQ(EventsPending, 3);
  EXPECT_EQ(TitrisAcceptedValue, 10u);

  check(timedEvents({50, 60}, 4));  // releases 20 and 30, each from its own buffer
  events = handedOn();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0][0], 0x00F70014u);
  EXPECT_EQ(events[0][3], 0x1FF80001u);
  EXPECT_EQ(events[1][0], 0x00F7001Eu);
  EXPECT_EQ(events[1][3], 0x1FF80002u);
  EXPECT_EQ(Stats[X2VB_STAT_EVENTS], 3);
}

// Times 10, 20, 15, 30 are out of order. The filter drops all four and keeps none pending, and
// debugMode2 prints one line of titris data.
TEST_F(CheckTest, TimeFilterDropsFourEventsOutOfOrder) {
  titrisPresent = 1;
  timeFilter = 1;
  debug2 = 1;
  const std::string out = testkit_capture_stdout([&] { check(timedEvents({10, 20, 15, 30})); });
  EXPECT_TRUE(handedOn().empty());
  EXPECT_EQ(Stats[8], 4);
  EXPECT_EQ(Stats[10], 4);
  EXPECT_EQ(EventsPending, 0);
  EXPECT_EQ(out, "titris data 0x1e  0xf  0x14  0xa  0xa 0x0\n");
}

TEST_F(CheckTest, RunModeHandsOnTheFirstEventOnly) {
  X2VB_RunMode = 1;
  load(concat({eventWords(simpleEvent(0)), eventWords(simpleEvent(1))}));
  // In run mode, qx4t_readblock hands on only the first event of the buffer, even though the
  // buffer holds two good ones.
  qx4t_readblock();
  const std::vector<Words> events = handedOn();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0], 0x1FF80000u);
  EXPECT_EQ(Stats[X2VB_STAT_EVENTS], 1);
  // check_and_format_block(1) returns 0 when it has handed on an event. It returns 1 when no good
  // event was found, and the run mode stays on.
  EXPECT_EQ(check_and_format_block(1), 0);
  load(eventWords(withItems({vxi_item(0, 1, 0xF8, 1)})));
  EXPECT_EQ(check_and_format_block(1), 1);  // no good event: the run mode comes back
}

TEST_F(CheckTest, RunModeWithTheTimeFilterHandsOnEachEventFromItsOwnBuffer) {
  // One event per buffer, as a module in run mode delivers them: every
  // released event must be the one that was held, with its own length.
  titrisPresent = 1;
  timeFilter = 1;
  X2VB_RunMode = 1;
  for (std::uint32_t n = 0; n < 8; ++n) {
    // Events get one to three items, each item holding its event number, so a released event can
    // be matched to its own buffer and length.
    VxiEvent e = simpleEvent(n, Words(n % 3 + 1, 0));
    for (std::uint32_t k = 0; k < n % 3 + 1; ++k) e.blocks[0].items[k] = vxi_item(0, k, 1, n);
    // Times rise from 100 to 800, so the filter never drops an event.
    e.titris_time = 100 * (n + 1);
    load(eventWords(e));
    qx4t_readblock();
  }
  const std::vector<Words> events = handedOn();
  // Eight events in, five out: as in the earlier filter test, three events are still held by the
  // filter.
  ASSERT_EQ(events.size(), 5u);
  for (std::uint32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    // Three titris words, two headers, the event's one to three items and the end word.
    ASSERT_EQ(events[n].size(), 5 + (n % 3 + 1) + 1);
    EXPECT_EQ(events[n][0], 0x00F70000u | (100 * (n + 1)));
    EXPECT_EQ(events[n][3], 0x1FF80000u | n);
    EXPECT_EQ(events[n][5], vxi_item(0, 0, 1, n));
  }
}

TEST_F(CheckTest, TestModeCountsEventNumbersItself) {
  testMode = 1;
  check(concat({eventWords(simpleEvent(7)), eventWords(simpleEvent(9))}));
  EXPECT_EQ(handedOn().size(), 2u);
  // The first event's jump sets the number; after each event the test mode
  // steps it, so 9 follows 8 without a jump.
  EXPECT_EQ(Stats[X2VB_STAT_EVENT_JUMPS], 1);
  // After event 9 the test mode steps the number once more, giving 10.
  EXPECT_EQ(EventNumber, 10u);
}

TEST_F(CheckTest, NeverReadsPastTheValidLengthOrTheInputBuffer) {
  const Words w = eventWords(simpleEvent(0));
  load(w, static_cast<int>(w.size()) - 1);  // the trailer is beyond the valid data
  // The valid length stops one word short, so the trailer lies outside the data and the event
  // counts as cut, not as handed on.
  check_and_format_block(0);
  EXPECT_TRUE(handedOn().empty());
  EXPECT_EQ(Stats[X2VB_STAT_CUT_EVENTS], 1);

  // A length beyond the buffer: the check stops at its end (a sanitizer
  // build would fault on a read past it).
  SetUp();
  // The input buffer is resized to exactly the event's words, so any read past them leaves the
  // buffer.
  input.assign(w.size(), 0);
  DACQ_InputBuffer = input.data();
  DACQ_InputBufferSize = static_cast<int>(w.size() * 4);
  // The claimed length is far beyond the buffer. The check stops at the buffer's end, and the
  // whole event still comes out with no cut.
  load(w, 1 << 20);
  check_and_format_block(0);
  EXPECT_EQ(handedOn().size(), 1u);
  EXPECT_EQ(Stats[X2VB_STAT_CUT_EVENTS], 0);
}

// "0x..." of a word, followed by a blank when spaced.
std::string hex(std::uint32_t value, bool spaced = false) {
  char b[32];
  // snprintf truncates into the 32-byte buffer; a 32-bit value in hex with the prefix and a blank
  // takes at most 11 characters.
  std::snprintf(b, sizeof b, "0x%x%s", value, spaced ? " " : "");
  return b;
}

TEST_F(CheckTest, ErrorDumpShowsTheWordsAroundTheFault) {
  debug1 = 1;
  // Fault at position 3 (at most 31): the dump runs from the buffer start to
  // 33 words after the fault, cut at the buffer's end.
  const Words w = eventWords(oneCrate(crate15({{2, T_BIT}})));
  std::string out = testkit_capture_stdout([&] { check(w); });
  // The word printed is w[2], the third word, at position 0x3. The data length is in bytes: six
  // words of 4 bytes give 0x18.
  std::string expected = "Error 18 at 0x3 in " + hex(w[2]) + " (data length = 0x18)\n";
  for (std::uint32_t x : w) expected += hex(x, true);
  expected += "\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected);

  // Fault at position 40: 65 words, from 31 before it to 33 after it.
  SetUp();
  debug1 = 1;
  Words big;
  // The 39 words hold the values 0 to 38, so the word at buffer index k holds k.
  for (std::uint32_t k = 0; k < 39; ++k) big.push_back(k);  // never a first header: error 4 each
  big.push_back(0x0FF80007);                                // a first header with N = 0: error 3
  big.insert(big.end(), 100, 0x00010000);
  out = testkit_capture_stdout([&] { check(big); });
  // 39 leading words and 100 trailing words, each error 4, give 139. The first header sits at
  // position 0x28 = 40, and 140 words give a data length of 0x230 bytes.
  EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 4], 139);
  const std::size_t at = out.find("Error 3 at 0x28 in 0xff80007 (data length = 0x230)\n");
  ASSERT_NE(at, std::string::npos) << out.substr(0, 200);
  const std::size_t line_end = out.find('\n', at);
  const std::string dump = out.substr(line_end + 1, out.find('\n', line_end + 1) - line_end - 1);
  // The dump starts at the word holding 8, which is position 9 = 40 - 31.
  EXPECT_EQ(dump.rfind("0x8 0x9 ", 0), 0u) << dump;  // word 9, position 40 - 31
  int words = 0;
  for (char ch : dump) words += ch == ' ';
  // Each dumped word ends in a blank, so the blanks count the words: 31 before the fault, the
  // fault and 33 after it.
  EXPECT_EQ(words, 65);
}

TEST_F(CheckTest, ErrorDumpsAreLimitedPerBuffer) {
  debug1 = 1;
  // Sixty words, none a first header: each is counted as error 4, but no more than 50 dump lines
  // are printed for the buffer.
  const std::string out = testkit_capture_stdout([&] { check(Words(60, 0x00010000)); });
  std::size_t lines = 0;
  for (std::size_t p = out.find("Error 4 at"); p != std::string::npos; p = out.find("Error 4 at", p + 1)) ++lines;
  EXPECT_EQ(lines, 50u);
  EXPECT_EQ(Stats[X2VB_STAT_ERROR_BASE + 4], 60);
}

TEST_F(CheckTest, ChecksumErrorIsPrintedWithDebugMode2) {
  debug2 = 1;
  VxiEvent e = simpleEvent(0);
  e.blocks[0].checksum = VxiChecksum::Wrong;
  const Words w = eventWords(e);
  const unsigned received = w.back() & 0xFFFF;
  const std::string out = testkit_capture_stdout([&] { check(w); });
  char expected[80];
  std::snprintf(expected, sizeof expected, "checksum error: Expected 0x%x Received 0x%x\n",
                vxi_checksum(w.data(), w.size() - 1), received);
  EXPECT_EQ(out, expected);
}

}  // namespace
