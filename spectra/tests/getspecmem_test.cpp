// Spectrum registry: search order, slot rules, mapping and release, traces,
// and the guards against unmapping or reading more than was mapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "core/shmobj.h"
#include "testkit/testkit.h"

namespace {

// Writes one registry slot: the name goes into MemSASNames<block> and the length into
// MemSASBases<block>, both at index slot. A failed ASSERT here ends only this helper, and the
// calling test goes on.
void register_slot(int block, int slot, const char* name, int length) {
  std::string names = "MemSASNames" + std::to_string(block);
  std::string lengths = "MemSASBases" + std::to_string(block);
  ASSERT_EQ(assignNetString(names.c_str(), slot, 1, name), 0);
  ASSERT_EQ(assignNetInt(lengths.c_str(), slot, 1, length), 0);
}

// Creates the shared object, or opens it if it exists, and sets its size to size bytes. The size
// may differ from the length in the registry; ObjectShorterThanTheRegisteredLengthIsRefused
// depends on that.
void make_object(const char* name, off_t size) {
  int fd = shmobj_open(name, O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Address ranges of this process's mappings of the object name.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> mappings_of(const std::string& name) {
  // Only lines whose path ends in "/" + name count, so a mapping of "XOther" is not taken for
  // "Other". There is one pair for each matching line of /proc/self/maps.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::string suffix = "/" + name;
  while (std::getline(maps, line)) {
    if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) found.emplace_back(start, end);
  }
  return found;
}

// Identity of the mapping that holds address (permissions, inode and path
// from /proc/self/maps), or "" when nothing is mapped there.
std::string mapping_at(const void* address) {
  // The format reads start, end, permissions, inode and path, and skips offset and device. A
  // result of 4 is accepted because anonymous mappings have no path. Including the inode and path
  // means that a different mapping at the same address compares unequal.
  auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[8] = {};
    char path[512] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %lu %511[^\n]", &start, &end, perms, &inode, path) < 4)
      continue;
    if (at >= start && at < end) return std::string(perms) + " " + std::to_string(inode) + " " + path;
  }
  return "";
}

// The trace prints one dot for each slot it checks. A block searched without a match gives 63
// dots; a match at slot 7 gives 8 (slots 0 to 7).
std::string dots(int n) { return std::string(static_cast<std::size_t>(n), '.'); }

// Uses the same %p conversion as the trace, so expected and printed addresses match however the C
// library writes pointers.
std::string pointer_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// trace_on sets specMemDebug[0] to 1, which turns on the search and mapping trace that the tests
// capture from stdout. registered puts name into block 0, slot 0 and creates an object of exactly
// the registered length.
class SpecMem : public testing::Test {
 protected:
  void trace_on() { ASSERT_EQ(assignNetInt("specMemDebug", 0, 1, 1), 0); }
  void registered(const char* name, int length) {
    register_slot(0, 0, name, length);
    make_object(name, length);
  }
};

TEST_F(SpecMem, FirstMatchInBlockThenSlotOrderWins) {
  // MemSASBlock is the highest block searched: 2 means blocks 0, 1 and 2. "Spec" sits in block 0,
  // slot 5 and in block 1, slot 0; the block-0 entry is found first, so it wins with 4096.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 2), 0);
  register_slot(0, 5, "Spec", 4096);
  register_slot(1, 0, "Spec", 8192);
  register_slot(2, 7, "Other", 256);
  int block = 0, slot = 0;
  EXPECT_EQ(readFullSlot("Spec", &block, &slot), 4096);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(readFullSlot("Other", &block, &slot), 256);
  EXPECT_EQ(block, 2);
  EXPECT_EQ(slot, 7);

  // After a miss, block and slot are both set to -1. The length call then gives -1 and the mapping
  // call gives null.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 1), 0);  // block 2 no longer searched
  EXPECT_EQ(readFullSlot("Other", &block, &slot), -1);
  EXPECT_EQ(block, -1);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(sasGetSpecLen("Other"), -1);
  EXPECT_EQ(sasGetSpecMem("Other"), nullptr);
}

TEST_F(SpecMem, SearchTraceNamesEveryBlockAndSlot) {
  trace_on();
  // With MemSASBlock 2 the trace says "Checking 3 blocks". Blocks 0 and 1 are scanned in full
  // before the match at slot 7 of block 2.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 2), 0);
  register_slot(2, 7, "Other", 256);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sasGetSpecLen("Other"), 256);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sasGetSpecLen: Other\nSearching for Other\nChecking 3 blocks of names\n"
            "block 0" + dots(63) + "\nNo matching spectrum\n"
            "block 1" + dots(63) + "\nNo matching spectrum\n"
            "block 2" + dots(8) + "\nFound a match at 7, len = 256 (0x100) bytes\n"
            "sasGetSpecLen: length = 256 (0x100) bytes\n");

  // MemSASBlock 0 still searches block 0, and the trace then uses the singular "block". The failed
  // length -1 is printed in hex as 0xffffffff.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 0), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(sasGetSpecLen("Other"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sasGetSpecLen: Other\nSearching for Other\nChecking 1 block of names\n"
            "block 0" + dots(63) + "\nNo matching spectrum\n"
            "sasGetSpecLen: length = -1 (0xffffffff) bytes\n");
}

TEST_F(SpecMem, EmptySlotsAreSkippedEvenForAnEmptyName) {
  // A slot with an empty name counts as free. A search for "" therefore matches nothing, even
  // though slot 0 holds a length.
  register_slot(0, 0, "", 100);
  register_slot(0, 2, "A", 64);
  int block = 0, slot = 0;
  EXPECT_EQ(readFullSlot("", &block, &slot), -1);
  EXPECT_EQ(readFullSlot("A", &block, &slot), 64);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(sasGetSpecLen("a"), -1);  // names are case-sensitive
}

TEST_F(SpecMem, LengthZeroGivesNoMapping) {
  // A registered length of 0 is reported as the length, but no mapping is made for it.
  registered("Empty", 0);
  EXPECT_EQ(sasGetSpecLen("Empty"), 0);
  EXPECT_EQ(sasGetSpecMem("Empty"), nullptr);
  EXPECT_TRUE(mappings_of("Empty").empty());
}

TEST_F(SpecMem, MapsTheRegisteredLengthWithHostOrderChannels) {
  // The mapping is exactly the registered 4096 bytes. Channel 1023 starts at byte 4092, and pread
  // from the object finds the value that was written through the mapping, unchanged in host order.
  registered("Ge1.FT", 4096);
  EXPECT_EQ(sasGetSpecLen("Ge1.FT"), 4096);
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem("Ge1.FT"));
  ASSERT_NE(channels, nullptr);
  auto maps = mappings_of("Ge1.FT");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].second - maps[0].first, 4096u);
  channels[1023] = 0x01020304;

  int fd = shmobj_open("Ge1.FT", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  std::uint32_t stored = 0;
  ASSERT_EQ(pread(fd, &stored, sizeof stored, 1023 * 4), 4);
  close(fd);
  EXPECT_EQ(stored, 0x01020304u);
}

TEST_F(SpecMem, MappingAgainUnmapsThePreviousMapping) {
  trace_on();
  registered("Twice", 4096);
  // The first mapping is still saved when the second call comes. The trace shows that it is
  // unmapped before the new one is made, and only one mapping remains, so first must not be used
  // again.
  auto* first = static_cast<std::uint32_t*>(sasGetSpecMem("Twice"));
  ASSERT_NE(first, nullptr);
  testing::internal::CaptureStdout();
  auto* second = static_cast<std::uint32_t*>(sasGetSpecMem("Twice"));
  std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(trace.find("Deleting previous mapping\nCreating new mapping\n\t => 0x" + pointer_text(second)),
            std::string::npos)
      << trace;
  EXPECT_EQ(mappings_of("Twice").size(), 1u);
  second[0] = 7;
  EXPECT_EQ(second[0], 7u);
}

// The readout's statistics thread keeps reading "Stat" while its control
// loop gets and releases it: a private mapping survives both (a shared one
// was unmapped under the reader, which then faulted).
TEST_F(SpecMem, PrivateMappingOutlivesGetAndReleaseOfTheSameSpectrum) {
  registered("Stat", 4096);
  int bytes = 0;
  // sasMapPrivate stores the registered length through bytes. Its mapping is not the saved one, so
  // getting and releasing "Stat" below leaves it in place.
  auto* mine = static_cast<std::uint32_t*>(sasMapPrivate("Stat", &bytes));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(bytes, 4096);
  void* shared = sasGetSpecMem("Stat");
  ASSERT_NE(shared, nullptr);
  // Each call remaps and replaces the saved mapping. The release therefore removes the only shared
  // mapping, and the private one is the one left.
  sasGetSpecMem("Stat");
  sasReleaseSpecMem("Stat", sasGetSpecMem("Stat"));
  EXPECT_EQ(mappings_of("Stat").size(), 1u) << "only the private mapping is left";
  mine[1023] = 5;  // still mapped
  EXPECT_EQ(mine[1023], 5u);
  sasUnmapPrivate("Stat", mine, bytes);
  EXPECT_EQ(mappings_of("Stat").size(), 0u);
  // For an unknown name the result is null and bytes is set to 0.
  EXPECT_EQ(sasMapPrivate("Nowhere", &bytes), nullptr);
  EXPECT_EQ(bytes, 0);
}

TEST_F(SpecMem, ReleaseUnmapsAndReportsUnknownNames) {
  trace_on();
  registered("Rel", 8192);
  void* address = sasGetSpecMem("Rel");
  ASSERT_NE(address, nullptr);
  testing::internal::CaptureStdout();
  // When the saved address is given, the release unmaps it and prints no warning. For an unknown
  // name, even with a null address, it only prints "No memory found".
  sasReleaseSpecMem("Rel", address);
  sasReleaseSpecMem("Nope", nullptr);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(mappings_of("Rel").empty());
  EXPECT_NE(trace.find("sasReleaseSpecMem: Rel, address: 0x" + pointer_text(address)), std::string::npos);
  EXPECT_NE(trace.find("sasReleaseSpecMem: memory now released\n"), std::string::npos);
  EXPECT_NE(trace.find("No memory found for Nope\n"), std::string::npos);
  EXPECT_EQ(trace.find("Warning"), std::string::npos);
}

TEST_F(SpecMem, ReleaseWithAnotherAddressWarnsAndForgetsTheSavedOne) {
  trace_on();
  registered("Other", 4096);
  void* saved = sasGetSpecMem("Other");
  ASSERT_NE(saved, nullptr);
  int fd = shmobj_open("Other", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // A second mapping made straight with mmap, which the spectrum code does not know about, so that
  // a release can be handed an address other than the saved one.
  void* mine = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mine, MAP_FAILED);
  ASSERT_EQ(mappings_of("Other").size(), 2u);

  testing::internal::CaptureStdout();
  // The warning names both addresses. The given mapping is unmapped and the saved one stays mapped
  // but is forgotten: the next get finds no previous mapping to delete.
  sasReleaseSpecMem("Other", mine);
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("Warning: address 0x" + pointer_text(mine) + " != saved address 0x" + pointer_text(saved)),
            std::string::npos)
      << trace;
  auto maps = mappings_of("Other");
  ASSERT_EQ(maps.size(), 1u);  // the given address went, the saved one stays
  EXPECT_EQ(maps[0].first, reinterpret_cast<std::uintptr_t>(saved));

  testing::internal::CaptureStdout();
  void* again = sasGetSpecMem("Other");
  trace = testing::internal::GetCapturedStdout();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(trace.find("Deleting previous mapping"), std::string::npos);
}

TEST_F(SpecMem, MissingObjectIsReportedWithTheSystemError) {
  // The slot is registered but there is no object. The message on stderr begins with this prefix
  // and goes on with the system error text.
  register_slot(0, 3, "Ghost", 4096);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sasGetSpecMem("Ghost"), nullptr);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.rfind("Couldn't find shared memory for Ghost: ", 0), 0u) << errors;
}

TEST_F(SpecMem, MemSASBlockAbove99IsRefusedAndTheSearchStopsAtBlock99) {
  // Block 99 is searched and block 100 is not. The refusal is printed once, though two searches
  // run.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 100), 0);
  register_slot(99, 0, "Far", 64);
  register_slot(100, 0, "Beyond", 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sasGetSpecLen("Far"), 64);
  EXPECT_EQ(sasGetSpecLen("Beyond"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "readFullSlot: MemSASBlock 100 refused (at most 99); searching blocks 0 to 99\n");
}

// The owner may register a spectrum again with another length while a
// program still holds the old mapping: the old mapping must be unmapped over
// its own length, not the new one, or the pages behind it go too.
TEST_F(SpecMem, RemapAfterTheLengthGrewLeavesNeighbouringPagesAlone) {
  // The object is re-registered at 8192 bytes while the 4096-byte mapping is still saved.
  // Unmapping the old mapping over 8192 bytes would also take the page at first + 4096.
  registered("Grow", 4096);
  auto* first = static_cast<char*>(sasGetSpecMem("Grow"));
  ASSERT_NE(first, nullptr);
  // Whatever lies in the page after the spectrum (often another mapping of
  // this process) must survive; when nothing does, put a page there.
  char* next = first + 4096;
  void* guard = nullptr;
  if (mapping_at(next).empty()) {
    // MAP_FIXED_NOREPLACE fails rather than replacing something that is already mapped at next, so
    // the guard page never clobbers another mapping.
    guard = mmap(next, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(guard, next);
  }
  // The neighbour's identity is recorded before the remap and compared after it.
  std::string neighbour = mapping_at(next);

  register_slot(0, 0, "Grow", 8192);
  make_object("Grow", 8192);
  ASSERT_NE(sasGetSpecMem("Grow"), nullptr);
  EXPECT_EQ(mapping_at(next), neighbour) << "the page after the old mapping was unmapped";
  if (guard) munmap(guard, 4096);
}

// A registry that promises more bytes than the object holds must not give
// out a mapping whose tail faults on first use.
TEST_F(SpecMem, ObjectShorterThanTheRegisteredLengthIsRefused) {
  // The registry promises 8192 bytes and the object holds 4096. The mapping is refused with the
  // same message as a missing object, and nothing stays mapped.
  register_slot(0, 0, "Short", 8192);
  make_object("Short", 4096);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sasGetSpecMem("Short"), nullptr);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Couldn't find shared memory for Short: "), std::string::npos) << errors;
  EXPECT_TRUE(mappings_of("Short").empty());
}

}  // namespace
