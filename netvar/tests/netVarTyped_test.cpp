// Tests of the typed NetVar access: by-name writes and reads per type with
// their narrowing, the view-based wrappers and the memory-view pointers.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "netvar/netVar.h"

namespace {

// --- By name ------------------------------------------------------------------

// Each row writes through one typed function and reads back through its
// partner; the expected value shows the narrowing of the stored width.
TEST(NetVarTyped, EveryTypeRoundTripsAtItsWidth) {
  float f = 0;
  ASSERT_EQ(assignNetFloat("Float", 1, 1, 1.1f), 0);
  ASSERT_EQ(readNetFloat("Float", 1, 1, &f), 0);
  EXPECT_EQ(f, 1.1f);

  double d = 0;
  // Index 503 is the last of the 504 eight-byte slots, and a double takes the whole slot, so its
  // value survives unchanged.
  ASSERT_EQ(assignNetDouble("Double", 503, 1, -2.5e300), 0);
  ASSERT_EQ(readNetDouble("Double", 503, 1, &d), 0);
  EXPECT_EQ(d, -2.5e300);

  int i = 0;
  ASSERT_EQ(assignNetInt("Int", 0, 1, -5), 0);
  ASSERT_EQ(readNetInt("Int", 0, 1, &i), 0);
  EXPECT_EQ(i, -5);

  unsigned u = 0;
  // All 32 bits are set, so the read shows whether the unsigned width is kept in full.
  ASSERT_EQ(assignNetUInt("UInt", 0, 1, 0xFFFFFFFFu), 0);
  ASSERT_EQ(readNetUInt("UInt", 0, 1, &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);

  std::int32_t l = 0;
  // The long functions take a 32-bit integer here, so INT32_MIN is the smallest value they can
  // hold.
  ASSERT_EQ(assignNetLong("Long", 0, 1, INT32_MIN), 0);
  ASSERT_EQ(readNetLong("Long", 0, 1, &l), 0);
  EXPECT_EQ(l, INT32_MIN);

  std::uint32_t ul = 0;
  ASSERT_EQ(assignNetULong("ULong", 0, 1, 0x80000001u), 0);
  ASSERT_EQ(readNetULong("ULong", 0, 1, &ul), 0);
  EXPECT_EQ(ul, 0x80000001u);

  short s = 0;
  // The cast already narrows 70000 to 70000 - 65536 = 4464, so the round trip only has to keep the
  // 16-bit value.
  ASSERT_EQ(assignNetShort("Short", 0, 1, static_cast<short>(70000)), 0);
  ASSERT_EQ(readNetShort("Short", 0, 1, &s), 0);
  EXPECT_EQ(s, 4464) << "low 16 bits of 70000";

  unsigned short us = 0;
  ASSERT_EQ(assignNetUShort("UShort", 0, 1, 0xFFFF), 0);
  ASSERT_EQ(readNetUShort("UShort", 0, 1, &us), 0);
  EXPECT_EQ(us, 0xFFFF);

  char c = 0;
  // As with the short, 300 - 256 = 44 is what the cast hands over.
  ASSERT_EQ(assignNetChar("Char", 0, 1, static_cast<char>(300)), 0);
  ASSERT_EQ(readNetChar("Char", 0, 1, &c), 0);
  EXPECT_EQ(c, 44) << "low 8 bits of 300";

  unsigned char uc = 0;
  ASSERT_EQ(assignNetUChar("UChar", 0, 1, 0xFE), 0);
  ASSERT_EQ(readNetUChar("UChar", 0, 1, &uc), 0);
  EXPECT_EQ(uc, 0xFE);

  char text[64];
  // Index 62 is the last of the 63 string slots of 64 bytes each.
  ASSERT_EQ(assignNetString("String", 62, 1, "DACQ running"), 0);
  ASSERT_EQ(readNetString("String", 62, 1, text), 0);
  EXPECT_STREQ(text, "DACQ running");

  unsigned char b = 0;
  // Index 4031 is the last byte of the 4032-byte area seen as a block.
  ASSERT_EQ(assignNetBlock("Block", 4031, 1, 0x7F), 0);
  ASSERT_EQ(readNetBlock("Block", 4031, 1, &b), 0);
  EXPECT_EQ(b, 0x7F);
}

TEST(NetVarTyped, WritesFillTheRangeAndReadsCopyAnArray) {
  // Slots 5 to 7 get the 7. Reading slots 4 to 8 also takes in one untouched slot on each side,
  // and those read as 0 because the variable was zeroed when it was created.
  ASSERT_EQ(assignNetInt("Fill", 5, 3, 7), 0);
  int values[5] = {-1, -1, -1, -1, -1};
  ASSERT_EQ(readNetInt("Fill", 4, 5, values), 0);
  EXPECT_EQ(std::vector<int>(values, values + 5), (std::vector<int>{0, 7, 7, 7, 0}));
}

TEST(NetVarTyped, WriteToAMissingVariableCreatesItAndTheMemoryViewSeesIt) {
  // The name has not been used before, so the write itself creates the variable before storing
  // into it.
  ASSERT_EQ(assignNetInt("Fresh", 0, 1, 5), 0);
  int value = 0;
  ASSERT_EQ(readNetInt("Fresh", 0, 1, &value), 0);
  EXPECT_EQ(value, 5);
  // The pointer is taken after the locked write and already holds 5, so it reaches the same
  // storage as the by-name calls.
  int* p = getNetIntMem("Fresh");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 5);
}

// The short fills the first two bytes of the slot. On a big-endian node
// those are the upper half of the int (4464 * 65536 = 292552704); this host
// is little-endian, so the int reads the short in its lower half.
TEST(NetVarTyped, ShortReadAsIntShowsTheHostOrder) {
  ASSERT_EQ(assignNetShort("ShortInt", 0, 1, static_cast<short>(70000)), 0);
  int value = -1;
  ASSERT_EQ(readNetInt("ShortInt", 0, 1, &value), 0);
  // On a big-endian host this stops the build instead of comparing against the wrong expected
  // value.
  static_assert(std::endian::native == std::endian::little, "the expected value below is the little-endian one");
  EXPECT_EQ(value, 4464);
}

TEST(NetVarTyped, BlockWriteSetsARangeOfBytesToOneValue) {
  // The whole area is filled with 0x55, and then the first 4000 bytes are overwritten with 0. Only
  // bytes 4000 to 4031 keep 0x55.
  ASSERT_EQ(assignNetBlock("Response", 0, 4032, 0x55), 0);
  ASSERT_EQ(assignNetBlock("Response", 0, 4000, 0), 0);
  unsigned char bytes[4032];
  ASSERT_EQ(readNetBlock("Response", 0, 4032, bytes), 0);
  for (int i = 0; i < 4032; i++) ASSERT_EQ(bytes[i], i < 4000 ? 0 : 0x55) << "byte " << i;
}

TEST(NetVarTyped, ByNameCallsLeaveTheRangeChecksToTheSegment) {
  int value = 0;
  char text[64];
  // Each call here goes one step past a limit: index 504 of 504 slots, count 505, string index 63
  // of 63, index -1, block bytes 4031 to 4032 of 4032, and a negative count. Each must return -1.
  EXPECT_EQ(assignNetInt("Checked", 504, 1, 1), -1);
  EXPECT_EQ(readNetInt("Checked", 0, 505, &value), -1);
  EXPECT_EQ(assignNetString("Checked", 63, 1, "x"), -1);
  EXPECT_EQ(readNetString("Checked", -1, 1, text), -1);
  EXPECT_EQ(assignNetBlock("Checked", 4031, 2, 1), -1);
  EXPECT_EQ(assignNetInt("Checked", 0, -1, 1), -1);
}

// --- Through a view -------------------------------------------------------------

TEST(NetVarTyped, ViewWrappersUseTheSegmentLockAndTypes) {
  // The view stays mapped for the whole test and is released by name with freeNetVarMem at the
  // end.
  void* view = getNetVarMem("Wrapped");
  ASSERT_NE(view, nullptr);
  // Slots 2 and 3 get 9, so reading slots 2 to 4 gives 9, 9 and the zero of an untouched slot.
  ASSERT_EQ(assignNetIntMem(view, 2, 2, 9), 0);
  ASSERT_EQ(assignNetStringMem(view, 1, 1, "abc"), 0);
  const unsigned char one[] = {1, 2, 3};
  // Only the first byte of the array is used: bytes 4000 to 4002 all become 1, as the read below
  // shows.
  ASSERT_EQ(assignNetBlockMem(view, 4000, 3, one), 0);

  int ints[3];
  char text[64];
  unsigned char bytes[3];
  ASSERT_EQ(readNetIntMem(view, 2, 3, ints), 0);
  ASSERT_EQ(readNetStringMem(view, 1, 1, text), 0);
  ASSERT_EQ(readNetBlockMem(view, 4000, 3, bytes), 0);
  EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{9, 9, 0}));
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 3), (std::vector<unsigned char>{1, 1, 1}));
  // The view-based calls check the range just as the by-name calls do.
  EXPECT_EQ(assignNetIntMem(view, 504, 1, 1), -1);
  EXPECT_EQ(freeNetVarMem("Wrapped", view), 0);
}

// --- Memory views -----------------------------------------------------------------

namespace {
// How many of this process's mappings name the object.
int mappings_of(const std::string& object) {
  // This counts the lines of the process's memory map whose path contains "/" followed by the
  // object name, that is, each live mapping of that object file.
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + object) != std::string::npos) ++n;
  return n;
}
}  // namespace

TEST(NetVarTyped, ByNameViewsPointIntoTheDataAreaWithTheirStride) {
  // This first view is used as the reference base, with int element 0 at the start of the data
  // area.
  int* first = getNetIntArrayMem("Views", 0);
  ASSERT_NE(first, nullptr);
  auto* base = reinterpret_cast<unsigned char*>(first);

  // Each call maps the variable afresh, so the pointers are compared through
  // what they write into the shared storage, seen from the first view.
  ASSERT_EQ(assignNetBlock("Views", 0, 4032, 0), 0);
  // Each of these calls maps its own view. The pointers differ from the base, so they can be
  // checked only by what they write.
  int* last_int = getNetIntArrayMem("Views", 503);
  short* last_short = getNetShortArrayMem("Views", 503);
  char* last_string = getNetStringArrayMem("Views", 62);
  unsigned char* last_byte = getNetBlockArrayMem("Views", 4031);
  ASSERT_NE(last_int, nullptr);
  ASSERT_NE(last_short, nullptr);
  ASSERT_NE(last_string, nullptr);
  ASSERT_NE(last_byte, nullptr);
  *last_int = 0x01010101;
  // Int element 503 starts 8 * 503 = 4024 bytes into the data area.
  EXPECT_EQ(std::memcmp(base + 8 * 503, "\1\1\1\1", 4), 0) << "int element 503 lies 8*503 bytes on";
  *last_short = 0x0202;
  // The short overwrites only the first two bytes of the slot, and the int's last two bytes keep
  // their 1s.
  EXPECT_EQ(std::memcmp(base + 8 * 503, "\2\2\1\1", 4), 0) << "short element 503 shares the int slot";
  // String slot 62 starts 64 * 62 = 3968 bytes into the data area.
  std::strcpy(last_string, "end");
  EXPECT_STREQ(reinterpret_cast<char*>(base + 64 * 62), "end");
  *last_byte = 9;
  EXPECT_EQ(base[4031], 9);
}

TEST(NetVarTyped, ByNameViewsRefuseIndexesOutOfRange) {
  // Each refused index returns nullptr: 504 for the 8-byte slots, 63 for the strings, 4032 for the
  // block, and -1 anywhere.
  EXPECT_EQ(getNetIntArrayMem("Range", 504), nullptr);
  EXPECT_EQ(getNetIntArrayMem("Range", -1), nullptr);
  EXPECT_EQ(getNetShortArrayMem("Range", 504), nullptr);
  EXPECT_EQ(getNetStringArrayMem("Range", 63), nullptr);
  EXPECT_EQ(getNetBlockArrayMem("Range", 4032), nullptr);
  EXPECT_EQ(getNetBlockArrayMem("Range", -1), nullptr);
  // A refused index must not leave behind a mapping nobody can release.
  EXPECT_EQ(mappings_of("NetVar_Range"), 0);
  // Views of the whole variable, with no index, are still handed out for the same name.
  int* whole = getNetIntMem("Range");
  ASSERT_NE(whole, nullptr);
  EXPECT_NE(getNetShortMem("Range"), nullptr);
  EXPECT_NE(getNetStringMem("Range"), nullptr);
  EXPECT_NE(getNetBlockMem("Range"), nullptr);
}

TEST(NetVarTyped, ViewsOnAGivenViewAreAddressArithmetic) {
  // getNetVar returns the start of the mapped segment, and the data area begins NETVAR_DATA_OFFSET
  // bytes after it.
  void* view = getNetVar("Arith");
  ASSERT_NE(view, nullptr);
  auto* data = static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET;
  struct Case {
    const char* what;
    void* got;
    void* want;
  };
  // Each row pairs the returned address with the one the layout predicts, using strides of 8 for
  // ints and shorts, 64 for strings and 1 for the block. Out-of-range indexes and a null view give
  // nullptr.
  const Case cases[] = {
      {"int 0", getNetIntIndexMem(view, 0), data},
      {"int 503", getNetIntIndexMem(view, 503), data + 8 * 503},
      {"int 504", getNetIntIndexMem(view, 504), nullptr},
      {"int -1", getNetIntIndexMem(view, -1), nullptr},
      {"short 503", getNetShortIndexMem(view, 503), data + 8 * 503},
      {"short 504", getNetShortIndexMem(view, 504), nullptr},
      {"string 62", getNetStringIndexMem(view, 62), data + 64 * 62},
      {"string 63", getNetStringIndexMem(view, 63), nullptr},
      {"block 4031", getNetBlockIndexMem(view, 4031), data + 4031},
      {"block 4032", getNetBlockIndexMem(view, 4032), nullptr},
      {"block -1", getNetBlockIndexMem(view, -1), nullptr},
      {"null view, int", getNetIntIndexMem(nullptr, 0), nullptr},
      {"null view, short", getNetShortIndexMem(nullptr, 0), nullptr},
      {"null view, string", getNetStringIndexMem(nullptr, 0), nullptr},
      {"null view, block", getNetBlockIndexMem(nullptr, 0), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The pointers above all point into this view, so it is released only after the comparisons.
  unmapNetVar(view);
}

TEST(NetVarTyped, MemoryViewsAndLockedAccessShareTheStorage) {
  // The pointer is to int element 1 of the variable and writes with no lock taken.
  int* state = getNetIntArrayMem("DACQ_State", 1);
  ASSERT_NE(state, nullptr);
  *state = 2;
  int value = 0;
  // The locked read sees the unlocked store. The locked write below is then seen through the
  // pointer, so both paths reach one storage.
  ASSERT_EQ(readNetInt("DACQ_State", 1, 1, &value), 0);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(assignNetInt("DACQ_State", 1, 1, 1), 0);
  EXPECT_EQ(*state, 1);
}

}  // namespace
