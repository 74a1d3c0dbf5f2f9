// The simulated VME node: spaces, RAM, bus address table, interrupt
// registrations. See simNode.h.
//
// SimNode record (host order, shared by the processes of one node only):
//   state      u32    0 fresh, 1 being initialised, 2 ready (set once)
//   lock       pthread mutex, process-shared and robust
//   bus_next   u32    next free bus address (page aligned)
//   registrants[16]   {pid, signal, 256-bit vector mask}; pid 0 = free
//   bus_count  u32    entries used in bus[]
//   bus[128]          {bus, size, kind, file offset, path}; never removed,
//                     so a bus address stays valid for the life of the node
//
// Bus addresses of RAM are its physical addresses (the board's PCI view of
// memory); a bound shared object takes a range of that address space too, so
// a bus address names exactly one piece of memory.
#include "sim/simNode.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byteorder.h"
#include "core/shmobj.h"

namespace {

constexpr std::uint32_t SIM_PAGE = 0x1000;
constexpr std::uint32_t SIM_BUS_FIRST = 0x00100000;  // below it: the board's own memory
constexpr int SIM_REGISTRANTS = 16;
constexpr int SIM_BUS_ENTRIES = 128;
constexpr std::uint32_t SIM_STATE_READY = 2;

enum class BusKind : std::uint32_t { ram = 1, object = 2 };

struct SimRegistrant {
  std::int32_t pid;
  std::int32_t signal;
  std::uint32_t vectors[8];
};

struct SimBusEntry {
  std::uint32_t bus;
  std::uint32_t size;
  BusKind kind;
  std::uint32_t reserved;
  std::uint64_t offset;
  char path[sizeof(SimBusTarget::path)];
};

struct SimNodeRecord {
  std::uint32_t state;
  std::uint32_t bus_next;
  pthread_mutex_t lock;
  SimRegistrant registrants[SIM_REGISTRANTS];
  std::uint32_t bus_count;
  std::uint32_t reserved;
  SimBusEntry bus[SIM_BUS_ENTRIES];
};

// Backing objects: index 0 RAM, 1 A16, 2 A24, 3 A32.
struct SimBacking {
  const char* name;
  std::uint64_t size;
};
constexpr SimBacking sim_backings[] = {
    {"SimRAM", SIM_RAM_SIZE},
    {"SimVME_A16", 0x10000},
    {"SimVME_A24", 0x1000000},
    {"SimVME_A32", 0x100000000},
};

// Process state: mappings made once and kept; guarded by sim_cache_mutex.
std::mutex sim_cache_mutex;
SimNodeRecord* sim_node_record = nullptr;
char* sim_views[4] = {};
struct SimBusView {
  std::uint32_t bus;
  std::uint32_t size;
  char* base;
};
SimBusView sim_bus_views[SIM_BUS_ENTRIES] = {};

int sim_backing_index(int space) {
  switch (space) {
    case 0: return 0;
    case SIM_A16: return 1;
    case SIM_A24: return 2;
    case SIM_A32: return 3;
    default: return -1;
  }
}

// Opens (creating when missing) an object of at least size bytes. Growing
// never shrinks, so racing creators agree.
int sim_object_open(const char* name, std::uint64_t size) {
  int fd = shmobj_open(name, O_RDWR | O_CREAT, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      (static_cast<std::uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void* sim_map_fd(int fd, std::uint64_t size, std::uint64_t offset) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd,
                 static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

// Process-shared robust mutex set up by the first process to see the record.
void sim_node_initialise(SimNodeRecord* node) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&node->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  node->bus_next = SIM_BUS_FIRST;
}

// Waits (bounded) for another process to finish initialising the record.
bool sim_node_wait_ready(SimNodeRecord* node) {
  std::atomic_ref<std::uint32_t> state(node->state);
  for (int i = 0; i < 1000000; i++) {
    if (state.load(std::memory_order_acquire) == SIM_STATE_READY) return true;
    sched_yield();
  }
  errno = EAGAIN;
  return false;
}

SimNodeRecord* sim_node() {
  std::lock_guard<std::mutex> guard(sim_cache_mutex);
  if (sim_node_record) return sim_node_record;
  int fd = sim_object_open("SimNode", sizeof(SimNodeRecord));
  if (fd < 0) return nullptr;
  void* p = sim_map_fd(fd, sizeof(SimNodeRecord), 0);
  int saved = errno;
  close(fd);
  if (!p) {
    errno = saved;
    return nullptr;
  }
  auto* node = static_cast<SimNodeRecord*>(p);
  std::atomic_ref<std::uint32_t> state(node->state);
  std::uint32_t fresh = 0;
  if (state.compare_exchange_strong(fresh, 1, std::memory_order_acq_rel)) {
    sim_node_initialise(node);
    state.store(SIM_STATE_READY, std::memory_order_release);
  } else if (!sim_node_wait_ready(node)) {
    munmap(p, sizeof(SimNodeRecord));
    return nullptr;
  }
  sim_node_record = node;
  return node;
}

// Holds the node lock; a lock left by a dead holder is taken over (every
// update of the record is a few plain stores, so it is still consistent).
class SimNodeLock {
 public:
  explicit SimNodeLock(SimNodeRecord* node) : node_(node) {
    if (pthread_mutex_lock(&node_->lock) == EOWNERDEAD) pthread_mutex_consistent(&node_->lock);
  }
  ~SimNodeLock() { pthread_mutex_unlock(&node_->lock); }
  SimNodeLock(const SimNodeLock&) = delete;
  SimNodeLock& operator=(const SimNodeLock&) = delete;

 private:
  SimNodeRecord* node_;
};

char* sim_view(int index) {
  std::lock_guard<std::mutex> guard(sim_cache_mutex);
  if (sim_views[index]) return sim_views[index];
  int fd = sim_object_open(sim_backings[index].name, sim_backings[index].size);
  if (fd < 0) return nullptr;
  void* p = sim_map_fd(fd, sim_backings[index].size, 0);
  int saved = errno;
  close(fd);
  errno = saved;
  sim_views[index] = static_cast<char*>(p);
  return sim_views[index];
}

bool sim_process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

bool sim_vector_enabled(const SimRegistrant& r, int vector) {
  return (r.vectors[vector / 32] >> (vector % 32)) & 1u;
}

// Applies change to the registrant in slot, under the node lock, while the
// slot still belongs to pid; -1 with errno ESRCH when it does not.
template <typename Change>
int sim_registrant_change(int slot, pid_t pid, Change change) {
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  SimNodeLock lock(node);
  if (node->registrants[slot].pid != pid) {
    errno = ESRCH;
    return -1;
  }
  change(node->registrants[slot]);
  return 0;
}

// Entry holding [address, address + length), or -1; -2 when the range
// crosses the end of a bound range. Called with the lock held.
int sim_bus_find(const SimNodeRecord* node, std::uint64_t address, std::uint64_t length) {
  for (std::uint32_t i = 0; i < node->bus_count; i++) {
    const SimBusEntry& e = node->bus[i];
    std::uint64_t start = e.bus, end = start + e.size;
    if (address >= start && address + length <= end) return static_cast<int>(i);
    if (e.kind == BusKind::object && address < end && address + length > start) return -2;
  }
  return -1;
}

// Takes length bytes of bus address space (page aligned); -1 with ENOMEM.
// Called with the lock held.
int sim_bus_take(SimNodeRecord* node, std::uint64_t length, std::uint32_t* start) {
  std::uint64_t rounded = (length + SIM_PAGE - 1) & ~std::uint64_t{SIM_PAGE - 1};
  if (node->bus_next + rounded > SIM_RAM_SIZE) {
    errno = ENOMEM;
    return -1;
  }
  if (node->bus_count >= SIM_BUS_ENTRIES) {
    errno = ENOSPC;
    return -1;
  }
  *start = node->bus_next;
  node->bus_next += static_cast<std::uint32_t>(rounded);
  return 0;
}

// A shared file mapping of this process covering [address, address + size):
// its path and the file offset of address. False with errno otherwise.
bool sim_find_shared_mapping(std::uintptr_t address, std::uint64_t size, char (&path)[sizeof(SimBusTarget::path)],
                             std::uint64_t* offset) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[sizeof path + 128];
  std::uintptr_t want = address, end = address + size;
  bool found = false, failed = false;
  std::uint64_t next_offset = 0;
  while (!found && !failed && std::fgets(line, sizeof line, maps)) {
    unsigned long lo, hi, off;
    char perms[5];
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %lx %*s %*s %n", &lo, &hi, perms, &off, &path_at) < 4) continue;
    if (want < lo || want >= hi) continue;
    char* name = line + path_at;
    name[std::strcspn(name, "\n")] = '\0';
    bool first = (want == address);
    bool shared_file = perms[3] == 's' && name[0] == '/' && std::strstr(name, " (deleted)") == nullptr;
    std::uint64_t file_offset = off + (want - lo);
    if (!shared_file || (!first && (std::strcmp(name, path) != 0 || file_offset != next_offset))) {
      failed = true;
      break;
    }
    if (first) {
      std::snprintf(path, sizeof path, "%s", name);
      *offset = file_offset;
    }
    next_offset = off + (hi - lo);
    want = hi;
    found = want >= end;
  }
  std::fclose(maps);
  if (!found) errno = failed ? EINVAL : EFAULT;
  return found;
}

}  // namespace

std::uint64_t sim_space_size(int space) {
  int index = sim_backing_index(space);
  return index > 0 ? sim_backings[index].size : 0;
}

void* sim_vme_map(int space, std::uint32_t address, std::uint32_t length) {
  int index = sim_backing_index(space);
  if (index <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (std::uint64_t{address} + length > sim_backings[index].size) {
    errno = ERANGE;
    return nullptr;
  }
  char* base = sim_view(index);
  return base ? base + address : nullptr;
}

int sim_vme_read16(int space, std::uint32_t address, std::uint16_t* value) {
  void* p = sim_vme_map(space, address, 2);
  if (!p) return -1;
  *value = be::load16(p);
  return 0;
}

int sim_vme_read32(int space, std::uint32_t address, std::uint32_t* value) {
  void* p = sim_vme_map(space, address, 4);
  if (!p) return -1;
  *value = be::load32(p);
  return 0;
}

int sim_vme_write16(int space, std::uint32_t address, std::uint16_t value) {
  void* p = sim_vme_map(space, address, 2);
  if (!p) return -1;
  be::store16(p, value);
  return 0;
}

int sim_vme_write32(int space, std::uint32_t address, std::uint32_t value) {
  void* p = sim_vme_map(space, address, 4);
  if (!p) return -1;
  be::store32(p, value);
  return 0;
}

int sim_backing_open(int space) {
  int index = sim_backing_index(space);
  if (index < 0) {
    errno = EINVAL;
    return -1;
  }
  return sim_object_open(sim_backings[index].name, sim_backings[index].size);
}

int sim_raise_interrupt(int vector) {
  if (vector < 0 || vector > 255) {
    errno = EINVAL;
    return -1;
  }
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  struct Target {
    pid_t pid;
    int signal;
  } targets[SIM_REGISTRANTS];
  int count = 0;
  {
    SimNodeLock lock(node);
    for (const SimRegistrant& r : node->registrants)
      if (r.pid > 0 && r.signal > 0 && sim_vector_enabled(r, vector)) targets[count++] = {r.pid, r.signal};
  }
  int delivered = 0;
  for (int i = 0; i < count; i++)
    if (kill(targets[i].pid, targets[i].signal) == 0) delivered++;
  return delivered;
}

int sim_int_register(pid_t pid) {
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  SimNodeLock lock(node);
  int slot = -1;
  for (int i = 0; i < SIM_REGISTRANTS && slot < 0; i++)
    if (node->registrants[i].pid == pid) slot = i;
  for (int i = 0; i < SIM_REGISTRANTS && slot < 0; i++)
    if (!sim_process_alive(node->registrants[i].pid)) slot = i;
  if (slot < 0) {
    errno = ENOSPC;
    return -1;
  }
  node->registrants[slot] = SimRegistrant{};
  node->registrants[slot].pid = pid;
  return slot;
}

int sim_int_set_signal(int slot, pid_t pid, int signal) {
  if (slot < 0 || slot >= SIM_REGISTRANTS || signal <= 0 || signal >= NSIG) {
    errno = EINVAL;
    return -1;
  }
  return sim_registrant_change(slot, pid, [signal](SimRegistrant& r) { r.signal = signal; });
}

int sim_int_enable_vector(int slot, pid_t pid, int vector) {
  if (slot < 0 || slot >= SIM_REGISTRANTS || vector < 0 || vector > 255) {
    errno = EINVAL;
    return -1;
  }
  return sim_registrant_change(slot, pid,
                               [vector](SimRegistrant& r) { r.vectors[vector / 32] |= 1u << (vector % 32); });
}

void sim_int_unregister(int slot, pid_t pid) {
  if (slot < 0 || slot >= SIM_REGISTRANTS) return;
  SimNodeRecord* node = sim_node();
  if (!node) return;
  SimNodeLock lock(node);
  if (node->registrants[slot].pid == pid) node->registrants[slot] = SimRegistrant{};
}

int sim_bus_alloc_ram(std::uint32_t size, std::uint32_t* bus, std::uint32_t* physical) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  SimNodeLock lock(node);
  std::uint32_t start;
  if (sim_bus_take(node, size, &start) != 0) return -1;
  SimBusEntry& e = node->bus[node->bus_count++];
  e = SimBusEntry{};
  e.bus = start;
  e.size = size;
  e.kind = BusKind::ram;
  e.offset = start;
  *bus = start;
  *physical = start;
  return 0;
}

int sim_bus_bind(const void* address, std::uint32_t size, std::uint32_t* bus) {
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  char path[sizeof(SimBusTarget::path)] = {};
  std::uint64_t offset = 0;
  if (!sim_find_shared_mapping(reinterpret_cast<std::uintptr_t>(address), size, path, &offset)) return -1;
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  SimNodeLock lock(node);
  for (std::uint32_t i = 0; i < node->bus_count; i++) {
    const SimBusEntry& e = node->bus[i];
    if (e.kind == BusKind::object && e.offset == offset && e.size == size && std::strcmp(e.path, path) == 0) {
      *bus = e.bus;
      return 0;
    }
  }
  std::uint32_t in_page = static_cast<std::uint32_t>(offset % SIM_PAGE);
  std::uint32_t start;
  if (sim_bus_take(node, std::uint64_t{in_page} + size, &start) != 0) return -1;
  SimBusEntry& e = node->bus[node->bus_count++];
  e = SimBusEntry{};
  e.bus = start + in_page;
  e.size = size;
  e.kind = BusKind::object;
  e.offset = offset;
  std::memcpy(e.path, path, sizeof e.path);
  *bus = e.bus;
  return 0;
}

int sim_bus_target(std::uint64_t address, std::uint64_t length, SimBusTarget* target) {
  SimNodeRecord* node = sim_node();
  if (!node) return -1;
  SimNodeLock lock(node);
  int i = sim_bus_find(node, address, length);
  if (i >= 0 && node->bus[i].kind == BusKind::object) {
    const SimBusEntry& e = node->bus[i];
    target->ram = false;
    target->offset = e.offset + (address - e.bus);
    std::memcpy(target->path, e.path, sizeof target->path);
    return 0;
  }
  if (i == -2 || address + length > SIM_RAM_SIZE) {
    errno = ENXIO;
    return -1;
  }
  target->ram = true;
  target->offset = address;
  target->path[0] = '\0';
  return 0;
}

void* sim_bus_map(std::uint32_t bus_address, std::uint32_t length) {
  SimNodeRecord* node = sim_node();
  if (!node) return nullptr;
  int index;
  SimBusEntry entry;
  {
    SimNodeLock lock(node);
    index = sim_bus_find(node, bus_address, length);
    if (index >= 0) entry = node->bus[index];
  }
  if (index < 0) {
    errno = ENXIO;
    return nullptr;
  }
  if (entry.kind == BusKind::ram) {
    char* ram = sim_view(0);
    return ram ? ram + bus_address : nullptr;
  }
  std::lock_guard<std::mutex> guard(sim_cache_mutex);
  SimBusView& view = sim_bus_views[index];
  if (!view.base || view.bus != entry.bus || view.size != entry.size) {
    int fd = open(entry.path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::uint64_t in_page = entry.offset % SIM_PAGE;
    void* p = sim_map_fd(fd, entry.size + in_page, entry.offset - in_page);
    int saved = errno;
    close(fd);
    if (!p) {
      errno = saved;
      return nullptr;
    }
    view = {entry.bus, entry.size, static_cast<char*>(p) + in_page};
  }
  return view.base + (bus_address - entry.bus);
}
