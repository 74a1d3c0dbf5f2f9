// The simulated board through the device layer, with the requests and
// records the acquisition programs issue: interrupts, DMA, bus addresses of
// shared buffers, the Universe requests and "/dev/mem".
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "sim/simNode.h"
#include "core/byteorder.h"
#include "support/smem.h"
#include "core/vmeDriver.h"
#include "support/vxdev.h"
#include "testkit/testkit.h"

namespace {

// Opens "/dev/vmeint" through the device layer before each test. TearDown closes it only if fd_ is
// still open; a test that closes it itself sets fd_ to -1.
class VmeintFixture : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = vxdev_open("/dev/vmeint", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) vxdev_close(fd_);
  }
  // Sends a two-word record, the form the interrupt requests use, and returns the device layer's
  // result, with errno set on failure.
  int request(unsigned long code, std::uint32_t w0, std::uint32_t w1) {
    std::uint32_t rec[2] = {w0, w1};
    return vxdev_ioctl(fd_, code, rec);
  }
  int fd_ = -1;
};

// Raises vector in a separate (emulator) process; the number it signalled.
int raise_from_emulator(int vector) {
  // The raise runs in a forked child, and its result comes back as the child's status through
  // testkit_wait_child.
  pid_t pid = testkit_fork([vector] { return sim_raise_interrupt(vector); });
  return testkit_wait_child(pid);
}

using SimInterrupts = VmeintFixture;

// SIGINT is blocked first, so a delivered signal stays pending instead of ending the test, and
// sigtimedwait can poll for it. The order matters: the next test shows that the signal and vector
// requests fail until a PID is registered.
TEST_F(SimInterrupts, RegisteredSignalArrivesOnlyForEnabledVectors) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
  ASSERT_EQ(request(VMEINT_REGISTER_PID, 0, static_cast<std::uint32_t>(getpid())), 0);
  ASSERT_EQ(request(VMEINT_REGISTER_SIG, 0, SIGINT), 0);
  // Only vectors 0xF0 to 0xF7 are enabled. The cases take both ends of that range, the values just
  // outside it on each side, and 0.
  for (std::uint32_t v = 0xF0; v <= 0xF7; v++) ASSERT_EQ(request(VMEINT_ENABLE_VECTOR, 0, v), 0);

  struct Case {
    int vector;
    bool delivered;
  } cases[] = {{0xF0, true}, {0xF7, true}, {0xF8, false}, {0xEF, false}, {0x00, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(raise_from_emulator(c.vector), c.delivered ? 1 : 0) << c.vector;
    timespec none = {0, 0};
    // A zero timeout makes this a poll: it returns -1 at once when no signal is pending, as
    // expected for vectors that are not enabled.
    int got = sigtimedwait(&set, nullptr, &none);
    EXPECT_EQ(got, c.delivered ? SIGINT : -1) << c.vector;
  }
  // Closing the device ends the registration.
  vxdev_close(fd_);
  // Setting fd_ to -1 keeps TearDown from closing the descriptor a second time.
  fd_ = -1;
  EXPECT_EQ(raise_from_emulator(0xF0), 0);
}

// Before any PID is registered, the signal and vector requests fail with EINVAL. Afterwards,
// signal 0, vector 256 and PID 0 are refused as out of range. An unknown request code gives ENOTTY
// and a null record EFAULT. The simulator itself also refuses vector 256.
TEST_F(SimInterrupts, RequestsOutOfOrderOrOutOfRangeFail) {
  EXPECT_EQ(request(VMEINT_REGISTER_SIG, 0, SIGINT), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(request(VMEINT_ENABLE_VECTOR, 0, 0xF0), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(request(VMEINT_REGISTER_PID, 0, static_cast<std::uint32_t>(getpid())), 0);
  EXPECT_EQ(request(VMEINT_REGISTER_SIG, 0, 0), -1);
  EXPECT_EQ(request(VMEINT_ENABLE_VECTOR, 0, 256), -1);
  EXPECT_EQ(request(VMEINT_REGISTER_PID, 0, 0), -1);
  EXPECT_EQ(vxdev_ioctl(fd_, 0xC0087099, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(vxdev_ioctl(fd_, VMEINT_REGISTER_PID, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(sim_raise_interrupt(256), -1);
  EXPECT_EQ(errno, EINVAL);
}

using SimDma = VmeintFixture;

// space_code is what the DMA record carries; space is the simulator's id for the same space, used
// to fill the source memory.
struct DmaSpaceCase {
  const char* name;
  std::uint32_t space_code;  // DMA record word 5
  int space;
  std::uint32_t vme_address;
};
constexpr DmaSpaceCase dma_space_cases[] = {
    {"A32 (code 2), the X2VB buffer RAM", VME_DMA_A32, SIM_A32, 0x4000000},
    {"A24 (code 1)", VME_DMA_A24, SIM_A24, 0x100000},
};

// VMEINT_ALLOC_DMA_BUFFER takes the size in word 0 and returns the bus address in word 0 and the
// physical address in word 1. Each source word carries the space code in its top byte and its
// index below. A copy from the wrong space therefore shows a wrong top byte. For A24 (code 1) the
// first word is 0x01000000 and the last 0x01000FFF, the index size / 4 - 1.
TEST_F(SimDma, CopiesFromTheProgrammedSpaceIntoTheDmaBuffer) {
  constexpr std::uint32_t size = 0x4000;
  std::uint32_t rec[2] = {size, 0};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_ALLOC_DMA_BUFFER, rec), 0);
  std::uint32_t bus = rec[0], physical = rec[1];
  // Mapped the way the readout maps it: "/dev/mem" at the physical address.
  int mem = vxdev_open("/dev/mem", O_RDWR);
  ASSERT_GE(mem, 0);
  void* map = vxdev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, physical);
  // The buffer is used after this close, so the test relies on the mapping outliving the
  // descriptor.
  vxdev_close(mem);
  ASSERT_NE(map, MAP_FAILED);
  auto* buffer = static_cast<unsigned char*>(map);

  for (const DmaSpaceCase& c : dma_space_cases) {
    for (std::uint32_t i = 0; i < size / 4; i++)
      ASSERT_EQ(sim_vme_write32(c.space, c.vme_address + 4 * i, c.space_code << 24 | i), 0);
    // Clearing between cases keeps the second case from passing on data the first one left.
    std::memset(buffer, 0, size);
    // Transfers take the order PGM, GO, WAIT. Fields not set here keep the values of
    // VME_DMA_FLAGS_INITIAL.
    vme_dma_flags dma = VME_DMA_FLAGS_INITIAL;
    dma.destination = bus;
    dma.vme_address = c.vme_address;
    dma.byte_count = size;
    dma.address_space = c.space_code;
    ASSERT_EQ(vxdev_ioctl(fd_, DMA_PGM, &dma), 0) << c.name;
    ASSERT_EQ(vxdev_ioctl(fd_, DMA_GO, nullptr), 0) << c.name;
    ASSERT_EQ(vxdev_ioctl(fd_, DMA_WAIT, &dma), 0) << c.name;
    // The words are read back big-endian, the order in which they were written to the board.
    EXPECT_EQ(be::load32(buffer), c.space_code << 24) << c.name;
    EXPECT_EQ(be::load32(buffer + size - 4), c.space_code << 24 | (size / 4 - 1)) << c.name;
  }
  // The same memory is reachable by bus address, as the engine reaches it.
  auto* by_bus = static_cast<unsigned char*>(sim_bus_map(bus, size));
  ASSERT_NE(by_bus, nullptr);
  EXPECT_EQ(std::memcmp(by_bus, buffer, size), 0);
}

// Bad codes are refused by PGM with EINVAL. Bad addresses pass PGM, and then GO and WAIT both
// report EFAULT. Two of the address cases overrun by 0x10. The A24 source 0xFFFFF0 plus 0x20 bytes
// ends 0x10 past the 16 MiB space. The destination bus + 0xFF0 plus 0x20 bytes ends 0x10 past the
// 0x1000-byte buffer.
TEST_F(SimDma, FaultsAreReportedByGoAndWait) {
  std::uint32_t rec[2] = {0x1000, 0};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_ALLOC_DMA_BUFFER, rec), 0);
  std::uint32_t bus = rec[0];
  EXPECT_EQ(vxdev_ioctl(fd_, DMA_GO, nullptr), -1) << "nothing programmed";
  EXPECT_EQ(errno, EINVAL);

  struct Case {
    const char* name;
    vme_dma_flags dma;
    int pgm_errno;  // 0: accepted
    int go_errno;   // 0: transfer succeeds
  } cases[] = {
      {"source past the end of A24", {bus, 0xFFFFF0, 0x20, 0, 2, VME_DMA_A24, 0, 0, 0, 1}, 0, EFAULT},
      {"destination with no memory", {0xF0000000, 0, 0x20, 0, 2, VME_DMA_A32, 0, 0, 0, 1}, 0, EFAULT},
      {"destination past the buffer", {bus + 0xFF0, 0, 0x20, 0, 2, VME_DMA_A32, 0, 0, 0, 1}, 0, EFAULT},
      {"unknown width code", {bus, 0, 0x20, 0, 4, VME_DMA_A32, 0, 0, 0, 1}, EINVAL, 0},
      {"unknown space code", {bus, 0, 0x20, 0, 2, 3, 0, 0, 0, 1}, EINVAL, 0},
      {"unknown cycle code", {bus, 0, 0x20, 0, 2, VME_DMA_A32, 0, 0, 2, 1}, EINVAL, 0},
      {"block transfer, 16-bit", {bus, 0, 0x20, 0, 1, VME_DMA_A32, 0, 0, 1, 1}, 0, 0},
  };
  for (Case& c : cases) {
    int pgm = vxdev_ioctl(fd_, DMA_PGM, &c.dma);
    if (c.pgm_errno) {
      EXPECT_EQ(pgm, -1) << c.name;
      EXPECT_EQ(errno, c.pgm_errno) << c.name;
      continue;
    }
    ASSERT_EQ(pgm, 0) << c.name;
    int go = vxdev_ioctl(fd_, DMA_GO, nullptr);
    // errno is saved at once because the WAIT call that follows can overwrite it.
    int go_errno = go ? errno : 0;
    int wait = vxdev_ioctl(fd_, DMA_WAIT, &c.dma);
    int wait_errno = wait ? errno : 0;
    EXPECT_EQ(go_errno, c.go_errno) << c.name;
    EXPECT_EQ(wait_errno, c.go_errno) << c.name;
  }
  // By now the last transfer has already been waited for and no record is passed, so the call must
  // fail.
  EXPECT_EQ(vxdev_ioctl(fd_, DMA_WAIT, nullptr), -1) << "no transfer started";
}

// The 100-byte request still gets a page-aligned bus address, and the second buffer starts at
// least a page (0x1000) after the first. A size of 0 fails with EINVAL.
TEST_F(SimDma, AllocationEdges) {
  std::uint32_t first[2] = {100, 0}, second[2] = {0x2000, 0}, none[2] = {0, 0};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_ALLOC_DMA_BUFFER, first), 0);
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_ALLOC_DMA_BUFFER, second), 0);
  EXPECT_EQ(first[0] % 0x1000, 0u);
  EXPECT_GE(second[0], first[0] + 0x1000) << "buffers never overlap";
  EXPECT_EQ(vxdev_ioctl(fd_, VMEINT_ALLOC_DMA_BUFFER, none), -1);
  EXPECT_EQ(errno, EINVAL);
}

using SimBusAddress = VmeintFixture;

// VMEINT_BUS_ADDRESS takes the size in word0 and a user address in the third word, and returns the
// bus address in word0. The address is published in a network variable. A forked producer reads it
// and writes through sim_bus_map, and the parent sees the writes through its own smem mapping.
TEST_F(SimBusAddress, PublishedByOneProcessWrittenThroughByAnother) {
  constexpr std::uint32_t size = 0x10000;
  auto* buffer = static_cast<unsigned char*>(smem_get("asp3_Data", size, SMEM_READ | SMEM_WRITE));
  ASSERT_NE(buffer, nullptr);
  vme_range_record range = {size, 0, reinterpret_cast<std::uintptr_t>(buffer)};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_BUS_ADDRESS, &range), 0);
  std::uint32_t bus = range.word0;
  ASSERT_EQ(assignNetInt("asp3_Data", 0, 1, static_cast<int>(bus)), 0);

  // The producer knows nothing but the published bus address.
  pid_t producer = testkit_fork([] {
    int published = 0;
    if (readNetInt("asp3_Data", 0, 1, &published) != 0) return 1;
    auto* p = static_cast<unsigned char*>(sim_bus_map(static_cast<std::uint32_t>(published), size));
    if (!p) return 2;
    be::store32(p + 8, 0xC0050123);
    be::store32(p + size - 4, 0x00000010);
    return 0;
  });
  ASSERT_EQ(testkit_wait_child(producer), 0);
  EXPECT_EQ(be::load32(buffer + 8), 0xC0050123u);
  EXPECT_EQ(be::load32(buffer + size - 4), 0x10u);

  // Asking again (a second set-up) gives the same address.
  vme_range_record again = {size, 0, reinterpret_cast<std::uintptr_t>(buffer)};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_BUS_ADDRESS, &again), 0);
  EXPECT_EQ(again.word0, bus);
  // A part of the range has its own address, inside the first.
  vme_range_record part = {0x100, 0, reinterpret_cast<std::uintptr_t>(buffer + 0x1010)};
  ASSERT_EQ(vxdev_ioctl(fd_, VMEINT_BUS_ADDRESS, &part), 0);
  EXPECT_EQ(part.word0 % 0x1000, 0x010u);
  // The engine delivers into it too.
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0x200, 0x80412345), 0);
  // Only the destination, address and count are set. The test relies on the initial flags
  // selecting the A32 space the word was written to.
  vme_dma_flags dma = VME_DMA_FLAGS_INITIAL;
  dma.destination = bus + 0x100;
  dma.vme_address = 0x200;
  dma.byte_count = 4;
  ASSERT_EQ(vxdev_ioctl(fd_, DMA_PGM, &dma), 0);
  ASSERT_EQ(vxdev_ioctl(fd_, DMA_GO, nullptr), 0);
  ASSERT_EQ(vxdev_ioctl(fd_, DMA_WAIT, &dma), 0);
  EXPECT_EQ(be::load32(buffer + 0x100), 0x80412345u);
}

// A static array is memory that no other process shares, and it is refused with EINVAL. The
// address of a mapping just removed is unmapped, and it gives EFAULT. A bus address with nothing
// behind it gives ENXIO. Cache invalidation is still accepted for the private range.
TEST_F(SimBusAddress, MemoryNoOtherProcessCanReachIsRefused) {
  static unsigned char private_memory[8192];
  vme_range_record range = {4096, 0, reinterpret_cast<std::uintptr_t>(private_memory)};
  EXPECT_EQ(vxdev_ioctl(fd_, VMEINT_BUS_ADDRESS, &range), -1);
  EXPECT_EQ(errno, EINVAL);
  // A mapping made and then removed yields an address known to be unmapped when the request is
  // made.
  void* gap = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gap, MAP_FAILED);
  munmap(gap, 4096);
  vme_range_record unmapped = {4096, 0, reinterpret_cast<std::uintptr_t>(gap)};
  EXPECT_EQ(vxdev_ioctl(fd_, VMEINT_BUS_ADDRESS, &unmapped), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(sim_bus_map(0xF0000000, 4), nullptr);
  EXPECT_EQ(errno, ENXIO);
  vme_range_record page = {4096, 0, reinterpret_cast<std::uintptr_t>(private_memory)};
  EXPECT_EQ(vxdev_ioctl(fd_, VMEINT_INVALIDATE_CACHE, &page), 0);
}

// PCI_SLAVE_VME_START takes an image number and a start address. Image 2 and the unaligned start
// 0x12345 are refused. Image 1 at 0x04560000 is accepted, and the simulator reports that start.
// The interrupt device's DMA_GO is unknown here (ENOTTY), and any request on the descriptor after
// close fails.
TEST(SimUniverse, SlaveWindowAndSlideRequests) {
  int fd = vxdev_open("/dev/uvme0", O_RDWR);
  ASSERT_GE(fd, 0);
  std::uint32_t slave[VME_SLAVE_RECORD_WORDS];
  std::memcpy(slave, VME_SLAVE_RECORD_INITIAL, sizeof slave);
  ASSERT_EQ(vxdev_ioctl(fd, VME_SLAVE_PGM, slave), 0);
  EXPECT_EQ(slave[1], 0u);
  std::uint32_t image2[2] = {2, 0x10000}, unaligned[2] = {1, 0x12345}, good[2] = {1, 0x04560000};
  EXPECT_EQ(vxdev_ioctl(fd, PCI_SLAVE_VME_START, image2), -1);
  EXPECT_EQ(vxdev_ioctl(fd, PCI_SLAVE_VME_START, unaligned), -1);
  EXPECT_EQ(vxdev_ioctl(fd, PCI_SLAVE_VME_START, good), 0);
  EXPECT_EQ(sim_sliding_start(), 0x04560000u);
  EXPECT_EQ(vxdev_ioctl(fd, DMA_GO, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(vxdev_ioctl(fd, VME_SLAVE_PGM, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(vxdev_close(fd), 0);
  EXPECT_EQ(vxdev_ioctl(fd, PCI_SLAVE_VME_START, good), -1) << "closed descriptor";
}

// A read-only descriptor refuses a writable mapping (EACCES) and allows a read-only one.
// 0xF8000000 has nothing behind it (ENXIO). The offset 0x100010 is not page-aligned (EINVAL). An
// unknown device name fails to open.
TEST(SimMem, AccessModesAndHoles) {
  int ro = vxdev_open("/dev/mem", O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(vxdev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0x100000), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  void* p = vxdev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ro, 0x100000);
  EXPECT_NE(p, MAP_FAILED);
  if (p != MAP_FAILED) vxdev_munmap(p, 4096);
  EXPECT_EQ(vxdev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ro, 0xF8000000), MAP_FAILED);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(vxdev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ro, 0x100010), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  vxdev_close(ro);
  EXPECT_EQ(vxdev_open("/dev/vme_nothing", O_RDWR), -1);
}

// Only the board's device paths are simulated. "/dev/null" opens as a real descriptor that the
// simulator does not own, and it closes normally.
TEST(SimRouting, SimulationIsForcedAndOtherPathsPassThrough) {
  EXPECT_TRUE(vxdev_simulated("/dev/mem"));
  EXPECT_TRUE(vxdev_simulated("/dev/vmeint"));
  EXPECT_TRUE(vxdev_simulated("/dev/uvme0"));
  EXPECT_FALSE(vxdev_simulated("/dev/null"));
  int fd = vxdev_open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(sim_owns(fd));
  EXPECT_EQ(vxdev_close(fd), 0);
}

}  // namespace
