// VME windows; see vlib.h.
#include "support/vlib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "core/shmobj.h"
#include "support/smem.h"
#include "core/sysreport.h"
#include "core/vmeDriver.h"
#include "support/vxdev.h"

// The merger must switch this before its first call, since cached bases keep the window base
// current when they were first mapped.
VlibProfile vlib_profile = VlibProfile::readout;

namespace {

// A region end at or below this stays A32 on readout; on merger the end must be strictly below it.
constexpr std::uint64_t VLIB_A32_LIMIT = 0x6000000;
// Splits an address into its 64 KB page and the offset in it, e.g. 0x04561234 into 0x04560000 and
// 0x1234.
constexpr std::uint32_t VLIB_PAGE_MASK = 0xFFFF0000;

// One PCI-to-VME window and what stands in for it.
struct VlibSpace {
  int space;
  const char* label;         // names the window in failure handling
  std::uint32_t readout_base;
  std::uint32_t merger_base;
  std::uint32_t length;
  const char* test_netvar;
  const char* failure;       // perror text when the window cannot be mapped
  const char* test_object;
  std::uint32_t test_size;
};

constexpr VlibSpace vlib_spaces[] = {
    {VME_A16, "VLIB_A16_MEM", 0xE2000000, 0xEFFF0000, 0x10000, "TestVMEA16", "A16_MEM create failed", "A16Space",
     0x10000},
    {VME_A24, "VLIB_A24_MEM", 0xE1000000, 0xE0000000, 0x1000000, "TestVMEA24", "A24_MEM create failed", "A24Space",
     0x200000},
    {VME_A32, "VLIB_A32_MEM", 0xD0000000, 0xD0000000, 0x6000000, "TestVMEA32", "A32_MEM create failed", "A32Space",
     0x200000},
    {VME_A32S, "VLIB_A32S_MEM", 0xE0000000, 0xE1000000, 0x6000000, "TestVMEA32S", "A32S_MEM create failed",
     "A32Space", 0x200000},
};

// Process state (exec task only): cached bases in table order, whether each
// is a test space, and the "/dev/uvme0" descriptor (-1 = not open).
char* vlib_base[4] = {};
// Set only when a test object was actually mapped; it exempts the space from the hardware range
// check.
bool vlib_is_test[4] = {};
// Kept open after the first success; left at -1 after a failed open, so the next call retries.
int vlib_uvme_fd = -1;

int vlib_index(int space) {
  for (int i = 0; i < 4; i++)
    if (vlib_spaces[i].space == space) return i;
  return -1;
}

// The test object of a space; any code but A24, A32 and A32S means A16.
const VlibSpace& vlib_test_space(int space) {
  int i = vlib_index(space);
  // A code missing from the table falls back to row 0, the A16 test object.
  return vlib_spaces[i < 0 ? 0 : i];
}

std::uint32_t vlib_window_base(const VlibSpace& s) {
  return vlib_profile == VlibProfile::merger ? s.merger_base : s.readout_base;
}

// The A32/A32S choice by the end of the region; false when it cannot be served.
bool vlib_choose_a32(std::uint32_t address, std::uint32_t size, int* space) {
  // Size 0 and non-A32 spaces pass unchanged, so an A32S request without a size always slides.
  if (size == 0 || (*space != VME_A32 && *space != VME_A32S)) return true;
  // The 64-bit sum keeps a wrapped end large: 0xFFFFFFF0 + 0x20 gives 0x100000010, which does not
  // fit A32.
  std::uint64_t end = std::uint64_t{address} + size;
  bool fits_a32 = vlib_profile == VlibProfile::merger ? end < VLIB_A32_LIMIT : end <= VLIB_A32_LIMIT;
  // A size above the limit also makes the end exceed it, so every such request is refused, e.g.
  // 0x6000001.
  if (size > VLIB_A32_LIMIT && (*space == VME_A32S || !fits_a32)) return false;
  *space = fits_a32 ? VME_A32 : VME_A32S;
  return true;
}

char* vlib_map_window(int index) {
  const VlibSpace& s = vlib_spaces[index];
  void* p = smem_create(s.label, reinterpret_cast<void*>(std::uintptr_t{vlib_window_base(s)}), s.length,
                        SMEM_READ | SMEM_WRITE);
  // A failed mapping is undone and null returned, so vme_map caches nothing and the next call maps
  // again.
  if (!p) {
    std::perror(s.failure);
    smem_create(s.label, nullptr, s.length, SMEM_UNMAP);
    smem_remove(s.label);
  }
  return static_cast<char*>(p);
}

}  // namespace

void vlib_install_windows() {
  SimWindow windows[4];
  for (int i = 0; i < 4; i++) {
    const VlibSpace& s = vlib_spaces[i];
    // A32S is declared on the A32 bus space; the last member is true only for its row.
    windows[i] = {vlib_window_base(s), s.length, s.space == VME_A32S ? VME_A32 : s.space, s.space == VME_A32S};
  }
  vxdev_set_windows(windows, 4);
}

void* vme_map(std::uint32_t address, std::uint32_t size, int space) {
  if (!vlib_choose_a32(address, size, &space)) return nullptr;
  int index = vlib_index(space);
  if (index < 0) return nullptr;
  const VlibSpace& s = vlib_spaces[index];
  int test = 0;
  // The NetVar is read on every call but only matters while the space has no cached base. A failed
  // test object leaves the base null and falls through to the hardware window.
  if (readNetInt(s.test_netvar, 0, 1, &test) == 0 && test != 0 && !vlib_base[index]) {
    vlib_base[index] = static_cast<char*>(VMETestSpace(space));
    vlib_is_test[index] = vlib_base[index] != nullptr;
  }
  if (!vlib_base[index]) vlib_base[index] = vlib_map_window(index);
  char* base = vlib_base[index];
  bool slid_ok = true;
  // Only the readout A32S window slides. In hardware mode the window moves to the address's page,
  // and in both modes the address becomes its page offset, which is always below the window
  // length.
  if (space == VME_A32S && vlib_profile == VlibProfile::readout) {
    if (test == 0) slid_ok = modify_vme_start(address & VLIB_PAGE_MASK) == 0;
    address &= ~VLIB_PAGE_MASK;
  }
  if (!base || !slid_ok) return nullptr;
  // An offset past a hardware window would point into whatever the process
  // has mapped after it.
  if (!vlib_is_test[index] && address >= s.length) {
    std::fprintf(stderr, "vme_map: address 0x%x lies outside the %s window\n", address, s.label);
    return nullptr;
  }
  return base + address;
}

// The whole window length is passed as size, which vlib_choose_a32 ignores for these spaces.
void* vmeMapA16(std::uint32_t address, std::uint32_t) { return vme_map(address, 0x10000, VME_A16); }
void* vmeMapA24(std::uint32_t address, std::uint32_t) { return vme_map(address, 0x1000000, VME_A24); }
void* vmeMapA32(std::uint32_t address, std::uint32_t size) { return vme_map(address, size, VME_A32); }
void* vmeMapA32S(std::uint32_t address, std::uint32_t size) { return vme_map(address, size, VME_A32S); }

int vme_rel(void*, std::uint32_t) { return 0; }

int vmeUnmapA32(void* base) {
  int index = vlib_index(VME_A32);
  if (vlib_profile == VlibProfile::merger || !base) return -1;
  vxdev_munmap(base, vlib_spaces[index].length);
  smem_remove(vlib_spaces[index].label);
  vlib_base[index] = nullptr;
  vlib_is_test[index] = false;
  return 0;
}

int modify_vme_start(std::uint32_t start) {
  // errno is set so a caller's perror shows the refusal.
  if (vlib_profile == VlibProfile::merger) {
    errno = ENOTSUP;
    return -1;
  }
  int result = -1;
  if (vlib_uvme_fd < 0) {
    vlib_uvme_fd = vxdev_open("/dev/uvme0", O_RDONLY);
    if (vlib_uvme_fd < 0) std::perror("Couldn't open uvme device\n");
  }
  if (vlib_uvme_fd >= 0) {
    std::uint32_t record[2] = {1, start};
    result = vxdev_ioctl(vlib_uvme_fd, PCI_SLAVE_VME_START, record);
  }
  // Also reached after a failed open, so that case prints both messages.
  if (result == -1) std::perror("Couldn't do PCI_SLAVE_VME_START ioctl\n");
  return result;
}

void* VMETestSpace(int space) {
  const VlibSpace& t = vlib_test_space(space);
  int fd = shmobj_open(t.test_object, O_RDWR, 0666);
  if (fd < 0) {
    if (errno == ENOENT) return initVMETestSpace(space);
    sys_perrorf("VMETestSpace - Couldn't shm_open %s", t.test_object);
    return nullptr;
  }
  // An object left shorter by another creator would fault past its end.
  struct stat st;
  // Grows a shorter existing object to the table size; a longer one keeps its size, and only
  // test_size bytes are mapped.
  if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(t.test_size) && ftruncate(fd, t.test_size) != 0)) {
    sys_perrorf("VMETestSpace - Couldn't ftruncate %s", t.test_object);
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, t.test_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    sys_perrorf("VMETestSpace - Couldn't mmap %s", t.test_object);
    close(fd);
    return nullptr;
  }
  // The MAP_SHARED mapping stays valid after its descriptor is closed.
  close(fd);
  std::printf("VMETestSpace: returning 0x%p (->0x%p).\n", p, static_cast<char*>(p) + t.test_size - 1);
  return p;
}

void* initVMETestSpace(int space) {
  const VlibSpace& t = vlib_test_space(space);
  // O_EXCL fails on an existing object, so only a newly created object is ever zeroed.
  int fd = shmobj_open(t.test_object, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    sys_perrorf("initVMETestSpace - Couldn't shm_open %s", t.test_object);
    return nullptr;
  }
  if (ftruncate(fd, t.test_size) != 0) {
    sys_perrorf("VMETestSpace - Couldn't ftruncate %s", t.test_object);
    close(fd);
    // Frees the name for a later initVMETestSpace.
    shmobj_unlink(t.test_object);
    return nullptr;
  }
  void* p = mmap(nullptr, t.test_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    sys_perrorf("initVMETestSpace - Couldn't mmap %s", t.test_object);
    close(fd);
    shmobj_unlink(t.test_object);
    return nullptr;
  }
  close(fd);
  std::memset(p, 0, t.test_size);
  std::printf("initVMETestSpace: returning 0x%p (->0x%p).\n", p, static_cast<char*>(p) + t.test_size - 1);
  return p;
}
