// smem: shared-memory objects by name and physical memory through the
// (simulated) "/dev/mem", in both builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "sim/simNode.h"
#include "core/byteorder.h"
#include "core/shmobj.h"
#include "support/smem.h"
#include "support/vlib.h"

namespace {

// Every smem_get call here asks for both read and write access.
constexpr unsigned RW = SMEM_READ | SMEM_WRITE;

// A new object comes back zero-filled. Attaching again gives a second mapping at a different
// address over the same memory, so the byte written through the first is seen through the second.
TEST(SmemGet, CreatesZeroFilledThenAttachesWithContents) {
  auto* first = static_cast<unsigned char*>(smem_get("spec_one", 4096, RW));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[4095], 0);
  first[10] = 0xA5;
  auto* again = static_cast<unsigned char*>(smem_get("spec_one", 4096, RW | SMEM_ATTACH));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, first);
  EXPECT_EQ(again[10], 0xA5);
}

// With SMEM_ATTACH a missing object is not created. The shmobj_open check confirms nothing was
// left behind.
TEST(SmemGet, AttachOnlyNeverCreates) {
  EXPECT_EQ(smem_get("spec_missing", 4096, RW | SMEM_ATTACH), nullptr);
  int fd = shmobj_open("spec_missing", O_RDWR, 0);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, ENOENT);
}

// A request larger than an existing object is refused with a message, and fstat shows the object
// still holds 4096 bytes. Attaching with a smaller size still succeeds.
TEST(SmemGet, ExistingObjectKeepsItsSizeAndALargerRequestIsRefused) {
  ASSERT_NE(smem_get("spec_small", 4096, RW), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(smem_get("spec_small", 8192, RW), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("smem_get: /spec_small holds 4096 bytes, fewer than the 8192 asked for"), std::string::npos)
      << err;
  struct stat st;
  int fd = shmobj_open("spec_small", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_NE(smem_get("spec_small", 1024, RW | SMEM_ATTACH), nullptr);
}

// A 255-character name fails with ENAMETOOLONG, and removing it fails too.
TEST(SmemGet, NameLongerThan254IsRefused) {
  std::string name(255, 'n');
  EXPECT_EQ(smem_get(name.c_str(), 4096, RW), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(smem_remove(name.c_str()), -1);
}

// The merger profile prints each step on stdout, and the test expects stderr to begin with the
// reopen failure.
TEST(SmemGet, MergerBuildPrintsItsProgress) {
  vlib_profile = VlibProfile::merger;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_NE(smem_get("asp_test", 4096, RW), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "opening /asp_test\ncreating /asp_test\n");
  EXPECT_EQ(err.rfind("shm_open (reopen) failed: ", 0), 0u) << err;
}

// Under the default profile, removing a missing object succeeds. Under the merger profile it gives
// -1 with ENOENT. A removed object can no longer be attached.
TEST(SmemRemove, MissingObjectIsSuccessOnlyInTheReadoutBuild) {
  EXPECT_EQ(smem_remove("never_made"), 0);
  ASSERT_NE(smem_get("made", 4096, RW), nullptr);
  EXPECT_EQ(smem_remove("made"), 0);
  EXPECT_EQ(smem_get("made", 4096, RW | SMEM_ATTACH), nullptr);
  vlib_profile = VlibProfile::merger;
  EXPECT_EQ(smem_remove("never_made"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The whole page holding 0xE1000010 is mapped, and the pointer returned keeps the 0x10 offset, so
// p is A24 address 0x10. Unmapping with SMEM_UNMAP returns null.
TEST(SmemCreate, ReadoutMapsWholePagesAndReturnsTheOffsetIntoTheFirst) {
  // 0xE1000010 is A24 address 0x10 through the readout board's A24 window.
  auto* p = static_cast<unsigned char*>(smem_create("label", reinterpret_cast<void*>(0xE1000010), 0x20, RW));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & 0xFFF, 0x10u);
  be::store32(p, 0xCAFEF00D);
  std::uint32_t seen = 0;
  ASSERT_EQ(sim_vme_read32(SIM_A24, 0x10, &seen), 0);
  EXPECT_EQ(seen, 0xCAFEF00Du);
  // The whole page is mapped: the bytes before the offset are A24 0..0xF.
  ASSERT_EQ(sim_vme_write32(SIM_A24, 0, 0x01020304), 0);
  // p - 0x10 is the start of the page, which is A24 address 0.
  EXPECT_EQ(be::load32(p - 0x10), 0x01020304u);
  EXPECT_EQ(smem_create("label", p, 0x20, SMEM_UNMAP), nullptr);
}

TEST(SmemCreate, MergerMapsExactlyAtThePageAlignedAddress) {
  vlib_profile = VlibProfile::merger;
  // The merger board's A24 window is at 0xE0000000.
  auto* p = static_cast<unsigned char*>(smem_create("label", reinterpret_cast<void*>(0xE0001000), 0x1000, RW));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & 0xFFF, 0u);
  ASSERT_EQ(sim_vme_write16(SIM_A24, 0x1002, 0xBEEF), 0);
  EXPECT_EQ(be::load16(p + 2), 0xBEEF);
  EXPECT_EQ(smem_create("label", p, 0x1000, SMEM_UNMAP), nullptr);
}

TEST(SmemCreate, FailuresReturnNull) {
  testing::internal::CaptureStderr();
  // Nothing lies at 0xF8000000: no window, no RAM.
  EXPECT_EQ(smem_create("label", reinterpret_cast<void*>(0xF8000000), 0x1000, RW), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("smem_create mmap error: ", 0), 0u) << err;
  // A null pointer unmaps nothing, in either build.
  EXPECT_EQ(smem_create("label", nullptr, 0x6000000, SMEM_UNMAP), nullptr);
  vlib_profile = VlibProfile::merger;
  EXPECT_EQ(smem_create("label", nullptr, 0x6000000, SMEM_UNMAP), nullptr);
  EXPECT_EQ(smem_create("label", reinterpret_cast<void*>(0xF8000000), 0x1000, RW), nullptr);
}

}  // namespace
