// Process-shared 16-byte semaphore; see psem.h for layout and design.
#include "core/psem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/procstart.h"

namespace {

// psem_alive treats any other value, the zero of fresh storage included, as not initialised.
constexpr std::uint32_t PSEM_MAGIC = 0x5053454D;
// Bit 31 of the count word: a value can never reach it by posting, because raise refuses past
// PSEM_VALUE_MAX.
constexpr std::uint32_t PSEM_DEAD = 0x80000000u;
constexpr std::uint32_t PSEM_VALUE_MAX = 0x7FFFFFFFu;
// A holder word is pid | (start & 0x3FF) << 22; for example, start 5000 gives the tag 904 in bits
// 22 to 31.
constexpr int PSEM_PID_BITS = 22;
constexpr std::uint32_t PSEM_PID_MASK = (1u << PSEM_PID_BITS) - 1;
constexpr std::uint32_t PSEM_TAG_MASK = 0x3FF;

// Module state (per process).
// The caller's holder word, bit 32 set once worked out; a forked child
// clears it (psem_forget_self), because it is another process.
std::atomic<std::uint64_t> psem_self{0};
// Counted in this process only and read by psem_stats.
std::atomic<unsigned long> psem_takeover_count{0};
std::atomic<unsigned long> psem_recheck_count{0};

// Run in the child after fork through pthread_atfork, so that its next psem_self_word computes the
// child's own pid and start time.
void psem_forget_self() { psem_self.store(0, std::memory_order_relaxed); }
// Registered when the library is loaded, before any fork of interest.
[[maybe_unused]] const int psem_atfork = pthread_atfork(nullptr, nullptr, psem_forget_self);

// Returns 0, the word that records nobody, for a pid wider than 22 bits or an unreadable start
// time; PROC_ENDED is negative, so it also gives 0.
std::uint32_t psem_word_of(int pid, long long start) {
  if (pid <= 0 || static_cast<std::uint32_t>(pid) > PSEM_PID_MASK || start < 0) return 0;
  return static_cast<std::uint32_t>(pid) | (static_cast<std::uint32_t>(start) & PSEM_TAG_MASK) << PSEM_PID_BITS;
}

// Atomic access to a plain u32 field, which keeps the 16-byte shared layout unchanged.
std::atomic_ref<std::uint32_t> psem_word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

bool psem_alive(psem_t* sem) {
  return sem && psem_word(sem->magic).load(std::memory_order_acquire) == PSEM_MAGIC;
}

// The ops passed carry no private flag, so waiters in different processes that map the same
// storage meet on one futex.
long psem_futex(std::uint32_t* word, int op, std::uint32_t val, const timespec* timeout = nullptr) {
  return syscall(SYS_futex, word, op, val, timeout, nullptr, 0);
}

// One attempt to take a unit; 1 taken, 0 value is zero, -1 destroyed.
int psem_take(psem_t* sem, std::uint32_t& seen) {
  auto count = psem_word(sem->count);
  seen = count.load(std::memory_order_relaxed);
  while (true) {
    // Checked on every round: a failed compare-exchange reloads seen, and destroy may have set the
    // flag in between.
    if (seen & PSEM_DEAD) return -1;
    if (seen == 0) return 0;
    // The weak form can fail spuriously; the loop then retries with the value just loaded.
    if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  }
}

// Adds one to the count of a live semaphore and wakes one waiter.
int psem_raise(psem_t* sem) {
  auto count = psem_word(sem->count);
  std::uint32_t seen = count.load(std::memory_order_relaxed);
  do {
    if (seen & PSEM_DEAD) {
      errno = EINVAL;
      return -1;
    }
    if (seen == PSEM_VALUE_MAX) {
      errno = EOVERFLOW;
      return -1;
    }
  } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
  // Both this increment and a waiter's registration are seq_cst, so either the waiter's FUTEX_WAIT
  // finds the count no longer 0 and returns at once, or this load sees it registered and wakes it.
  if (psem_word(sem->waiters).load(std::memory_order_seq_cst) != 0) psem_futex(&sem->count, FUTEX_WAKE, 1);
  return 0;
}

}  // namespace

int psem_init(psem_t* sem, unsigned value) {
  if (!sem || value > PSEM_VALUE_MAX) {
    errno = EINVAL;
    return -1;
  }
  psem_word(sem->count).store(value, std::memory_order_relaxed);
  psem_word(sem->waiters).store(0, std::memory_order_relaxed);
  psem_word(sem->holder).store(0, std::memory_order_relaxed);
  // The magic is stored last, with release, so a process that sees it also sees the other fields
  // set.
  psem_word(sem->magic).store(PSEM_MAGIC, std::memory_order_release);
  return 0;
}

int psem_trywait(psem_t* sem) {
  std::uint32_t seen;
  int r = psem_alive(sem) ? psem_take(sem, seen) : -1;
  if (r == 1) return 0;
  errno = r == 0 ? EAGAIN : EINVAL;
  return -1;
}

int psem_wait(psem_t* sem) {
  if (!psem_alive(sem)) {
    errno = EINVAL;
    return -1;
  }
  auto waiters = psem_word(sem->waiters);
  while (true) {
    std::uint32_t seen;
    int r = psem_take(sem, seen);
    if (r == 1) return 0;
    if (r < 0) {
      errno = EINVAL;
      return -1;
    }
    // The waiter registers before sleeping. FUTEX_WAIT expects 0, so a post made since the take
    // makes it return at once.
    waiters.fetch_add(1, std::memory_order_seq_cst);
    long rc = psem_futex(&sem->count, FUTEX_WAIT, 0);
    int err = errno;
    waiters.fetch_sub(1, std::memory_order_relaxed);
    // Any other return, a wake by post or a changed count included, loops back to take; a destroy
    // then makes take return -1.
    if (rc == -1 && err == EINTR) {
      errno = EINTR;
      return -1;
    }
  }
}

int psem_post(psem_t* sem) {
  if (!psem_alive(sem)) {
    errno = EINVAL;
    return -1;
  }
  return psem_raise(sem);
}

int psem_getvalue(psem_t* sem, int* value) {
  // Storage that was never initialised and a destroyed semaphore both end in EINVAL.
  std::uint32_t seen = psem_alive(sem) ? psem_word(sem->count).load(std::memory_order_relaxed) : PSEM_DEAD;
  if (seen & PSEM_DEAD) {
    errno = EINVAL;
    return -1;
  }
  *value = static_cast<int>(seen);
  return 0;
}

int psem_destroy(psem_t* sem) {
  if (!psem_alive(sem)) {
    errno = EINVAL;
    return -1;
  }
  // The flag goes into the word that waiters sleep on, and waking INT_MAX releases all of them;
  // each next take then returns -1.
  psem_word(sem->count).fetch_or(PSEM_DEAD, std::memory_order_seq_cst);
  psem_futex(&sem->count, FUTEX_WAKE, INT_MAX);
  return 0;
}

void (*psem_before_takeover)() = nullptr;

std::uint32_t psem_self_word() {
  std::uint64_t known = psem_self.load(std::memory_order_relaxed);
  // Bit 32 marks the word as computed, so a word of 0 from an unreadable start time is cached too.
  if (known >> 32) return static_cast<std::uint32_t>(known);
  const int pid = static_cast<int>(getpid());
  const std::uint32_t word = psem_word_of(pid, proc_start_time(pid));
  psem_self.store(std::uint64_t{1} << 32 | word, std::memory_order_relaxed);
  return word;
}

bool psem_holder_dead(std::uint32_t word) {
  if (word == 0) return false;
  const int pid = static_cast<int>(word & PSEM_PID_MASK);
  const long long start = proc_start_time(pid);
  if (start == PROC_ENDED) return true;
  // Only the low 10 bits are compared: a reused pid whose start time differs in them is judged
  // dead.
  if (start >= 0) return (static_cast<std::uint32_t>(start) & PSEM_TAG_MASK) != word >> PSEM_PID_BITS;
  // Not in /proc: gone, or hidden from this user (then it answers EPERM).
  return kill(pid, 0) != 0 && errno == ESRCH;
}

int psem_holder_pid(psem_t* sem) {
  // Only the pid bits are returned; the start-time tag is dropped.
  std::uint32_t word = psem_word(sem->holder).load(std::memory_order_relaxed);
  return static_cast<int>(word & PSEM_PID_MASK);
}

PsemStats psem_stats() {
  return {psem_takeover_count.load(std::memory_order_relaxed), psem_recheck_count.load(std::memory_order_relaxed)};
}

namespace {

// The holder found dead is replaced by the caller, unless the lock has been
// posted meanwhile (the count is no longer 0) or another waiter was first
// (the word is no longer the one judged).
bool psem_take_over(psem_t* sem, std::uint32_t me, int* dead_pid) {
  auto holder = psem_word(sem->holder);
  std::uint32_t word = holder.load(std::memory_order_acquire);
  // A caller that records 0 never takes over, and a holder word equal to the caller's own is never
  // judged.
  if (me == 0 || word == me || !psem_holder_dead(word)) return false;
  // A nonzero count means the lock was posted; the caller's next take in the loop gets it
  // normally.
  if (psem_word(sem->count).load(std::memory_order_acquire) != 0) return false;
  if (psem_before_takeover) psem_before_takeover();
  // The swap succeeds only from exactly the word judged dead, so of two waiters, one succeeds and
  // the other sleeps again. The count stays 0, so the new holder owns the lock without taking a
  // unit.
  if (!holder.compare_exchange_strong(word, me, std::memory_order_acq_rel, std::memory_order_relaxed)) return false;
  psem_takeover_count.fetch_add(1, std::memory_order_relaxed);
  if (dead_pid) *dead_pid = static_cast<int>(word & PSEM_PID_MASK);
  return true;
}

int psem_lock_slow(psem_t* sem, std::uint32_t me, int* dead_pid) {
  auto waiters = psem_word(sem->waiters);
  while (true) {
    std::uint32_t seen;
    int r = psem_take(sem, seen);
    if (r == 1) {
      psem_word(sem->holder).store(me, std::memory_order_relaxed);
      return 0;
    }
    if (r < 0) {
      errno = EINVAL;
      return -1;
    }
    waiters.fetch_add(1, std::memory_order_seq_cst);
    // 200 ms gives {0, 200000000}, below one second as tv_nsec requires.
    const timespec period{0, PSEM_RECHECK_MS * 1000000L};
    long rc = psem_futex(&sem->count, FUTEX_WAIT, 0, &period);
    int err = errno;
    waiters.fetch_sub(1, std::memory_order_relaxed);
    if (rc == -1 && err == EINTR) {
      errno = EINTR;
      return -1;
    }
    // Only an expired timeout looks at the holder; a wake by a post loops back to take.
    if (rc == -1 && err == ETIMEDOUT) {
      psem_recheck_count.fetch_add(1, std::memory_order_relaxed);
      if (psem_take_over(sem, me, dead_pid)) return 1;
    }
  }
}

}  // namespace

int psem_lock(psem_t* sem, int* dead_pid) {
  if (!psem_alive(sem)) {
    errno = EINVAL;
    return -1;
  }
  const std::uint32_t me = psem_self_word();
  std::uint32_t seen;
  if (psem_take(sem, seen) == 1) {
    psem_word(sem->holder).store(me, std::memory_order_relaxed);
    return 0;
  }
  return psem_lock_slow(sem, me, dead_pid);
}

int psem_unlock(psem_t* sem) {
  if (!psem_alive(sem)) {
    errno = EINVAL;
    return -1;
  }
  // The holder is cleared before the count is raised, so a new holder's record, stored after its
  // take, is never overwritten by this clear.
  psem_word(sem->holder).store(0, std::memory_order_relaxed);
  return psem_raise(sem);
}
