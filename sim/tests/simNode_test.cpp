// The emulator API of the simulated node: spaces, word access, sparse A32,
// interrupts without listeners, bus look-ups.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/simNode.h"
#include "core/byteorder.h"
#include "core/shmobj.h"
#include "testkit/testkit.h"

namespace {

// One sim_vme_map call and its outcome: error 0 expects a non-null pointer, any other value
// expects null with that errno.
struct RangeCase {
  const char* name;
  int space;
  std::uint32_t address;
  std::uint32_t length;
  int error;  // 0: served
};
// Each space is probed from both sides of its end. A16 holds 0x10000 bytes, so 0xFFFC + 4 ends
// exactly at its end and is served, while 0xFFFE + 4 = 0x10002 overruns it. The A32 case runs past
// 4 GiB. 0x3D is none of the three space codes.
constexpr RangeCase range_cases[] = {
    {"last word of A16", SIM_A16, 0xFFFC, 4, 0},
    {"across the end of A16", SIM_A16, 0xFFFE, 4, ERANGE},
    {"last word of A24", SIM_A24, 0xFFFFFC, 4, 0},
    {"across the end of A24", SIM_A24, 0xFFFFFF, 2, ERANGE},
    {"last word of A32", SIM_A32, 0xFFFFFFFC, 4, 0},
    {"across the end of A32", SIM_A32, 0xFFFFFFFC, 8, ERANGE},
    {"unknown space", 0x3D, 0, 4, EINVAL},
};

TEST(SimSpaces, RangesAreCheckedAgainstTheSpace) {
  for (const RangeCase& c : range_cases) {
    // Cleared so that an errno left by an earlier case cannot make a failing case pass.
    errno = 0;
    void* p = sim_vme_map(c.space, c.address, c.length);
    if (c.error == 0) {
      EXPECT_NE(p, nullptr) << c.name;
    } else {
      EXPECT_EQ(p, nullptr) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
}

// 0x01020304 at 0xE00000 and 0x0506 at 0xE00004 must lie as bytes 1 to 6 in address order. Reads
// at 0xE00002 then straddle both writes: 0x0304 for the half word and 0x03040506 for the word.
TEST(SimSpaces, WordsAreBigEndianOnTheBus) {
  ASSERT_EQ(sim_vme_write32(SIM_A24, 0xE00000, 0x01020304), 0);
  ASSERT_EQ(sim_vme_write16(SIM_A24, 0xE00004, 0x0506), 0);
  auto* bytes = static_cast<unsigned char*>(sim_vme_map(SIM_A24, 0xE00000, 6));
  ASSERT_NE(bytes, nullptr);
  const unsigned char expected[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(bytes, expected, 6), 0);
  std::uint16_t half = 0;
  std::uint32_t word = 0;
  ASSERT_EQ(sim_vme_read16(SIM_A24, 0xE00002, &half), 0);
  ASSERT_EQ(sim_vme_read32(SIM_A24, 0xE00002, &word), 0);
  EXPECT_EQ(half, 0x0304);
  EXPECT_EQ(word, 0x03040506u);
  // A word at 0xFFFE crosses the end of A16, so the checked accessor fails as sim_vme_map does.
  EXPECT_EQ(sim_vme_write32(SIM_A16, 0xFFFE, 1), -1);
}

// Touching the last word of A32 and one word at 64 MiB gives the object its full 4 GiB length.
// st_blocks, in 512-byte units, must still total under 1 MiB.
TEST(SimSpaces, A32IsSparse) {
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0xFFFFFFFC, 0xFEEDFACE), 0);
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0x4000000, 1), 0);
  int fd = shmobj_open("SimVME_A32", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_size, 0x100000000);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "only touched pages occupy storage";
}

TEST(SimSpaces, AnotherProcessSeesTheSameBytes) {
  // The child writes through its own mapping. The parent reads the word after the child has
  // exited, so it can only come from the shared object.
  pid_t writer = testkit_fork([] { return sim_vme_write32(SIM_A32, 0x4001000, 0xABCD1234) == 0 ? 0 : 1; });
  ASSERT_EQ(testkit_wait_child(writer), 0);
  std::uint32_t word = 0;
  ASSERT_EQ(sim_vme_read32(SIM_A32, 0x4001000, &word), 0);
  EXPECT_EQ(word, 0xABCD1234u);
}

// No process has enabled 0xF0, so the raise signals 0 of them. -1 lies outside 0-255.
TEST(SimInterrupt, NobodyListening) {
  EXPECT_EQ(sim_raise_interrupt(0xF0), 0);
  EXPECT_EQ(sim_raise_interrupt(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SimInterrupt, ADeadRegistrantIsNotSignalledAndItsSlotIsReused) {
  // The child is reaped before its pid is registered, so the slot belongs to a dead process. A
  // raise on its enabled vector must therefore signal nobody.
  pid_t gone = testkit_fork([] { return 0; });
  ASSERT_EQ(testkit_wait_child(gone), 0);
  int slot = sim_int_register(gone);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(sim_int_set_signal(slot, gone, SIGUSR1), 0);
  ASSERT_EQ(sim_int_enable_vector(slot, gone, 0xF0), 0);
  EXPECT_EQ(sim_raise_interrupt(0xF0), 0);
  // Every slot can be taken over from dead processes.
  for (int i = 0; i < 16; i++) EXPECT_GE(sim_int_register(gone + 1000000 + i), 0);
  // The loop has claimed the slot again for another pid, so acting on it as the old pid fails with
  // ESRCH.
  EXPECT_EQ(sim_int_set_signal(slot, gone, SIGUSR1), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A RAM buffer's bus and physical addresses are equal. A byte written through one mapping shows
// through a second mapping of its last byte. A 2-byte range from that byte must be refused.
TEST(SimBus, RamBuffersAndLookups) {
  std::uint32_t bus = 0, physical = 0;
  ASSERT_EQ(sim_bus_alloc_ram(0x3000, &bus, &physical), 0);
  EXPECT_EQ(bus, physical);
  auto* p = static_cast<unsigned char*>(sim_bus_map(bus, 0x3000));
  ASSERT_NE(p, nullptr);
  p[0x2FFF] = 7;
  EXPECT_EQ(static_cast<unsigned char*>(sim_bus_map(bus + 0x2FFF, 1))[0], 7);
  EXPECT_EQ(sim_bus_map(bus + 0x2FFF, 2), nullptr) << "past the end of the buffer";
  // SIM_RAM_SIZE as an address is the first byte past RAM, so nothing lies there.
  EXPECT_EQ(sim_bus_map(static_cast<std::uint32_t>(SIM_RAM_SIZE), 4), nullptr);
  EXPECT_EQ(errno, ENXIO);
  // 4 GiB less one byte cannot fit in the 1 GiB of RAM.
  EXPECT_EQ(sim_bus_alloc_ram(0xFFFFFFFF, &bus, &physical), -1);
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
