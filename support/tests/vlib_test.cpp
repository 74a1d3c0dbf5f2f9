// vlib: VME windows on the simulated node, test spaces, the A32/A32S choice,
// the sliding window, and both builds' window tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netvar/netVar.h"
#include "sim/simDevice.h"
#include "sim/simNode.h"
#include "core/byteorder.h"
#include "core/shmobj.h"
#include "support/vlib.h"
#include "testkit/testkit.h"

namespace {

// Writes a distinct word through p and checks that it lands at VME address
// vme of space, which is what "p points at vme" means.
void expect_points_at(void* p, int space, std::uint32_t vme, const char* label) {
  // Writing through p and reading back over the simulated bus proves the mapping; XOR with vme
  // gives each address its own word, so a stale word left at a neighbouring address cannot pass.
  ASSERT_NE(p, nullptr) << label;
  std::uint32_t word = 0x5A000000u ^ vme;
  be::store32(p, word);
  std::uint32_t seen = 0;
  ASSERT_EQ(sim_vme_read32(space, vme, &seen), 0) << label;
  EXPECT_EQ(seen, word) << label << ": VME 0x" << std::hex << vme;
}

// One vme_map request and its expected outcome: when served is false only a null return is
// checked, and start is compared only by the readout test and only when slid is set.
struct MapCase {
  const char* name;
  int space;             // as asked
  std::uint32_t address;
  std::uint32_t size;
  bool served;
  bool slid;             // served by the sliding window
  std::uint32_t start;   // expected VME start of the sliding window
};

// Readout build: A32 keeps regions ending at or below 0x6000000.
constexpr MapCase readout_cases[] = {
    {"A32 region inside the window", VME_A32, 0, 0x5800000, true, false, 0},
    {"A32 region ending exactly at the limit", VME_A32, 0x5FFFF00, 0x100, true, false, 0},
    {"A32 region past the limit slides", VME_A32, 0x5000000, 0x2000000, true, true, 0x5000000},
    {"A32 region larger than a window", VME_A32, 0, 0x6000001, false, false, 0},
    {"A32S region below the limit uses A32", VME_A32S, 0x1000, 0x100, true, false, 0},
    {"A32S without a size slides to its page", VME_A32S, 0x04561234, 0, true, true, 0x04560000},
    {"A32S region larger than a window", VME_A32S, 0, 0x6000001, false, false, 0},
    {"A32 region whose end wraps 32 bits slides", VME_A32, 0xFFFFFFF0, 0x20, true, true, 0xFFFF0000},
};

// Served cases are checked in SIM_A32 even when they end up in A32S, because vlib_install_windows
// declares the sliding window on the A32 space. Example: A32 at 0x5000000 with size 0x2000000 ends
// at 0x7000000, past the limit, so it moves to A32S and the window slides to 0x5000000.
TEST(VlibReadout, A32AndA32SChoiceAndSlide) {
  for (const MapCase& c : readout_cases) {
    void* p = vme_map(c.address, c.size, c.space);
    if (!c.served) {
      EXPECT_EQ(p, nullptr) << c.name;
      continue;
    }
    expect_points_at(p, SIM_A32, c.address, c.name);
    if (c.slid) {
      EXPECT_EQ(sim_sliding_start(), c.start) << c.name;
    }
  }
}

// Merger build: the exclusive limit, and A32S does not slide.
constexpr MapCase merger_cases[] = {
    {"A32 region inside the window", VME_A32, 0, 0x5800000, true, false, 0},
    {"A32 region ending exactly at the limit goes to A32S", VME_A32, 0x5FFFF00, 0x100, true, true, 0},
    {"A32S region below the limit uses A32", VME_A32S, 0x1000, 0x100, true, false, 0},
    {"A32 region larger than a window", VME_A32, 0, 0x6000001, false, false, 0},
};

TEST(VlibMerger, A32ChoiceWithTheExclusiveLimitAndNoSlide) {
  // Set before the first vme_map, because each space's first mapping is cached with the base of
  // the profile current at that moment.
  vlib_profile = VlibProfile::merger;
  for (const MapCase& c : merger_cases) {
    void* p = vme_map(c.address, c.size, c.space);
    if (!c.served) {
      EXPECT_EQ(p, nullptr) << c.name;
      continue;
    }
    expect_points_at(p, SIM_A32, c.address, c.name);
  }
  // The merger build never slides: the Universe driver is not opened and modify_vme_start refuses
  // with ENOTSUP.
  EXPECT_EQ(sim_sliding_start(), 0u);
  EXPECT_EQ(sim_device_opens("/dev/uvme0"), 0);
  EXPECT_EQ(modify_vme_start(0x10000), -1);
}

TEST(VlibMerger, A16AndA24ThroughTheMergerBoardsWindows) {
  vlib_profile = VlibProfile::merger;
  // Under the merger profile A24 lies at physical 0xE0000000 instead of 0xE1000000; the VME
  // address reached is the same.
  expect_points_at(vmeMapA24(0xE00000), SIM_A24, 0xE00000, "A24 0xE00000");
  expect_points_at(vmeMapA16(0xFC00, 2), SIM_A16, 0xFC00, "A16 0xFC00");
}

TEST(VlibReadout, DefaultX2vbAddressesAreReachable) {
  char* a24 = static_cast<char*>(vmeMapA24(0));
  // The offsets below are added to the returned bases by hand, without another range check;
  // 0x41FFFFC stays inside the A32 length of 0x6000000.
  char* a32 = static_cast<char*>(vmeMapA32(0, 0x5800000));
  expect_points_at(a24 + 0xE00000, SIM_A24, 0xE00000, "X2VB registers");
  expect_points_at(a32 + 0x4000000, SIM_A32, 0x4000000, "X2VB buffer RAM");
  expect_points_at(a32 + 0x41FFFFC, SIM_A32, 0x41FFFFC, "end of the X2VB buffer RAM");
  expect_points_at(vmeMapA16(0), SIM_A16, 0, "A16 0");
}

TEST(VlibReadout, SlidingMovesAnExistingMappingToTheNewPage) {
  // Size 0 keeps the request in A32S, so the window slides to page 0x04560000 and p is the base
  // plus offset 0x1234.
  auto* p = static_cast<unsigned char*>(vmeMapA32S(0x04561234, 0));
  expect_points_at(p, SIM_A32, 0x04561234, "before the slide");
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0x04571234, 0x11223344), 0);
  // After the slide to 0x04570000, the same offset 0x1234 reads VME 0x04571234, the word written
  // just above.
  ASSERT_EQ(modify_vme_start(0x04570000), 0);
  EXPECT_EQ(be::load32(p), 0x11223344u);
  // Only the first call opens the Universe driver; the descriptor is kept.
  EXPECT_EQ(sim_device_opens("/dev/uvme0"), 1);
}

TEST(VlibReadout, RefusedSlideIsReportedAndMapsNothing) {
  testing::internal::CaptureStderr();
  // The low 16 bits are not zero, so the slide is refused. The perror text ends in a newline
  // before perror's own ": " and message. rfind at position 0 checks that the output starts with
  // it.
  EXPECT_EQ(modify_vme_start(0x04561234), -1);  // not on a 64 KB boundary
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Couldn't do PCI_SLAVE_VME_START ioctl\n: Invalid argument", 0), 0u) << err;
}

TEST(VlibReadout, UnopenableUniverseDriverIsRetriedNextTime) {
  std::string dir = testkit_dir();
  // With VXDAQ_SHM_DIR naming a directory that does not exist, opening the simulated /dev/uvme0
  // fails. Both messages are expected, because the ioctl message is printed whenever the result
  // stays -1.
  setenv("VXDAQ_SHM_DIR", (dir + "/missing").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(modify_vme_start(0x10000), -1);
  std::string err = testing::internal::GetCapturedStderr();
  setenv("VXDAQ_SHM_DIR", dir.c_str(), 1);
  EXPECT_NE(err.find("Couldn't open uvme device\n: "), std::string::npos) << err;
  EXPECT_NE(err.find("Couldn't do PCI_SLAVE_VME_START ioctl\n: "), std::string::npos) << err;
  // The failed open left the descriptor at -1, so with the directory restored this call opens the
  // driver again.
  EXPECT_EQ(modify_vme_start(0x10000), 0);
  EXPECT_EQ(sim_sliding_start(), 0x10000u);
}

TEST(VlibReadout, UnmappableWindowIsReportedAndNotCached) {
  std::string dir = testkit_dir();
  setenv("VXDAQ_SHM_DIR", (dir + "/missing").c_str(), 1);
  testing::internal::CaptureStderr();
  // The missing directory also makes the hardware A16 window fail, which prints the failure text
  // of the A16 row.
  EXPECT_EQ(vmeMapA16(0x10), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  setenv("VXDAQ_SHM_DIR", dir.c_str(), 1);
  EXPECT_NE(err.find("A16_MEM create failed: "), std::string::npos) << err;
  // The null base was not cached, so this second call maps the window anew.
  expect_points_at(vmeMapA16(0x10), SIM_A16, 0x10, "second try");
}

TEST(VlibReadout, FirstMappingIsCachedAndDecidesHardwareOrTestSpace) {
  // A missing TestVMEA24 reads as 0: the hardware window.
  char* first = static_cast<char*>(vmeMapA24(0x100));
  expect_points_at(first, SIM_A24, 0x100, "first");
  EXPECT_EQ(sim_device_opens("/dev/mem"), 1);
  // Turning the test NetVar on after the first mapping changes nothing. The cached hardware base
  // is reused, the second pointer is the first plus 0x100, and /dev/mem is not opened again.
  ASSERT_EQ(assignNetInt("TestVMEA24", 0, 1, 1), 0);
  char* second = static_cast<char*>(vmeMapA24(0x200));
  EXPECT_EQ(second, first + 0x100);
  EXPECT_EQ(sim_device_opens("/dev/mem"), 1);
}

TEST(VlibReadout, AddressOutsideAHardwareWindowIsRefused) {
  testing::internal::CaptureStderr();
  // 0x1000000 equals the A24 length and 0x6000000 the A32 length. With size 0 the A32 request
  // stays in A32, so both fail the range check, while 0xFFFFFF, the last A24 offset, is served.
  EXPECT_EQ(vme_map(0x1000000, 0, VME_A24), nullptr);
  EXPECT_EQ(vme_map(0x6000000, 0, VME_A32), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vme_map: address 0x1000000 lies outside the VLIB_A24_MEM window"), std::string::npos) << err;
  EXPECT_NE(vme_map(0xFFFFFF, 0, VME_A24), nullptr);
}

TEST(VlibTestSpace, SlidingTestSpaceCallsNoDriver) {
  // With TestVMEA32S on, no driver slide happens, but the address is still cut to its page offset,
  // so p lies 0x1234 into the test object. initVMETestSpace creates that object here and prints.
  ASSERT_EQ(assignNetInt("TestVMEA32S", 0, 1, 1), 0);
  testing::internal::CaptureStdout();
  auto* p = static_cast<char*>(vmeMapA32S(0x04561234, 0));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(out.find("initVMETestSpace: returning 0x"), std::string::npos) << out;
  char* base = static_cast<char*>(VMETestSpace(VME_A32S));
  ASSERT_NE(base, nullptr);
  be::store32(p, 0x0BADCAFE);
  EXPECT_EQ(be::load32(base + 0x1234), 0x0BADCAFEu);
  EXPECT_EQ(sim_device_opens("/dev/uvme0"), 0);
  EXPECT_EQ(sim_sliding_start(), 0u);
}

TEST(VlibTestSpace, A32AndA32SShareOneObject) {
  ASSERT_EQ(assignNetInt("TestVMEA32", 0, 1, 1), 0);
  ASSERT_EQ(assignNetInt("TestVMEA32S", 0, 1, 1), 0);
  auto* a32 = static_cast<char*>(vmeMapA32(0x100, 4));
  // 0x5FF0100 + 0x20000 ends at 0x6010100, past the limit, so this stays A32S and is cut to page
  // offset 0x100. That is the same byte of A32Space that the A32 mapping at 0x100 reaches.
  auto* a32s = static_cast<char*>(vmeMapA32S(0x5FF0100, 0x20000));
  ASSERT_NE(a32, nullptr);
  ASSERT_NE(a32s, nullptr);
  be::store32(a32, 0x600DF00D);
  EXPECT_EQ(be::load32(a32s), 0x600DF00Du);
  EXPECT_EQ(sim_device_opens("/dev/mem"), 0);
}

struct TestSpaceCase {
  int space;
  const char* object;
  std::uint32_t size;
};
// 0x77 matches no row and falls back to the A16 object.
constexpr TestSpaceCase test_space_cases[] = {
    {VME_A16, "A16Space", 0x10000},   {VME_A24, "A24Space", 0x200000},
    {VME_A32, "A32Space", 0x200000},  {VME_A32S, "A32Space", 0x200000},
    {0x77, "A16Space", 0x10000},  // any other code
};

TEST(VlibTestSpace, CreatedZeroedThenReopenedWithItsContents) {
  for (const TestSpaceCase& c : test_space_cases) {
    // Unlinking first sends the first VMETestSpace through the ENOENT path into initVMETestSpace,
    // which zeroes the object. The second call reopens the object and must see the 0x42.
    shmobj_unlink(c.object);  // A32 and A32S, A16 and other codes share objects
    testing::internal::CaptureStdout();
    auto* p = static_cast<unsigned char*>(VMETestSpace(c.space));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(p, nullptr) << c.object;
    EXPECT_EQ(p[c.size - 1], 0) << c.object;
    p[c.size - 1] = 0x42;
    testing::internal::CaptureStdout();
    auto* q = static_cast<unsigned char*>(VMETestSpace(c.space));
    out += testing::internal::GetCapturedStdout();
    ASSERT_NE(q, nullptr) << c.object;
    EXPECT_EQ(q[c.size - 1], 0x42) << c.object;
    char expected[128];
    std::snprintf(expected, sizeof expected, "VMETestSpace: returning 0x%p (->0x%p).\n", static_cast<void*>(q),
                  static_cast<void*>(q + c.size - 1));
    EXPECT_NE(out.find(expected), std::string::npos) << out;
  }
}

TEST(VlibTestSpace, InitRefusesAnExistingObject) {
  // The first call creates A24Space. The second fails on O_EXCL, and perror reports "File exists".
  ASSERT_NE(initVMETestSpace(VME_A24), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(initVMETestSpace(VME_A24), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("initVMETestSpace - Couldn't shm_open A24Space: File exists", 0), 0u) << err;
}

TEST(VlibReadout, ReleaseAndUnmap) {
  char* base = static_cast<char*>(vmeMapA32(0, 0x100));
  ASSERT_NE(base, nullptr);
  // vme_rel does nothing. vmeUnmapA32 forgets the cached base, so the next mapping opens /dev/mem
  // a second time.
  EXPECT_EQ(vme_rel(base, 0x100), 0);
  EXPECT_EQ(vmeUnmapA32(base), 0);
  expect_points_at(vmeMapA32(0x40, 4), SIM_A32, 0x40, "mapped again");
  EXPECT_EQ(sim_device_opens("/dev/mem"), 2);
}

// The bus: two processes, each through its own board's A24 window.
TEST(VlibBus, TwoProcessesSeeTheSameVmeAddress) {
  pid_t writer = testkit_fork([] {
    // The child maps A24 through the merger base 0xE0000000 and the parent through the readout
    // base 0xE1000000, so both reach VME 0xE00008. A null mapping exits with 1, which fails the
    // wait assertion.
    vlib_profile = VlibProfile::merger;  // the other board's window table
    auto* p = static_cast<unsigned char*>(vmeMapA24(0xE00008));
    if (!p) return 1;
    be::store16(p, 0x00F0);
    be::store32(p + 4, 0xDEADBEEF);
    return 0;
  });
  ASSERT_EQ(testkit_wait_child(writer), 0);
  auto* q = static_cast<unsigned char*>(vmeMapA24(0xE00008));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(be::load16(q), 0x00F0);
  EXPECT_EQ(be::load32(q + 4), 0xDEADBEEFu);
}

}  // namespace
