// Tests of the NetVar segments: object files, range checks, fill and copy by
// type code, life cycle, failure reports and trace lines. Everything runs in
// one process; the multi-process behaviour is in netVarShared_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netvar/netVar.h"
#include "core/psem.h"
#include "testkit/testkit.h"

namespace {

// The data area starts NETVAR_DATA_OFFSET bytes into a view, after the lock that sits at the
// view's start.
unsigned char* data_of(void* view) { return static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET; }

// This reads the count of the semaphore at the view's start: 1 when the lock is free, 0 while it
// is held. It stays -1 if psem_getvalue writes nothing.
int lock_value(void* view) {
  int value = -1;
  psem_getvalue(static_cast<psem_t*>(view), &value);
  return value;
}

// The objects of the tests live as plain files in the test kit's directory, under the prefix
// "NetVar_".
std::string object_path(const std::string& name) { return testkit_dir() + "/NetVar_" + name; }

bool object_exists(const std::string& name) {
  struct stat st;
  return stat(object_path(name).c_str(), &st) == 0;
}

// Creates the object file directly, as a creator that stopped half way would
// leave it.
void make_object_file(const std::string& name, off_t size) {
  // O_EXCL makes the test fail if the object already exists, rather than resizing a real one. A
  // size of 0 gives a file with no segment in it.
  int fd = open(object_path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// A fresh view whose data area holds a known pattern, unmapped at the end.
class NetVarSegment : public testing::Test {
 protected:
  // The 0xAA pattern tells bytes a call wrote apart from bytes it left alone, since the functions
  // under test store zeros and small values.
  void SetUp() override {
    view = getNetVar("Segment");
    ASSERT_NE(view, nullptr);
    std::memset(data_of(view), 0xAA, NETVAR_DATA_SIZE);
  }
  // The trace switch is reset here so that a tracing test cannot print into the tests that follow.
  void TearDown() override {
    TraceNetVar = 0;
    if (view) unmapNetVar(view);
  }
  // This copies the whole data area, so whole-area comparisons can show that a failed call changed
  // nothing.
  std::vector<unsigned char> snapshot() const { return {data_of(view), data_of(view) + NETVAR_DATA_SIZE}; }

  void* view = nullptr;
};

// Bytes one element takes in a copied-out array (a string with its NUL).
size_t element_width(int type) {
  // The table is indexed by type code 1 to 12, and any other code gives 0. For example, code 2
  // with count 3 gives 8 * 3 = 24 bytes, and code 13 gives 0, so a failing case expects no byte
  // written at all.
  constexpr size_t widths[] = {0, 4, 8, 4, 4, 4, 4, 2, 2, 1, 1, 64, 1};
  return type >= 1 && type <= 12 ? widths[type] : 0;
}

// --- Objects and life cycle -------------------------------------------------

TEST(NetVarObject, FirstAccessCreatesAZeroedFileNamedAfterTheVariable) {
  int value = -1;
  // Reading a variable that does not exist creates it, and it reads back as zero.
  ASSERT_EQ(readNetInt("EXEC_Action", 0, 1, &value), 0);
  EXPECT_EQ(value, 0);

  struct stat st;
  ASSERT_EQ(stat(object_path("EXEC_Action").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, NETVAR_SEGMENT_SIZE);

  // After the write, the file itself is read back to show the value stored in host order at data
  // offset 8, the second 8-byte slot.
  ASSERT_EQ(assignNetInt("EXEC_Action", 1, 1, 0x01020304), 0);
  int fd = open(object_path("EXEC_Action").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::array<unsigned char, NETVAR_SEGMENT_SIZE> bytes{};
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), NETVAR_SEGMENT_SIZE);
  close(fd);
  int stored = 0;
  std::memcpy(&stored, &bytes[NETVAR_DATA_OFFSET + 8], 4);
  EXPECT_EQ(stored, 0x01020304) << "host order, element 1 at segment offset 24";
  // Every other byte of the data area must still be zero. The bytes before NETVAR_DATA_OFFSET hold
  // the lock and are not checked.
  for (int i = NETVAR_DATA_OFFSET; i < NETVAR_SEGMENT_SIZE; i++) {
    if (i < NETVAR_DATA_OFFSET + 8 || i >= NETVAR_DATA_OFFSET + 12) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
  }
}

TEST(NetVarObject, NeverWrittenVariablesReadAsZeros) {
  double d = -1;
  float f = -1;
  // The buffer has room for two full strings. The read takes slots 61 and 62, the last two, and
  // packs them, so two empty strings write just two NULs and text[2] keeps its 'x'.
  char text[64 * 2];
  std::memset(text, 'x', sizeof text);
  unsigned char block[4] = {9, 9, 9, 9};
  EXPECT_EQ(readNetDouble("D", 503, 1, &d), 0);
  EXPECT_EQ(readNetFloat("F", 0, 1, &f), 0);
  EXPECT_EQ(readNetString("S", 61, 2, text), 0);
  // Bytes 4028 to 4031 are the last four bytes of the block area.
  EXPECT_EQ(readNetBlock("B", 4028, 4, block), 0);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(std::memcmp(text, "\0\0", 2), 0) << "two empty strings, packed";
  EXPECT_EQ(text[2], 'x');
  EXPECT_EQ(std::memcmp(block, "\0\0\0\0", 4), 0);
}

TEST(NetVarObject, InitNetVarRefusesAnExistingVariable) {
  ASSERT_EQ(assignNetInt("Taken", 0, 1, 9), 0);
  testing::internal::CaptureStderr();
  // initNetVar only creates, so an existing name makes it fail with the EEXIST text on stderr and
  // leave the stored value alone.
  EXPECT_EQ(initNetVar("Taken"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "initNetVar - Couldn't shm_open NetVar_Taken: File exists\n");
  int value = 0;
  ASSERT_EQ(readNetInt("Taken", 0, 1, &value), 0);
  EXPECT_EQ(value, 9) << "the existing variable is untouched";
}

TEST(NetVarObject, EveryGetNetVarIsANewViewOfTheSameStorage) {
  // Each call maps the object afresh, so the two views have different addresses but share one
  // storage.
  void* a = getNetVar("Twice");
  void* b = getNetVar("Twice");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  ASSERT_EQ(assignNetIntMem(a, 3, 1, 77), 0);
  int value = 0;
  ASSERT_EQ(readNetIntMem(b, 3, 1, &value), 0);
  EXPECT_EQ(value, 77);
  // The two views are released in two ways: directly, and by name through freeNetVarMem.
  EXPECT_EQ(unmapNetVar(a), 0);
  EXPECT_EQ(freeNetVarMem("Twice", b), 0);
}

TEST(NetVarObject, FreeNetVarRemovesTheVariableAndANewOneStartsFromZero) {
  // All 504 slots are set to 5 before the free, so any slot that survived would show up as a
  // nonzero value in the read below.
  ASSERT_EQ(assignNetInt("Gone", 0, 504, 5), 0);
  ASSERT_EQ(freeNetVar("Gone"), 0);
  EXPECT_FALSE(object_exists("Gone"));
  int values[504];
  ASSERT_EQ(readNetInt("Gone", 0, 504, values), 0);
  for (int v : values) ASSERT_EQ(v, 0);
}

TEST(NetVarObject, FreeNetVarOfAMissingVariableCreatesAndRemovesIt) {
  // freeNetVar first maps the variable, which creates a missing one, and then unlinks it. It still
  // returns 0 and leaves no file behind.
  EXPECT_EQ(freeNetVar("NeverSeen"), 0);
  EXPECT_FALSE(object_exists("NeverSeen"));
}

TEST(NetVarObject, ReleaseNetVarPostsTheLockWhoeverHoldsIt) {
  void* view = getNetVar("Stuck");
  // The claim drops the count to 0. releaseNetVar posts by name without taking the lock, so the
  // count goes back to 1.
  ASSERT_EQ(claimNetVar(view), 0);
  ASSERT_EQ(lock_value(view), 0);
  EXPECT_EQ(releaseNetVar("Stuck"), 0);
  EXPECT_EQ(lock_value(view), 1);
  // Had the count stayed at 0, the locked write would wait on the lock forever.
  EXPECT_EQ(assignNetInt("Stuck", 0, 1, 3), 0) << "no longer blocks";
  unmapNetVar(view);
}

TEST(NetVarObject, NullViewsFail) {
  int value = 0;
  // Every entry point that takes a view returns -1 for a null one.
  EXPECT_EQ(claimNetVar(nullptr), -1);
  EXPECT_EQ(postNetVar(nullptr), -1);
  EXPECT_EQ(unmapNetVar(nullptr), -1);
  EXPECT_EQ(freeNetVarMem("X", nullptr), -1);
  EXPECT_EQ(assignNetVarMem(nullptr, 0, 1, &value, NETVAR_INT), -1);
  EXPECT_EQ(readNetVarMem(nullptr, 0, 1, &value, NETVAR_INT), -1);
}

// A name as long as the object name allows works; anything longer fails
// cleanly in every entry point, whatever its length.
TEST(NetVarObject, OverlongNamesFailWithoutOverflow) {
  // With the prefix, 7 + 193 = 200 characters is the longest name that is still accepted.
  const std::string longest(193, 'L');  // "NetVar_" + 193 = 200 characters
  EXPECT_EQ(assignNetInt(longest.c_str(), 0, 1, 4), 0);
  EXPECT_TRUE(object_exists(longest));
  EXPECT_EQ(freeNetVar(longest.c_str()), 0);

  for (size_t length : {194u, 195u, 300u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'N');
    int value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getNetVar(name.c_str()), nullptr);
    EXPECT_EQ(initNetVar(name.c_str()), nullptr);
    EXPECT_EQ(readNetInt(name.c_str(), 0, 1, &value), -1);
    EXPECT_EQ(assignNetInt(name.c_str(), 0, 1, 1), -1);
    EXPECT_EQ(getNetIntMem(name.c_str()), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Only getNetVar's ENAMETOOLONG report is looked for, because several calls print to stderr
    // for the same name.
    EXPECT_NE(err.find("getNetVar - Couldn't shm_open NetVar_NNN"), std::string::npos) << err;
    EXPECT_NE(err.find(": File name too long\n"), std::string::npos) << err;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // freeNetVar cannot map the object, so it prints its warning on stdout (with a double space)
    // and returns -1.
    EXPECT_EQ(freeNetVar(name.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "freeNetVar: warning - couldn't find netVar  memory.\n");
  }
}

TEST(NetVarObject, ObjectThatCannotBeOpenedIsReportedOnStderr) {
  // A directory stands where the object file would be, so shm_open fails with EISDIR.
  ASSERT_EQ(mkdir(object_path("Dir").c_str(), 0755), 0);
  int value = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readNetInt("Dir", 0, 1, &value), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "getNetVar - Couldn't shm_open NetVar_Dir: Is a directory\n");

  testing::internal::CaptureStderr();
  // A slash inside the name makes shm_open reject it with EINVAL.
  EXPECT_EQ(readNetInt("a/b", 0, 1, &value), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "getNetVar - Couldn't shm_open NetVar_a/b: Invalid argument\n");
}

TEST(NetVarObject, CreateFailureIsReportedOnStderr) {
  // The object directory is pointed at a path that does not exist, so creating the object fails.
  // Only initNetVar's ENOENT line is printed. The variable is restored before the checks, so a
  // failed check cannot leave it set for later tests.
  setenv("VXDAQ_SHM_DIR", (testkit_dir() + "/missing").c_str(), 1);
  int value = 0;
  testing::internal::CaptureStderr();
  int result = readNetInt("Nowhere", 0, 1, &value);
  std::string err = testing::internal::GetCapturedStderr();
  setenv("VXDAQ_SHM_DIR", testkit_dir().c_str(), 1);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, "initNetVar - Couldn't shm_open NetVar_Nowhere: No such file or directory\n");
}

// An object whose creator has not sized it yet (or died first) must give a
// failure, not a SIGBUS on the first access; freeNetVar still clears it away.
TEST(NetVarObject, UnsizedObjectFailsInsteadOfFaulting) {
  // The file has size 0, as if its creator had not yet called ftruncate.
  make_object_file("Half", 0);
  int value = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readNetInt("Half", 0, 1, &value), -1);
  EXPECT_EQ(getNetIntMem("Half"), nullptr);
  // The two calls each map the file and each report EAGAIN once, instead of faulting on the first
  // access to the empty file.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "getNetVar - Couldn't mmap NetVar_Half: Resource temporarily unavailable\n"
            "getNetVar - Couldn't mmap NetVar_Half: Resource temporarily unavailable\n");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // freeNetVar cannot map the unsized object and warns, yet it still returns 0 and unlinks the
  // file.
  EXPECT_EQ(freeNetVar("Half"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "freeNetVar: warning - couldn't find netVar  memory.\n");
  EXPECT_FALSE(object_exists("Half"));
  EXPECT_EQ(assignNetInt("Half", 0, 1, 2), 0) << "recreated whole";
}

// --- Range checks -------------------------------------------------------------

struct RangeCase {
  const char* what;
  int type;
  int index;
  int count;
  // This is the return value the case expects: 0 or -1.
  int result;
};

// Index 504 with count 0 still fails, so the index is checked against the slot count even when
// nothing is copied. Count 0 at a valid index succeeds. An unknown type fails whether or not its
// range fits the scalar layout.
constexpr RangeCase kRangeCases[] = {
    {"int last slot", NETVAR_INT, 503, 1, 0},
    {"int last slot, count 2", NETVAR_INT, 503, 2, -1},
    {"int index -1", NETVAR_INT, -1, 1, -1},
    {"int index 504, count 0", NETVAR_INT, 504, 0, -1},
    {"double whole area", NETVAR_DOUBLE, 0, 504, 0},
    {"float count 505", NETVAR_FLOAT, 0, 505, -1},
    {"uchar last slot", NETVAR_UCHAR, 503, 1, 0},
    {"string last slot", NETVAR_STRING, 62, 1, 0},
    {"string index 63", NETVAR_STRING, 63, 1, -1},
    {"string last slot, count 2", NETVAR_STRING, 62, 2, -1},
    {"string whole area", NETVAR_STRING, 0, 63, 0},
    {"string count 64", NETVAR_STRING, 0, 64, -1},
    {"block last byte", NETVAR_BLOCK, 4031, 1, 0},
    {"block index 4032, count 0", NETVAR_BLOCK, 4032, 0, -1},
    {"block whole area", NETVAR_BLOCK, 0, 4032, 0},
    {"block count 4033", NETVAR_BLOCK, 0, 4033, -1},
    {"count 0", NETVAR_INT, 10, 0, 0},
    {"negative count", NETVAR_INT, 10, -1, -1},
    {"negative count, block", NETVAR_BLOCK, 100, -50, -1},
    {"count INT_MAX", NETVAR_BLOCK, 1, INT_MAX, -1},
    {"index INT_MAX", NETVAR_SHORT, INT_MAX, 1, -1},
    {"index INT_MIN", NETVAR_BLOCK, INT_MIN, 1, -1},
    {"unknown type 0", 0, 0, 1, -1},
    {"unknown type 13", 13, 0, 1, -1},
    {"unknown type -1", -1, 0, 0, -1},
    {"unknown type beyond the scalar index", 13, 504, 0, -1},
    {"unknown type within the scalar range only", 13, 503, 2, -1},
};

TEST_F(NetVarSegment, FillChecksIndexCountAndTypeBeforeTouchingAnything) {
  // The eight bytes cover the widest element, a double. Strings read up to the NUL, and the block
  // reads only the first byte.
  const char source[] = "ZZZZZZZZ";
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(c.what);
    auto before = snapshot();
    EXPECT_EQ(assignNetVarMem(view, c.index, c.count, source, c.type), c.result);
    // The lock must be free after each call, whether it succeeded or failed.
    EXPECT_EQ(lock_value(view), 1) << "lock released or never taken";
    if (c.result != 0) {
      EXPECT_EQ(snapshot(), before) << "nothing written";
    }
    // The pattern is restored so that each case starts from the same bytes.
    std::memset(data_of(view), 0xAA, NETVAR_DATA_SIZE);
  }
}

TEST_F(NetVarSegment, CopyChecksIndexCountAndTypeAndWritesOnlyItsExtent) {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(c.what);
    // The buffer is 64 bytes larger than the data area and is prefilled with 0xEE, so a copy that
    // runs past its extent is caught.
    std::vector<unsigned char> out(NETVAR_DATA_SIZE + 64, 0xEE);
    EXPECT_EQ(readNetVarMem(view, c.index, c.count, out.data(), c.type), c.result);
    EXPECT_EQ(lock_value(view), 1);
    // The data area is all 0xAA: no string in it ends before 63 characters.
    size_t extent = c.result == 0 ? element_width(c.type) * size_t(c.count) : 0;
    // Only the bytes past the expected extent are checked. Inside it, strings end early only when
    // they are shorter than 63 characters.
    for (size_t i = extent; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written";
  }
}

// --- Fill and copy by type ----------------------------------------------------

struct ScalarType {
  const char* what;
  int type;
  // This is the number of bytes the type takes at the start of each 8-byte slot.
  size_t width;
};

constexpr ScalarType kScalarTypes[] = {
    {"float", NETVAR_FLOAT, 4}, {"double", NETVAR_DOUBLE, 8}, {"int", NETVAR_INT, 4},
    {"uint", NETVAR_UINT, 4},   {"long", NETVAR_LONG, 4},     {"ulong", NETVAR_ULONG, 4},
    {"short", NETVAR_SHORT, 2}, {"ushort", NETVAR_USHORT, 2}, {"char", NETVAR_CHAR, 1},
    {"uchar", NETVAR_UCHAR, 1},
};

// One value into slots 5..7, at the start of each slot, the rest of the slots
// left as they were; reading 4..8 packs the five values at the type's width.
TEST_F(NetVarSegment, ScalarFillRepeatsOneValueAtTheStartOfEachSlot) {
  // The eight bytes all differ, so the check shows exactly which leading bytes of the value a type
  // copies.
  const unsigned char value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const ScalarType& t : kScalarTypes) {
    SCOPED_TRACE(t.what);
    std::memset(data_of(view), 0xAA, NETVAR_DATA_SIZE);
    ASSERT_EQ(assignNetVarMem(view, 5, 3, value, t.type), 0);
    // In slots 5 to 7, the first width bytes equal the value and the rest of the slot keeps 0xAA.
    // Every other slot is entirely 0xAA.
    for (int slot = 0; slot < 504; slot++) {
      const unsigned char* p = data_of(view) + 8 * slot;
      bool filled = slot >= 5 && slot <= 7;
      for (size_t b = 0; b < 8; b++)
        ASSERT_EQ(p[b], filled && b < t.width ? value[b] : 0xAA) << "slot " << slot << " byte " << b;
    }
    // One spare 0xEE byte after the five packed elements shows that the read stops at 5 * width
    // bytes.
    std::vector<unsigned char> out(5 * t.width + 1, 0xEE);
    ASSERT_EQ(readNetVarMem(view, 4, 5, out.data(), t.type), 0);
    for (size_t e = 0; e < 5; e++)
      for (size_t b = 0; b < t.width; b++)
        ASSERT_EQ(out[e * t.width + b], e >= 1 && e <= 3 ? value[b] : 0xAA) << "element " << e << " byte " << b;
    EXPECT_EQ(out.back(), 0xEE);
  }
}

TEST_F(NetVarSegment, StringFillStoresAtMost63CharactersAndANul) {
  // The 100-character source is longer than any slot can hold.
  const std::string hundred(100, 'h');
  ASSERT_EQ(assignNetVarMem(view, 60, 3, hundred.c_str(), NETVAR_STRING), 0);
  for (int slot = 60; slot <= 62; slot++) {
    const unsigned char* p = data_of(view) + 64 * slot;
    // Each of the three slots receives the first 63 characters followed by a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p)), hundred.substr(0, 63)) << "slot " << slot;
  }
  // This is the last byte of slot 59, the neighbour just below the filled range.
  EXPECT_EQ(data_of(view)[64 * 59 + 63], 0xAA) << "slot 59 untouched";

  // The shorter string writes only three bytes, "hi" and its NUL, so the 'h's stored earlier still
  // follow it.
  ASSERT_EQ(assignNetVarMem(view, 60, 1, "hi", NETVAR_STRING), 0);
  const unsigned char* p = data_of(view) + 64 * 60;
  EXPECT_EQ(std::memcmp(p, "hi\0hh", 5), 0) << "only the text and its NUL are written";
}

TEST_F(NetVarSegment, StringCopyPacksTheStringsBackToBack) {
  // Reading the two slots packs them without padding: "ab", NUL, "c", NUL, and then the untouched
  // 'x'.
  ASSERT_EQ(assignNetVarMem(view, 0, 1, "ab", NETVAR_STRING), 0);
  ASSERT_EQ(assignNetVarMem(view, 1, 1, "c", NETVAR_STRING), 0);
  char out[2 * 64];
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(readNetVarMem(view, 0, 2, out, NETVAR_STRING), 0);
  EXPECT_EQ(std::string(out, 6), std::string("ab\0c\0x", 6));
}

// A slot with no NUL in it (written as a block) still reads as 63 characters
// and a NUL: the copy never runs into the next slot or past the destination.
TEST_F(NetVarSegment, StringCopyOfAnUnterminatedSlotStopsAt63) {
  // Slot 62 holds 64 bytes of 0xAA and no NUL. The copy writes 63 of them plus a NUL at out[63]
  // and leaves out[64] as 'x'.
  char out[64 + 1];
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(readNetVarMem(view, 62, 1, out, NETVAR_STRING), 0);
  EXPECT_EQ(std::string(out), std::string(63, '\xAA'));
  EXPECT_EQ(out[64], 'x');
}

TEST_F(NetVarSegment, BlockFillStoresTheFirstByteOnly) {
  // Bytes 4029 to 4031 all receive the first byte, 1. Byte 4028 keeps 0xAA.
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(assignNetBlockMem(view, 4029, 3, bytes), 0);
  unsigned char out[4];
  ASSERT_EQ(readNetBlockMem(view, 4028, 4, out), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0xAA, 1, 1, 1}));
}

TEST_F(NetVarSegment, AllTypesSeeTheSameBytes) {
  // The int occupies the first four bytes of slot 0 in host order, and the other four bytes of
  // that slot keep 0xAA.
  ASSERT_EQ(assignNetIntMem(view, 0, 1, 0x11223344), 0);
  unsigned char bytes[8];
  ASSERT_EQ(readNetBlockMem(view, 0, 8, bytes), 0);
  int host = 0x11223344;
  EXPECT_EQ(std::memcmp(bytes, &host, 4), 0);
  EXPECT_EQ(std::vector<unsigned char>(bytes + 4, bytes + 8), std::vector<unsigned char>(4, 0xAA));
}

// --- Trace lines --------------------------------------------------------------

__attribute__((format(printf, 1, 2))) std::string fmt(const char* format, ...) {
  // Text longer than 199 characters is cut off, which is enough for a single trace line.
  char text[200];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

// Descriptor numbers are whatever the process has free.
std::string without_fds(const std::string& text) {
  // Descriptor numbers vary from run to run, so each "(file n)" is replaced before the comparison.
  return std::regex_replace(text, std::regex(R"(\(file \d+\))"), "(file N)");
}

TEST_F(NetVarSegment, NothingIsTracedWhenTheSwitchIsOff) {
  int value = 0;
  testing::internal::CaptureStdout();
  // These calls would all print trace lines with the switch on: the unknown-type fill, the by-name
  // read and the free.
  assignNetVarMem(view, 0, 1, &value, 13);
  readNetInt("Quiet", 0, 1, &value);
  freeNetVar("Quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(NetVarSegment, FillTracesItsAccessRangeFailuresAndUnknownTypes) {
  TraceNetVar = 1;
  int seven = 7;
  testing::internal::CaptureStdout();
  assignNetVarMem(view, 2, 1, &seven, NETVAR_INT);
  assignNetVarMem(view, 504, 1, &seven, NETVAR_INT);
  assignNetVarMem(view, 503, 2, &seven, NETVAR_INT);
  assignNetVarMem(view, 0, 1, &seven, 13);
  assignNetVarMem(view, 1, 1, "s", NETVAR_STRING);
  assignNetVarMem(view, 3, 1, &seven, NETVAR_BLOCK);
  // Int slot 2 lies at data + 16, string slot 1 at data + 64, and block byte 3 at data + 3. The
  // range failures print no "returning" line, but the unknown type does, with its code in hex. The
  // format writes "0x" before %p, and glibc's %p adds its own "0x".
  std::string expected = fmt("assignNetVarMem (int): accessing 0x%p.\n", data_of(view) + 16) +
                         "assignNetVarMem: returning 0.\n"
                         "assignNetVarMem: index (504) out of range.\n"
                         "assignNetVarMem: length (2) out of range.\n"
                         "assignNetVarMem: Unknown type 0xd.\n"
                         "assignNetVarMem: returning -1.\n" +
                         fmt("assignNetVarMem (string): accessing 0x%p.\n", data_of(view) + 64) +
                         "assignNetVarMem: returning 0.\n" +
                         fmt("assignNetVarMem (block): accessing 0x%p.\n", data_of(view) + 3) +
                         "assignNetVarMem: returning 0.\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(NetVarSegment, ByNameReadTracesEveryStep) {
  TraceNetVar = 1;
  int value = 0;
  testing::internal::CaptureStdout();
  // The by-name read maps its own view, whose address can only be learned from the trace.
  ASSERT_EQ(readNetInt("Segment", 1, 1, &value), 0);
  std::string out = without_fds(testing::internal::GetCapturedStdout());
  // The by-name call maps its own view; find it in the first line that shows it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(returns (0x0x[0-9a-f]+) )"))) << out;
  void* mapped = nullptr;
  // The first "0x" is skipped so that sscanf reads the address that %p printed.
  std::sscanf(m[1].str().c_str() + 2, "%p", &mapped);
  char* base = static_cast<char*>(mapped);
  // The expected trace follows the by-name path: map, then read int element 1 at offset + 8, then
  // free the view through unmapNetVar. Each line reports how the step before it returned.
  std::string expected = std::string("getNetVar: calling shm_open NetVar_Segment.\n") +
                         "getNetVar: (file N) returns 0x" + fmt("%p", base) + " (->0x" +
                         fmt("%p", base + NETVAR_SEGMENT_SIZE - 1) + ").\n" +
                         fmt("readNetVarMem: ptr is 0x%p.\n", base) +
                         fmt("readNetVarMem (int): accessing 0x%p.\n", base + NETVAR_DATA_OFFSET + 8) +
                         "readNetVarMem: returning 0.\n"
                         "readNetVar: readNetVarMem returned 0.\n" +
                         fmt("freeNetVarMem: calling unmapNetVar 0x%p.\n", base) +
                         fmt("unmapNetVar: 0x%p\n", base) +
                         "readNetVar: freeNetVarMem returned 0.\n"
                         "readNetVar: returning 0.\n";
  EXPECT_EQ(out, expected);
}

TEST_F(NetVarSegment, CreationAndFreeAreTraced) {
  TraceNetVar = 1;
  testing::internal::CaptureStdout();
  // The name is new, so getNetVar's open fails without a report and initNetVar creates the object.
  // initNetVar then prints the mapping line instead of getNetVar.
  void* fresh = getNetVar("Traced");
  std::string created = without_fds(testing::internal::GetCapturedStdout());
  ASSERT_NE(fresh, nullptr);
  char* base = static_cast<char*>(fresh);
  EXPECT_EQ(created, "getNetVar: calling shm_open NetVar_Traced.\n"
                     "initNetVar: calling shm_open NetVar_Traced.\n"
                     "initNetVar: (file N) returns 0x" +
                         fmt("%p", base) + " (->0x" + fmt("%p", base + NETVAR_SEGMENT_SIZE - 1) + ").\n");
  unmapNetVar(fresh);

  testing::internal::CaptureStdout();
  // freeNetVar maps the object through getNetVar, reports the lock count as 1, and then unlinks
  // it. No unmap line follows.
  ASSERT_EQ(freeNetVar("Traced"), 0);
  std::string freed = without_fds(testing::internal::GetCapturedStdout());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(freed, m, std::regex(R"(returns (0x0x[0-9a-f]+) )"))) << freed;
  std::sscanf(m[1].str().c_str() + 2, "%p", reinterpret_cast<void**>(&base));
  EXPECT_EQ(freed, "getNetVar: calling shm_open NetVar_Traced.\n"
                   "getNetVar: (file N) returns 0x" +
                       fmt("%p", base) + " (->0x" + fmt("%p", base + NETVAR_SEGMENT_SIZE - 1) + ").\n" +
                       fmt("freeNetVar: Traced => 0x%p.\n", base) +
                       "freeNetVar: sem value now = 1.\n"
                       "freeNetVar: calling shm_unlink NetVar_Traced.\n");
}

TEST_F(NetVarSegment, CopyTracesRangeFailuresButNotUnknownTypes) {
  TraceNetVar = 1;
  int values[2] = {0, 0};
  testing::internal::CaptureStdout();
  // Each copy prints its "ptr is" line first. A range failure prints a reason and no "returning"
  // line. The unknown type 0 prints only "returning -1", with no line naming the type.
  EXPECT_EQ(readNetVarMem(view, -1, 1, values, NETVAR_INT), -1);
  EXPECT_EQ(readNetVarMem(view, 62, 2, values, NETVAR_STRING), -1);
  EXPECT_EQ(readNetVarMem(view, 0, 1, values, 0), -1);
  std::string ptr = fmt("readNetVarMem: ptr is 0x%p.\n", view);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), ptr + "readNetVarMem: index (-1) out of range.\n" + ptr +
                                                        "readNetVarMem: length (2) out of range.\n" + ptr +
                                                        "readNetVarMem: returning -1.\n");
}

}  // namespace
