// Simulated device files of the VME board; see simDevice.h.
#include "sim/simDevice.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/simNode.h"
#include "core/shmobj.h"
#include "core/vmeDriver.h"

namespace {

// The order of these kinds matches sim_devices, because sim_open casts the table index straight to
// a kind; reordering either one breaks that pairing.
enum class SimDeviceKind { mem, vmeint, uvme0 };

struct SimDeviceInfo {
  const char* path;
  const char* object;  // empty object whose descriptor stands for the device
};
// Index i here is also the SimDeviceKind value and the sim_opens counter for that path.
constexpr SimDeviceInfo sim_devices[] = {
    {"/dev/mem", "SimDev_mem"},
    {"/dev/vmeint", "SimDev_vmeint"},
    {"/dev/uvme0", "SimDev_uvme0"},
};

// DMA_PGM leaves this idle, DMA_GO sets done or failed, and DMA_WAIT reads the result and sets it
// back to idle.
enum class DmaState { idle, done, failed };

// Per-open state of one simulated descriptor; dev and ino record which object the descriptor named
// when opened, so that sim_file can tell when the number has since been reused for another file.
struct SimFile {
  int fd;  // -1 = free
  dev_t dev;
  ino_t ino;
  SimDeviceKind kind;
  int access;  // O_RDONLY / O_WRONLY / O_RDWR
  // A node registrant slot, passed with pid to sim_int_unregister when the descriptor closes or
  // registers again.
  int slot;    // interrupt registration, -1 none
  pid_t pid;   // the process registered through this descriptor
  vme_dma_flags dma;
  // Set only by a DMA_PGM whose codes pass sim_dma_codes_valid; DMA_GO fails with EINVAL until
  // then.
  bool programmed;
  DmaState dma_state;
  int dma_errno;
};

// A mapping made through the sliding window, kept so sim_slide can map it again at the same
// address; window_offset is where its start lies inside the window.
struct SimSlidMapping {
  char* address;  // null = free
  std::size_t length;
  int prot;
  std::uint32_t window_offset;
};

constexpr int SIM_FILES = 32;
constexpr int SIM_WINDOWS = 8;
constexpr int SIM_SLID_MAPPINGS = 16;

// Process state, guarded by sim_device_mutex.
std::mutex sim_device_mutex;
// Static zero-initialisation leaves every fd at 0, not the free marker -1, so sim_files_init must
// run before any search of this table.
SimFile sim_files[SIM_FILES];
bool sim_files_ready = false;
SimWindow sim_windows[SIM_WINDOWS];
int sim_window_count = 0;
std::uint32_t sim_slide_start = 0;
SimSlidMapping sim_slid[SIM_SLID_MAPPINGS];
// Opens per device index; close never lowers these counts.
int sim_opens[3] = {};

int sim_device_index(const char* path) {
  for (int i = 0; i < 3; i++)
    if (std::strcmp(path, sim_devices[i].path) == 0) return i;
  return -1;
}

void sim_files_init() {
  if (sim_files_ready) return;
  for (SimFile& f : sim_files) f.fd = -1;
  sim_files_ready = true;
}

// The table entry of fd, or null. An entry whose descriptor was closed behind
// our back (and perhaps reused for another file) is dropped.
SimFile* sim_file(int fd) {
  sim_files_init();
  if (fd < 0) return nullptr;
  for (SimFile& f : sim_files) {
    if (f.fd != fd) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return &f;
    f.fd = -1;
    return nullptr;
  }
  return nullptr;
}

// Sets errno and returns the mmap failure value, so mapping paths can fail in one statement.
void* sim_fail(int error) {
  errno = error;
  return MAP_FAILED;
}

int sim_error(int error) {
  errno = error;
  return -1;
}

// Maps length bytes of a space from VME address vme on, going round at the
// end of the space as 32-bit VME addresses do.
void* sim_map_space(void* want, std::size_t length, int prot, int flags, int space, std::uint64_t vme) {
  int fd = sim_backing_open(space);
  if (fd < 0) return MAP_FAILED;
  std::uint64_t size = sim_space_size(space);
  // The address goes round at the end of the space: for A24, with size 0x1000000, an address of
  // 0x1000010 becomes 0x10.
  vme %= size;
  void* result;
  if (vme + length <= size) {
    result = mmap(want, length, prot, flags, fd, static_cast<off_t>(vme));
  } else {
    std::size_t first = static_cast<std::size_t>(size - vme);
    result = mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & MAP_FIXED), -1, 0);
    if (result != MAP_FAILED) {
      char* base = static_cast<char*>(result);
      // MAP_FIXED is forced so both pieces land inside the reserved range and not wherever the
      // kernel chooses.
      int share = (flags & ~MAP_FIXED) | MAP_FIXED;
      if (mmap(base, first, prot, share, fd, static_cast<off_t>(vme)) == MAP_FAILED ||
          mmap(base + first, length - first, prot, share, fd, 0) == MAP_FAILED) {
        int saved = errno;
        munmap(base, length);
        errno = saved;
        result = MAP_FAILED;
      }
    }
  }
  // errno is saved because close could overwrite the mmap error the caller reports.
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

const SimWindow* sim_window_of(std::uint64_t physical) {
  const SimWindow* best = nullptr;
  for (int i = 0; i < sim_window_count; i++) {
    const SimWindow& w = sim_windows[i];
    // Among the windows that contain the address, the one with the higher base is kept.
    if (physical >= w.physical && physical < std::uint64_t{w.physical} + w.length && (!best || w.physical > best->physical))
      best = &w;
  }
  return best;
}

void* sim_map_window(void* want, std::size_t length, int prot, int flags, const SimWindow& w, std::uint64_t physical) {
  // The whole length must fit in this window; a range never continues into a neighbouring window.
  if (physical + length > std::uint64_t{w.physical} + w.length) return sim_fail(ENXIO);
  auto window_offset = static_cast<std::uint32_t>(physical - w.physical);
  // A fixed window always starts at VME address 0, so its VME address is just the offset within
  // the window.
  std::uint64_t start = w.slides ? sim_slide_start : 0;
  if (!w.slides) return sim_map_space(want, length, prot, flags, w.space, start + window_offset);
  // A free tracking slot is found before mapping, so a sliding mapping is never made untracked;
  // with all 16 slots in use the call fails with ENOMEM.
  int free_slot = -1;
  for (int i = 0; i < SIM_SLID_MAPPINGS && free_slot < 0; i++)
    if (!sim_slid[i].address) free_slot = i;
  if (free_slot < 0) return sim_fail(ENOMEM);
  void* p = sim_map_space(want, length, prot, flags, w.space, start + window_offset);
  if (p != MAP_FAILED) sim_slid[free_slot] = {static_cast<char*>(p), length, prot, window_offset};
  return p;
}

// Physical addresses outside every window go through the node's bus table: RAM maps the RAM object
// at the same offset, and a bound object is opened by its path at its recorded file offset.
void* sim_map_ram(void* want, std::size_t length, int prot, int flags, std::uint64_t physical) {
  SimBusTarget target;
  if (sim_bus_target(physical, length, &target) != 0) return MAP_FAILED;
  int fd = target.ram ? sim_backing_open(0) : open(target.path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return MAP_FAILED;
  void* p = mmap(want, length, prot, flags, fd, static_cast<off_t>(target.offset));
  int saved = errno;
  close(fd);
  errno = saved;
  return p;
}

// Moves the sliding window: every mapping made through it now shows the new
// VME range, as the bridge's translation would.
int sim_slide(std::uint32_t start) {
  // The start is stored before any remapping, so new mappings use it even if a remap below fails.
  sim_slide_start = start;
  const SimWindow* sliding = nullptr;
  for (int i = 0; i < sim_window_count; i++)
    if (sim_windows[i].slides) sliding = &sim_windows[i];
  // Each tracked mapping is replaced in place with MAP_FIXED at the new start plus its own offset.
  // The first failure returns -1 and leaves the remaining mappings on the old range.
  for (SimSlidMapping& m : sim_slid) {
    if (!m.address || !sliding) continue;
    if (sim_map_space(m.address, m.length, m.prot, MAP_SHARED | MAP_FIXED, sliding->space,
                      std::uint64_t{start} + m.window_offset) == MAP_FAILED)
      return -1;
  }
  return 0;
}

int sim_vmeint_register(SimFile& f, std::uint32_t* rec) {
  auto pid = static_cast<pid_t>(rec[1]);
  if (pid <= 0) return sim_error(EINVAL);
  int slot = sim_int_register(pid);
  if (slot < 0) return -1;
  // If this descriptor was registered before and now gets another slot or pid, the old
  // registration is dropped so the node keeps no stale entry for it.
  if (f.slot >= 0 && (f.slot != slot || f.pid != pid)) sim_int_unregister(f.slot, f.pid);
  f.slot = slot;
  f.pid = pid;
  return 0;
}

bool sim_dma_codes_valid(const vme_dma_flags& d) {
  return d.data_width >= VME_DMA_D16 && d.data_width <= VME_DMA_D64 &&
         (d.address_space == VME_DMA_A24 || d.address_space == VME_DMA_A32) &&
         (d.cycle_type == VME_DMA_SC || d.cycle_type == VME_DMA_BLT);
}

// The engine: copies the programmed transfer now, so that DMA_WAIT finds the
// data in memory. A source outside the space or a destination with no memory
// behind it fails the transfer with EFAULT.
int sim_dma_go(SimFile& f) {
  if (!f.programmed) return sim_error(EINVAL);
  const vme_dma_flags& d = f.dma;
  int space = d.address_space == VME_DMA_A24 ? SIM_A24 : SIM_A32;
  // The state is set to failed with EFAULT before the copy, so every early return below leaves
  // DMA_WAIT reporting EFAULT.
  f.dma_state = DmaState::failed;
  f.dma_errno = EFAULT;
  // A byte count of zero copies nothing and still completes as done.
  if (d.byte_count > 0) {
    void* source = sim_vme_map(space, d.vme_address, d.byte_count);
    void* destination = source ? sim_bus_map(d.destination, d.byte_count) : nullptr;
    if (!source || !destination) return sim_error(EFAULT);
    std::memmove(destination, source, d.byte_count);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  f.dma_state = DmaState::done;
  return 0;
}

int sim_dma_wait(SimFile& f) {
  DmaState state = f.dma_state;
  // The result is consumed here, so a second DMA_WAIT without a new DMA_GO fails with EINVAL.
  f.dma_state = DmaState::idle;
  if (state == DmaState::idle) return sim_error(EINVAL);
  if (state == DmaState::failed) return sim_error(f.dma_errno);
  return 0;
}

bool sim_vmeint_request(unsigned long request) {
  for (unsigned long known : {VMEINT_REGISTER_PID, VMEINT_REGISTER_SIG, VMEINT_ENABLE_VECTOR, VMEINT_ALLOC_DMA_BUFFER,
                              DMA_PGM, DMA_GO, DMA_WAIT, VMEINT_BUS_ADDRESS, VMEINT_INVALIDATE_CACHE})
    if (request == known) return true;
  return false;
}

int sim_vmeint_ioctl(SimFile& f, unsigned long request, void* record) {
  auto* rec = static_cast<std::uint32_t*>(record);
  if (!sim_vmeint_request(request)) return sim_error(ENOTTY);
  // DMA_GO is the only known request that works without a record.
  if (!rec && request != DMA_GO) return sim_error(EFAULT);
  switch (request) {
    case VMEINT_REGISTER_PID:
      return sim_vmeint_register(f, rec);
    case VMEINT_REGISTER_SIG:
      if (f.slot < 0) return sim_error(EINVAL);
      return sim_int_set_signal(f.slot, f.pid, static_cast<int>(rec[1]));
    case VMEINT_ENABLE_VECTOR:
      if (f.slot < 0) return sim_error(EINVAL);
      return sim_int_enable_vector(f.slot, f.pid, static_cast<int>(rec[1]));
    case VMEINT_ALLOC_DMA_BUFFER:
      // rec[0] brings the size and returns the bus address, and rec[1] returns the physical
      // address.
      return sim_bus_alloc_ram(rec[0], &rec[0], &rec[1]);
    case DMA_PGM: {
      vme_dma_flags d;
      // The record is copied and checked first; the stored program changes only when its codes are
      // valid.
      std::memcpy(&d, record, sizeof d);
      if (!sim_dma_codes_valid(d)) return sim_error(EINVAL);
      f.dma = d;
      f.programmed = true;
      return 0;
    }
    case DMA_GO:
      return sim_dma_go(f);
    case DMA_WAIT:
      return sim_dma_wait(f);
    case VMEINT_BUS_ADDRESS: {
      auto* range = static_cast<vme_range_record*>(record);
      // word0 carries the size in and the bus address out.
      return sim_bus_bind(reinterpret_cast<const void*>(range->address), range->word0, &range->word0);
    }
    case VMEINT_INVALIDATE_CACHE:
      // Shared mappings are coherent here; only the ordering is left to give.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      return 0;
    default:
      return sim_error(ENOTTY);
  }
}

int sim_uvme0_ioctl(unsigned long request, void* record) {
  auto* rec = static_cast<std::uint32_t*>(record);
  if (request != PCI_SLAVE_VME_START && request != VME_SLAVE_PGM) return sim_error(ENOTTY);
  if (!rec) return sim_error(EFAULT);
  switch (request) {
    case PCI_SLAVE_VME_START:
      // The start in rec[1] must have its low 16 bits clear: 0x12340000 is accepted, 0x12348000
      // fails with EINVAL.
      if (rec[0] != 1 || (rec[1] & 0xFFFF) != 0) return sim_error(EINVAL);
      return sim_slide(rec[1]);
    case VME_SLAVE_PGM:
      // Producers reach the merger's memory by bus address (sim_bus_map);
      // the window itself needs no further set-up. Word 1, the VME base,
      // comes back as given.
      if (rec[2] == 0) return sim_error(EINVAL);
      return 0;
    default:
      return sim_error(ENOTTY);
  }
}

}  // namespace

void sim_set_windows(const SimWindow* windows, int count) {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  sim_window_count = 0;
  // Windows past the eighth are dropped. Mappings made under the old table are left as they were.
  for (int i = 0; i < count && i < SIM_WINDOWS; i++) sim_windows[sim_window_count++] = windows[i];
}

std::uint32_t sim_sliding_start() {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  return sim_slide_start;
}

bool sim_device_path(const char* path) { return path && sim_device_index(path) >= 0; }

int sim_open(const char* path, int flags) {
  int index = path ? sim_device_index(path) : -1;
  if (index < 0) return sim_error(ENOENT);
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  sim_files_init();
  SimFile* slot = nullptr;
  for (SimFile& f : sim_files)
    if (f.fd < 0 || !sim_file(f.fd)) {
      slot = &f;
      break;
    }
  if (!slot) return sim_error(EMFILE);
  // Every open of one device gets a new descriptor on the same empty shared object; its dev and
  // ino are what sim_file checks later.
  int fd = shmobj_open(sim_devices[index].object, O_RDWR | O_CREAT, 0666);
  struct stat st;
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    return sim_error(saved);
  }
  *slot = SimFile{};
  slot->fd = fd;
  slot->dev = st.st_dev;
  slot->ino = st.st_ino;
  slot->kind = static_cast<SimDeviceKind>(index);
  // Only the access mode is kept; sim_mmap compares it against the requested prot.
  slot->access = flags & O_ACCMODE;
  slot->slot = -1;
  sim_opens[index]++;
  return fd;
}

bool sim_owns(int fd) {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  return sim_file(fd) != nullptr;
}

int sim_ioctl(int fd, unsigned long request, void* record) {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  SimFile* f = sim_file(fd);
  if (!f) return sim_error(EBADF);
  switch (f->kind) {
    case SimDeviceKind::vmeint: return sim_vmeint_ioctl(*f, request, record);
    case SimDeviceKind::uvme0: return sim_uvme0_ioctl(request, record);
    // "/dev/mem" answers no ioctls.
    default: return sim_error(ENOTTY);
  }
}

void* sim_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  SimFile* f = sim_file(fd);
  if (!f) return sim_fail(EBADF);
  if (f->kind != SimDeviceKind::mem) return sim_fail(ENODEV);
  // The offset is the physical address and must be non-negative and aligned to 0x1000.
  if (length == 0 || offset < 0 || offset % 0x1000 != 0) return sim_fail(EINVAL);
  if (((prot & PROT_WRITE) && f->access == O_RDONLY) || ((prot & PROT_READ) && f->access == O_WRONLY))
    return sim_fail(EACCES);
  // Only the sharing and MAP_FIXED flags are passed on; the others are dropped.
  int map_flags = flags & (MAP_SHARED | MAP_PRIVATE | MAP_FIXED);
  auto physical = static_cast<std::uint64_t>(offset);
  if (const SimWindow* w = sim_window_of(physical)) return sim_map_window(address, length, prot, map_flags, *w, physical);
  return sim_map_ram(address, length, prot, map_flags, physical);
}

int sim_munmap(void* address, std::size_t length) {
  {
    std::lock_guard<std::mutex> guard(sim_device_mutex);
    char* lo = static_cast<char*>(address);
    char* hi = lo + length;
    for (SimSlidMapping& m : sim_slid)
      if (m.address && m.address < hi && lo < m.address + m.length) m = SimSlidMapping{};
  }
  // munmap runs after the lock is released; only the table update needs it.
  return munmap(address, length);
}

int sim_close(int fd) {
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  SimFile* f = sim_file(fd);
  if (!f) return sim_error(EBADF);
  // The node registration is removed before the entry is freed and the descriptor closed.
  if (f->slot >= 0) sim_int_unregister(f->slot, f->pid);
  f->fd = -1;
  return close(fd);
}

int sim_device_opens(const char* path) {
  int index = path ? sim_device_index(path) : -1;
  std::lock_guard<std::mutex> guard(sim_device_mutex);
  // The count includes opens that have since been closed.
  return index < 0 ? 0 : sim_opens[index];
}
