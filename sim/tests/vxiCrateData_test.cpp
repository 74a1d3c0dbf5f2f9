// The crate-block builder: the exact words of a good block, each fault knob,
// big-endian storage and the stream filler.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/vxiCrateData.h"
#include "core/byteorder.h"

namespace {

// Builds an event's words. starts, when given, receives the index of each block's first word.
std::vector<std::uint32_t> words_of(const VxiEvent& event, std::vector<std::size_t>* starts = nullptr) {
  std::vector<std::uint32_t> out;
  vxi_event_words(event, out, starts);
  return out;
}

// Folds a 32-bit sum to 16 bits by adding the high half to the low half. A carry out of that
// addition is dropped by the cast, so 0x0001FFFF gives 0x0000.
std::uint16_t folded(std::uint32_t sum) { return static_cast<std::uint16_t>((sum >> 16) + (sum & 0xFFFF)); }

// Word 0 carries group 0, crate F, marker F8, N = 6 words in the block and e = 5, the low bits of
// the event number. Words 1 and 2 carry the number's low and high halves (0x0005, 0x0001). The
// items follow, then the group 3 trailer with the folded sum of the five words before it.
TEST(VxiCrateData, OneCrateBlockHasTheWireLayout) {
  VxiEvent event;
  event.event_number = 0x00010005;
  event.blocks = {{.crate = 15, .items = {0x41230007, 0x02050100}}};
  const std::vector<std::uint32_t> w = words_of(event);
  const std::uint32_t sum = 0x0FF80065u + 0x1FF80005u + 0x2FF80001u + 0x41230007u + 0x02050100u;
  const std::vector<std::uint32_t> expected = {0x0FF80065, 0x1FF80005, 0x2FF80001, 0x41230007, 0x02050100,
                                               0x3FF80000u | folded(sum)};
  EXPECT_EQ(w, expected);
}

// Both blocks take the event's marker and number. Only block 1 (titris_block) gets the three
// titris words. They follow its header and carry 0x00F7 with titris_time's 16-bit parts, low part
// first.
TEST(VxiCrateData, BlocksShareTheMarkerAndLeadTitrisWordsWithTheLowPart) {
  VxiEvent event;
  event.event_number = 0x12345678;
  event.marker = 0xFA;
  event.titris_time = 0x0000BBBBCCCCDDDDull;
  event.titris_block = 1;
  event.blocks = {{.crate = 3, .items = {vxi_item(0, 1, 2, 3)}}, {.crate = 15, .items = {vxi_item(1, 2, 3, 4)}}};
  std::vector<std::size_t> starts;
  const std::vector<std::uint32_t> w = words_of(event, &starts);
  ASSERT_EQ(starts, (std::vector<std::size_t>{0, 5}));
  ASSERT_EQ(w.size(), 5u + 8u);
  EXPECT_EQ(w[0], 0x03FA0058u);  // N = 5, e = 8
  EXPECT_EQ(w[1], 0x13FA5678u);
  EXPECT_EQ(w[2], 0x23FA1234u);
  EXPECT_EQ(w[5], 0x0FFA0088u);  // N = 8 with the three titris words
  EXPECT_EQ(w[8], 0x00F7DDDDu);
  EXPECT_EQ(w[9], 0x00F7CCCCu);
  EXPECT_EQ(w[10], 0x00F7BBBBu);
  EXPECT_EQ(w[11], vxi_item(1, 2, 3, 4));
  // Only the top half is checked, since the checksum depends on every word of the block.
  EXPECT_EQ(w[12] >> 16, 0x3FFAu);
}

// Each case rebuilds the block with one knob set. A word_count of 3 replaces N alone (0x37: N 3, e
// 7). The flip XORs 0x40000000 into word 1, turning group 1 into 5.
TEST(VxiCrateData, FaultKnobsChangeOnlyTheirWord) {
  VxiEvent good;
  good.event_number = 7;
  good.blocks = {{.crate = 15, .items = {vxi_item(0, 1, 1, 1)}}};
  const std::vector<std::uint32_t> base = words_of(good);
  const std::uint16_t right = static_cast<std::uint16_t>(base[4] & 0xFFFF);

  struct Case {
    const char* name;
    VxiCrateBlock block;
    int word;               // the word that differs
    std::uint32_t expected; // its value
  };
  const Case cases[] = {
      {"no checksum", {.crate = 15, .items = {vxi_item(0, 1, 1, 1)}, .checksum = VxiChecksum::None}, 4, 0x3FF80000u},
      {"word count", {.crate = 15, .items = {vxi_item(0, 1, 1, 1)}, .word_count = 3}, 0, 0x0FF80037u},
      {"flip T bits", {.crate = 15, .items = {vxi_item(0, 1, 1, 1)}, .flips = {{1, 0x40000000u}}}, 1, 0x5FF80007u},
  };
  for (const Case& c : cases) {
    VxiEvent event = good;
    event.blocks = {c.block};
    const std::vector<std::uint32_t> w = words_of(event);
    // The knobs change values but never the number of words, so the two builds compare index for
    // index.
    ASSERT_EQ(w.size(), base.size()) << c.name;
    // The trailer (word 4) follows the header words through the checksum.
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(w[k], static_cast<int>(k) == c.word ? c.expected : base[k]) << c.name << " word " << k;
    }
    if (c.word == 4) {
      EXPECT_EQ(w[4], c.expected) << c.name;
    }
  }

  // A wrong checksum must differ from the right one and from 0.
  VxiEvent wrong = good;
  wrong.blocks[0].checksum = VxiChecksum::Wrong;
  const std::uint16_t got = static_cast<std::uint16_t>(words_of(wrong)[4] & 0xFFFF);
  EXPECT_NE(got, right);
  EXPECT_NE(got, 0);

  // Marker and number set on the block override the event's. N stays 5, and e = 9 comes from
  // 0x00020009.
  VxiEvent other = good;
  other.blocks[0].marker = 0xFC;
  other.blocks[0].event_number = 0x00020009;
  const std::vector<std::uint32_t> w = words_of(other);
  EXPECT_EQ(w[0], 0x0FFC0059u);
  EXPECT_EQ(w[1], 0x1FFC0009u);
  EXPECT_EQ(w[2], 0x2FFC0002u);
  EXPECT_EQ(w[4] >> 16, 0x3FFCu);
}

TEST(VxiCrateData, WrongChecksumIsNeverZeroOrRight) {
  // Items chosen so the right checksum is 0xFFFF: plus one would wrap to 0,
  // which reads as "no checksum".
  VxiEvent event;
  // The empty block gives the header sum, from which the pad item is derived.
  event.blocks = {{.crate = 15, .items = {}}};
  std::vector<std::uint32_t> w = words_of(event);
  const std::uint32_t sum = w[0] + w[1] + w[2];
  const std::uint32_t pad = 0xFFFFu - folded(sum);
  event.blocks[0].items = {pad};  // group 0, but the builder does not judge items
  w = words_of(event);
  ASSERT_EQ(w[4] & 0xFFFF, folded(w[0] + w[1] + w[2] + w[3]));
  event.blocks[0].checksum = VxiChecksum::Wrong;
  const std::uint32_t wrong = words_of(event)[4] & 0xFFFF;
  EXPECT_NE(wrong, 0u);
  EXPECT_NE(wrong, folded(w[0] + w[1] + w[2] + w[3]));
}

// Two words need 8 bytes. Into 7 the store writes nothing, not even the first word, and returns
// -1. With room it returns the number of words stored.
TEST(VxiCrateData, StoreIsBigEndianAndRefusesWhatDoesNotFit) {
  const std::uint32_t words[] = {0x01020304, 0xA0B0C0D0};
  unsigned char bytes[8] = {};
  EXPECT_EQ(vxi_store_words(bytes, 7, words, 2), -1);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(vxi_store_words(bytes, sizeof bytes, words, 2), 2);
  const unsigned char expected[8] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8), std::vector<unsigned char>(expected, expected + 8));
}

// Each event takes 5 block words plus 3 titris words, 32 bytes. 108 bytes hold 3 whole events, and
// the 12 bytes left over stay unwritten. Numbers 10 to 12 are used, leaving 13, and time advances
// 3 × 50 to 1150.
TEST(VxiCrateData, FillWritesWholeEventsAndAdvancesTheStream) {
  VxiEventStream stream;
  stream.templ.blocks = {{.crate = 15, .items = {vxi_item(0, 1, 1, 1)}}};  // 5 words
  stream.templ.titris_time = 0;                                              // + 3 words
  stream.next_number = 10;
  stream.next_time = 1000;
  stream.time_step = 50;
  std::vector<unsigned char> ram(4 * 8 * 3 + 12, 0xEE);  // room for 3 events and a part
  const std::size_t used = vxi_fill_buffer(ram.data(), ram.size(), stream);
  EXPECT_EQ(used, 4u * 8 * 3);
  EXPECT_EQ(stream.next_number, 13u);
  EXPECT_EQ(stream.next_time, 1150u);
  // The third event starts at byte 64. Its word 1 holds number 12, and its word 3 is the first
  // titris word, for time 1000 + 2 × 50.
  EXPECT_EQ(be::load32(ram.data() + 32 * 2 + 4), 0x1FF8000Cu);  // third event: number 12
  EXPECT_EQ(be::load32(ram.data() + 32 * 2 + 12), vxi_titris(1100));
  EXPECT_EQ(ram[used], 0xEE);  // nothing written past the last whole event
}

}  // namespace
