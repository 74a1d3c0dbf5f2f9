// Task functions: the tick-based sleep of the statistics and heartbeat
// threads, and a lock that brackets a short critical section across every
// process of the node.
//
// The lock is a counting semaphore (initial value 1) in the 16-byte shared
// object "VXIlockSem", created by the first process that finds it missing
// and kept after the processes end. While a caller holds it, its priority is
// raised so that the section is left quickly.
//
// Priorities on Linux: the target's scheduler numbers (254 highest, 17
// normal) become nice values of the calling thread. "Highest" is the lowest
// nice value the thread may set (-20 with privileges, else the floor given
// by RLIMIT_NICE, never above the current value); "normal" is nice 0. The
// trace lines show the nice values asked for. A refused change is printed
// and the lock carries on without it.
//
// DESIGN: any thread may call taskLock/taskUnlock. The mapping of the shared
// object is made once per process under tm_map_mutex and published through an
// atomic pointer; the saved priority is per thread, because Linux nice values
// are. The lock outlives no holder (core/psem.h): a taskLock blocked behind
// a process that died holding it takes it over within a recheck period and
// says so on standard error. Creation uses O_EXCL, and a process that opens an object another one
// is still creating waits (bounded) until it is sized and initialised, so two
// racing first users never initialise the semaphore twice.
#include "support/taskMan.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/psem.h"
#include "core/shmobj.h"

int tmTraceMode = 0;

namespace {

constexpr const char* TM_LOCK_NAME = "VXIlockSem";
constexpr off_t TM_LOCK_SIZE = sizeof(psem_t);
constexpr int TM_NICE_HIGHEST = -20;
constexpr int TM_NICE_NORMAL = 0;
constexpr int TM_PRIO_UNKNOWN = INT_MIN;  // Linux nice -1 is a real value
// How long an opener waits for a racing creator to size and initialise.
constexpr auto TM_SETTLE_DEADLINE = std::chrono::seconds(2);

// Module state.
thread_local int oldPrio = TM_PRIO_UNKNOWN;  // caller's nice before taskLock
std::atomic<psem_t*> lockSem{nullptr};       // written once under tm_map_mutex
std::mutex tm_map_mutex;

__attribute__((format(printf, 1, 2))) void tm_trace(const char* format, ...) {
  if (!tmTraceMode) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// ---- priorities ----------------------------------------------------------

// Lowest nice value RLIMIT_NICE lets an unprivileged thread set.
int tm_nice_floor() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NICE, &rl) != 0) return INT_MAX;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= 40) return TM_NICE_HIGHEST;
  return 20 - static_cast<int>(rl.rlim_cur);
}

void tm_report_refused(const char* who, int nice, int err) {
  std::printf("%s: priority change to %d refused: %s\n", who, nice, std::strerror(err));
  std::fflush(stdout);
}

// The nice value of the calling thread, or TM_PRIO_UNKNOWN.
int tm_read_nice() {
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  return (nice == -1 && errno != 0) ? TM_PRIO_UNKNOWN : nice;
}

// Tries the highest priority first (it needs privileges), then the floor
// RLIMIT_NICE allows; already being at the highest reachable is no failure.
void tm_raise_priority() {
  oldPrio = tm_read_nice();
  int current = oldPrio == TM_PRIO_UNKNOWN ? INT_MAX : oldPrio;
  int floor = tm_nice_floor();
  for (int target : {TM_NICE_HIGHEST, floor}) {
    if (target >= current) continue;
    tm_trace("taskLock: setting priority to %d.\n", target);
    if (setpriority(PRIO_PROCESS, 0, target) == 0) return;
    int err = errno;
    if (target < floor && (err == EACCES || err == EPERM)) continue;
    tm_report_refused("taskLock", target, err);
    return;
  }
}

void tm_restore_priority() {
  int target = oldPrio == TM_PRIO_UNKNOWN ? TM_NICE_NORMAL : oldPrio;
  tm_trace("taskUnlock: setting priority to %d.\n", target);
  if (setpriority(PRIO_PROCESS, 0, target) != 0) tm_report_refused("taskUnlock", target, errno);
}

// ---- the shared lock object ----------------------------------------------

template <typename Pred>
bool tm_settle(Pred ready) {
  auto end = std::chrono::steady_clock::now() + TM_SETTLE_DEADLINE;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Maps the object and closes the descriptor; null on failure.
psem_t* tm_map(int fd) {
  void* p = mmap(nullptr, TM_LOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<psem_t*>(p);
}

// An object another process has created: mapping it before it has its
// length would fault on first touch, waiting on it before it is initialised
// would fail.
psem_t* tm_attach(int fd) {
  struct stat st {};
  if (!tm_settle([&] { return fstat(fd, &st) == 0 && st.st_size >= TM_LOCK_SIZE; })) {
    close(fd);
    return nullptr;
  }
  psem_t* sem = tm_map(fd);
  int value = 0;
  if (sem) tm_settle([&] { return psem_getvalue(sem, &value) == 0; });
  return sem;
}

psem_t* tm_create(int fd) {
  fchmod(fd, 0666);  // open to every user of the node, whatever the umask
  if (ftruncate(fd, TM_LOCK_SIZE) != 0) {
    close(fd);
    shmobj_unlink(TM_LOCK_NAME);  // a zero-length object would trap its next user
    return nullptr;
  }
  psem_t* sem = tm_map(fd);
  if (!sem) {
    shmobj_unlink(TM_LOCK_NAME);
    return nullptr;
  }
  tm_trace("taskLock: initialising semaphore area.\n");
  if (psem_init(sem, 1) != 0) {
    std::perror("sem_init lockSem failed");
    munmap(sem, TM_LOCK_SIZE);
    return nullptr;
  }
  return sem;
}

psem_t* tm_open_or_create() {
  // Opening and creating can race with another process doing the same; a
  // few rounds settle it one way or the other.
  for (int round = 0; round < 3; round++) {
    tm_trace("taskLock: opening semaphore area.\n");
    int fd = shmobj_open(TM_LOCK_NAME, O_RDWR, 0);
    if (fd >= 0) return tm_attach(fd);
    tm_trace("taskLock: creating semaphore area.\n");
    fd = shmobj_open(TM_LOCK_NAME, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return tm_create(fd);
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// The process's mapping of the lock object; with create, the object is made
// when missing. *map_failed tells an object that exists but could not be
// mapped from one that is not there.
psem_t* tm_lock_sem(bool create, bool* map_failed) {
  psem_t* sem = lockSem.load(std::memory_order_acquire);
  if (sem) return sem;
  std::lock_guard guard(tm_map_mutex);
  sem = lockSem.load(std::memory_order_relaxed);
  if (sem) return sem;
  if (create) {
    sem = tm_open_or_create();
  } else {
    int fd = shmobj_open(TM_LOCK_NAME, O_RDWR, 0);
    if (fd >= 0) {
      sem = tm_attach(fd);
      *map_failed = sem == nullptr;
    }
  }
  lockSem.store(sem, std::memory_order_release);
  return sem;
}

}  // namespace

std::uint32_t taskTicksToMicros(int ticks) {
  if (ticks <= 0) return 0;
  return static_cast<std::uint32_t>(ticks) * 50000u / 3u;
}

// A signal does not shorten the delay: the caller asked for a period.
int taskDelay(int ticks) {
  std::uint32_t micros = taskTicksToMicros(ticks);
  timespec left{static_cast<time_t>(micros / 1000000u), static_cast<long>(micros % 1000000u) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}

int taskLock() {
  tm_raise_priority();
  bool map_failed = false;
  psem_t* sem = tm_lock_sem(true, &map_failed);
  if (!sem) {
    tm_trace("taskLock: couldn't access semaphore.\n");
    return -1;
  }
  tm_trace("taskLock: waiting on semaphore.\n");
  int result = 0;
  int dead = 0;
  int taken = psem_lock(sem, &dead);
  if (taken < 0) {
    std::perror("sem_wait lockSem failed");
    result = -1;
  } else if (taken == 1) {
    std::fprintf(stderr, "taskLock: the holder of %s (pid %d) died holding it; lock taken over (%lu so far)\n",
                 TM_LOCK_NAME, dead, psem_stats().takeovers);
  }
  tm_trace("taskLock: got semaphore.\n");
  return result;
}

int taskUnlock() {
  bool map_failed = false;
  psem_t* sem = tm_lock_sem(false, &map_failed);
  int result = map_failed ? -1 : 0;
  if (sem) {
    tm_trace("taskUnlock: posting semaphore.\n");
    if (psem_unlock(sem) != 0) {
      std::perror("sem_post lockSem failed");
      result = -1;
    }
  } else {
    tm_trace("taskUnlock: No semaphore to post.\n");
  }
  tm_restore_priority();
  return result;
}
