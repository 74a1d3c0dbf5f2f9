// NetVar segments: object naming, life cycle, the lock, and element access by
// type code. The typed wrappers and memory views are in netVarTyped.cpp.
//
// DESIGN: no state is cached; every getNetVar makes a new mapping that its
// caller owns. The lock is held only for the copy of one operation. Creation
// is not atomic with initialisation (create, size, zero, lock), so a first
// access that finds the object half made, or loses the exclusive create to
// another process, waits for that creator: it re-opens the name every
// millisecond until the segment is full size with its lock in place, for at
// most NETVAR_CREATOR_WAIT. Only a creator that died half way (or a foreign
// object) outlasts the wait and gives the failure.
//
// A claim outlives no holder (core/psem.h): a claim blocked behind a
// process that died inside the lock takes it over within a recheck period
// and says so on standard error, naming the NetVar, because that process
// may have left the data area half-written. The claim itself succeeds.
#include "netvar/netVar.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/psem.h"
#include "core/shmobj.h"
#include "core/sysreport.h"

int TraceNetVar = 0;

namespace {

constexpr int NETVAR_SCALARS = 504;
constexpr int NETVAR_STRINGS = 63;
constexpr int NETVAR_STRING_SLOT = 64;
constexpr int NETVAR_STRING_MAX = 63;
constexpr int NETVAR_SLOT = 8;
// How long a first access waits for another process's creation to finish.
constexpr long NETVAR_CREATOR_WAIT_MS = 2000;

// Holds "NetVar_" plus the longest name the shared-memory helper accepts.
using ObjectName = char[SHMOBJ_NAME_MAX + 2];

__attribute__((format(printf, 1, 2))) void netvar_trace(const char* format, ...) {
  if (!TraceNetVar) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

// Forms "NetVar_<name>"; false (errno ENAMETOOLONG, name cut short but
// terminated) when it does not fit.
bool netvar_object_name(const char* name, ObjectName& object) {
  int n = std::snprintf(object, sizeof object, "NetVar_%s", name);
  if (n >= static_cast<int>(sizeof object)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

psem_t* netvar_lock(void* view) { return static_cast<psem_t*>(view); }
unsigned char* netvar_data(void* view) { return static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET; }

// Bytes a scalar type stores per slot, 0 for a non-scalar or unknown code.
constexpr int netvar_scalar_width(int type) {
  constexpr int widths[] = {0, 4, 8, 4, 4, 4, 4, 2, 2, 1, 1};
  return type >= 1 && type <= 10 ? widths[type] : 0;
}

// Element count limit of a type: 63 strings, 4032 bytes, otherwise 504 slots
// (unknown codes are range-checked like scalars and fail later).
constexpr int netvar_limit(int type) {
  return type == NETVAR_STRING ? NETVAR_STRINGS : type == NETVAR_BLOCK ? NETVAR_DATA_SIZE : NETVAR_SCALARS;
}

// The shared range check of fill and copy; traces with the caller's prefix.
bool netvar_range_ok(const char* who, int index, int count, int type) {
  int limit = netvar_limit(type);
  if (index < 0 || index > limit - 1) {
    netvar_trace("%s: index (%d) out of range.\n", who, index);
    return false;
  }
  if (count < 0 || count > limit - index) {
    netvar_trace("%s: length (%d) out of range.\n", who, count);
    return false;
  }
  return true;
}

void netvar_fill(unsigned char* data, int index, int count, const void* source, int type) {
  if (int width = netvar_scalar_width(type)) {
    if (type == NETVAR_INT) netvar_trace("assignNetVarMem (int): accessing 0x%p.\n", data + NETVAR_SLOT * index);
    for (int k = index; k < index + count; k++) std::memcpy(data + NETVAR_SLOT * k, source, width);
  } else if (type == NETVAR_STRING) {
    netvar_trace("assignNetVarMem (string): accessing 0x%p.\n", data + NETVAR_STRING_SLOT * index);
    size_t n = strnlen(static_cast<const char*>(source), NETVAR_STRING_MAX);
    for (int k = index; k < index + count; k++) {
      std::memcpy(data + NETVAR_STRING_SLOT * k, source, n);
      data[NETVAR_STRING_SLOT * k + n] = 0;
    }
  } else {
    netvar_trace("assignNetVarMem (block): accessing 0x%p.\n", data + index);
    std::memset(data + index, *static_cast<const unsigned char*>(source), count);
  }
}

void netvar_copy_out(const unsigned char* data, int index, int count, void* destination, int type) {
  // A read of no elements may come with no buffer at all.
  if (count == 0) return;
  auto* out = static_cast<unsigned char*>(destination);
  if (int width = netvar_scalar_width(type)) {
    if (type == NETVAR_INT) netvar_trace("readNetVarMem (int): accessing 0x%p.\n", data + NETVAR_SLOT * index);
    for (int k = index; k < index + count; k++, out += width) std::memcpy(out, data + NETVAR_SLOT * k, width);
  } else if (type == NETVAR_STRING) {
    netvar_trace("readNetVarMem (string): accessing 0x%p.\n", data + NETVAR_STRING_SLOT * index);
    for (int k = index; k < index + count; k++) {
      const char* slot = reinterpret_cast<const char*>(data + NETVAR_STRING_SLOT * k);
      size_t n = strnlen(slot, NETVAR_STRING_MAX);
      std::memcpy(out, slot, n);
      out[n] = 0;
      out += n + 1;
    }
  } else {
    netvar_trace("readNetVarMem (block): accessing 0x%p.\n", data + index);
    std::memcpy(out, data + index, count);
  }
}

// An object shorter than a segment (its creator has not set the size yet, or
// died before doing so) must not be mapped: touching the missing pages would
// kill the process with SIGBUS. False with errno set.
bool netvar_segment_complete(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_size < NETVAR_SEGMENT_SIZE) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

constexpr bool netvar_known(int type) { return type >= NETVAR_FLOAT && type <= NETVAR_BLOCK; }

// The creating half of initNetVar. With quiet_if_taken, losing the exclusive
// create to another process is no failure worth a message: the caller waits
// for that creator instead (errno EEXIST).
void* netvar_create(const char* name, bool quiet_if_taken) {
  ObjectName object;
  bool fits = netvar_object_name(name, object);
  netvar_trace("initNetVar: calling shm_open %s.\n", object);
  int fd = fits ? shmobj_open(object, O_RDWR | O_CREAT | O_EXCL, 0666) : -1;
  if (fd < 0) {
    if (!(quiet_if_taken && errno == EEXIST)) sys_perrorf("initNetVar - Couldn't shm_open %s", object);
    return nullptr;
  }
  if (ftruncate(fd, NETVAR_SEGMENT_SIZE) != 0) {
    sys_perrorf("initNetVar - Couldn't ftruncate %s", object);
    shmobj_unlink(object);
    close(fd);
    return nullptr;
  }
  void* view = mmap(nullptr, NETVAR_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    sys_perrorf("initNetVar - Couldn't mmap %s", object);
    shmobj_unlink(object);
    close(fd);
    return nullptr;
  }
  std::memset(view, 0, NETVAR_SEGMENT_SIZE);
  // The lock's magic word is stored last (release): an opener that sees it
  // also sees the zero fill.
  if (psem_init(netvar_lock(view), 1) != 0) {
    sys_perrorf("initNetVar - Couldn't initialise %s", object);
    munmap(view, NETVAR_SEGMENT_SIZE);
    shmobj_unlink(object);
    close(fd);
    return nullptr;
  }
  close(fd);
  netvar_trace("initNetVar: (file %d) returns 0x%p (->0x%p).\n", fd, view,
               static_cast<char*>(view) + NETVAR_SEGMENT_SIZE - 1);
  return view;
}

enum class NetvarOpen { mapped, missing, unfinished, open_failed, map_failed };

// One attempt to map an existing segment that its creator has finished.
// The descriptor it used goes to fd (already closed), for the trace.
NetvarOpen netvar_open_once(const char* object, void*& view, int& fd) {
  view = nullptr;
  fd = shmobj_open(object, O_RDWR, 0666);
  if (fd < 0) return errno == ENOENT ? NetvarOpen::missing : NetvarOpen::open_failed;
  if (!netvar_segment_complete(fd)) {
    int err = errno;
    close(fd);
    errno = err;
    return err == EAGAIN ? NetvarOpen::unfinished : NetvarOpen::map_failed;
  }
  void* mapped = mmap(nullptr, NETVAR_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (mapped == MAP_FAILED) {
    errno = err;
    return NetvarOpen::map_failed;
  }
  int value = 0;
  if (psem_getvalue(netvar_lock(mapped), &value) != 0) {
    // Sized but its lock not in place yet (or destroyed by a freeNetVar
    // that is about to remove the name): look again.
    munmap(mapped, NETVAR_SEGMENT_SIZE);
    errno = EAGAIN;
    return NetvarOpen::unfinished;
  }
  view = mapped;
  return NetvarOpen::mapped;
}

// The NetVar a view maps, from the mapping's file in /proc/self/maps; only
// for the rare report of a takeover, so it may be slow. "?" when not found.
void netvar_name_of(void* view, char* name, std::size_t size) {
  std::snprintf(name, size, "?");
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return;
  char line[4400];  // a path may be as long as PATH_MAX
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t start = 0;
    int path_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%*x %*s %*s %*s %*s %n", &start, &path_at) < 1 || path_at == 0)
      continue;
    if (start != reinterpret_cast<std::uintptr_t>(view)) continue;
    line[std::strcspn(line, "\n")] = '\0';
    const char* file = std::strrchr(line + path_at, '/');
    file = file ? file + 1 : line + path_at;
    if (std::strncmp(file, "NetVar_", 7) == 0) file += 7;
    std::snprintf(name, size, "%s", file);
    break;
  }
  std::fclose(maps);
}

__attribute__((format(printf, 1, 2))) void netvar_warn(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fflush(stderr);
}

// Kept out of claimNetVar, whose uncontended path must stay as cheap as
// the lock itself (no name buffer on its stack).
[[gnu::cold, gnu::noinline]] void netvar_report_takeover(void* view, int dead) {
  char name[SHMOBJ_NAME_MAX + 1];
  netvar_name_of(view, name, sizeof name);
  netvar_warn("claimNetVar: NetVar %s: its lock holder (pid %d) died holding it; lock taken over (%lu so far), "
              "its data may be half-written\n",
              name, dead, psem_stats().takeovers);
}

long netvar_now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

}  // namespace

int netVarElements(int type) { return netvar_known(type) ? netvar_limit(type) : 0; }

void* initNetVar(const char* name) { return netvar_create(name, false); }

void* getNetVar(const char* name) {
  ObjectName object;
  bool fits = netvar_object_name(name, object);
  netvar_trace("getNetVar: calling shm_open %s.\n", object);
  if (!fits) {
    sys_perrorf("getNetVar - Couldn't shm_open %s", object);
    return nullptr;
  }
  long deadline = 0;
  void* view = nullptr;
  int fd = -1;
  while (true) {
    NetvarOpen state = netvar_open_once(object, view, fd);
    if (state == NetvarOpen::mapped) break;
    if (state == NetvarOpen::missing) {
      view = netvar_create(name, true);
      if (view) return view;
      if (errno != EEXIST) return nullptr;
      state = NetvarOpen::unfinished;  // another process won the create
    }
    if (state == NetvarOpen::open_failed) {
      sys_perrorf("getNetVar - Couldn't shm_open %s", object);
      return nullptr;
    }
    if (state == NetvarOpen::map_failed) {
      sys_perrorf("getNetVar - Couldn't mmap %s", object);
      return nullptr;
    }
    long now = netvar_now_ms();
    if (deadline == 0) deadline = now + NETVAR_CREATOR_WAIT_MS;
    if (now >= deadline) {
      errno = EAGAIN;
      sys_perrorf("getNetVar - Couldn't mmap %s", object);
      return nullptr;
    }
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  netvar_trace("getNetVar: (file %d) returns 0x%p (->0x%p).\n", fd, view,
               static_cast<char*>(view) + NETVAR_SEGMENT_SIZE - 1);
  return view;
}

int claimNetVar(void* view) {
  if (!view) return -1;
  int dead = 0;
  int taken = psem_lock(netvar_lock(view), &dead);
  if (taken < 0) return -1;
  if (taken == 1) netvar_report_takeover(view, dead);
  return 0;
}

int postNetVar(void* view) { return view ? psem_unlock(netvar_lock(view)) : -1; }

int unmapNetVar(void* view) {
  netvar_trace("unmapNetVar: 0x%p\n", view);
  return view ? munmap(view, NETVAR_SEGMENT_SIZE) : -1;
}

int assignNetVarMem(void* view, int index, int count, const void* source, int type) {
  if (!netvar_range_ok("assignNetVarMem", index, count, type)) return -1;
  if (claimNetVar(view) != 0) return -1;
  int result = 0;
  if (netvar_known(type)) {
    netvar_fill(netvar_data(view), index, count, source, type);
  } else {
    netvar_trace("assignNetVarMem: Unknown type 0x%x.\n", type);
    result = -1;
  }
  if (postNetVar(view) != 0) result = -1;
  netvar_trace("assignNetVarMem: returning %d.\n", result);
  return result;
}

int readNetVarMem(void* view, int index, int count, void* destination, int type) {
  netvar_trace("readNetVarMem: ptr is 0x%p.\n", view);
  if (!netvar_range_ok("readNetVarMem", index, count, type)) return -1;
  if (claimNetVar(view) != 0) return -1;
  int result = 0;
  if (netvar_known(type))
    netvar_copy_out(netvar_data(view), index, count, destination, type);
  else
    result = -1;
  if (postNetVar(view) != 0) result = -1;
  netvar_trace("readNetVarMem: returning %d.\n", result);
  return result;
}

int assignNetVar(const char* name, int index, int count, const void* source, int type) {
  void* view = getNetVar(name);
  int assigned = assignNetVarMem(view, index, count, source, type);
  int unmapped = freeNetVarMem(name, view);
  int result = (assigned != 0 || unmapped != 0) ? -1 : 0;
  netvar_trace("assignNetVar: returning %d.\n", result);
  return result;
}

int readNetVar(const char* name, int index, int count, void* destination, int type) {
  void* view = getNetVar(name);
  int copied = readNetVarMem(view, index, count, destination, type);
  netvar_trace("readNetVar: readNetVarMem returned %d.\n", copied);
  int unmapped = freeNetVarMem(name, view);
  netvar_trace("readNetVar: freeNetVarMem returned %d.\n", unmapped);
  int result = (copied != 0 || unmapped != 0) ? -1 : 0;
  netvar_trace("readNetVar: returning %d.\n", result);
  return result;
}

int releaseNetVar(const char* name) { return postNetVar(getNetVar(name)); }

// Releases every waiter, destroys the lock, unmaps and removes the name.
// Views other processes hold keep the old storage, whose claims now fail.
int freeNetVar(const char* name) {
  void* view = getNetVar(name);
  netvar_trace("freeNetVar: %s => 0x%p.\n", name, view);
  if (!view) {
    std::printf("freeNetVar: warning - couldn't find netVar  memory.\n");
  } else {
    psem_t* lock = netvar_lock(view);
    int value = 0;
    if (psem_getvalue(lock, &value) != 0) {
      if (TraceNetVar) sys_perrorf("freeNetVar: couldn't get sem value");
    } else {
      while (value == 0) {
        if (psem_post(lock) != 0) {
          sys_perrorf("freeNetVar: sem_post failed");
          break;
        }
        if (psem_getvalue(lock, &value) != 0) break;
      }
      netvar_trace("freeNetVar: sem value now = %d.\n", value);
    }
    if (psem_destroy(lock) != 0 && TraceNetVar) sys_perrorf("freeNetVar: sem_destroy failed");
    if (munmap(view, NETVAR_SEGMENT_SIZE) != 0 && TraceNetVar) sys_perrorf("freeNetVar: munmap failed");
  }
  ObjectName object;
  bool fits = netvar_object_name(name, object);
  netvar_trace("freeNetVar: calling shm_unlink %s.\n", object);
  int result = fits ? shmobj_unlink(object) : -1;
  if (result != 0 && TraceNetVar) sys_perrorf("freeNetVar: shm_unlink failed");
  return result;
}

void* getNetVarMem(const char* name) { return getNetVar(name); }

int freeNetVarMem(const char* name, void* view) {
  (void)name;
  netvar_trace("freeNetVarMem: calling unmapNetVar 0x%p.\n", view);
  return unmapNetVar(view);
}
