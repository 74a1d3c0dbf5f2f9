// Process-shared 16-byte semaphore; see psem.h for layout and design.
#include "core/psem.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t PSEM_MAGIC = 0x5053454D;
constexpr std::uint32_t PSEM_DEAD = 0x80000000u;
constexpr std::uint32_t PSEM_VALUE_MAX = 0x7FFFFFFFu;

std::atomic_ref<std::uint32_t> psem_word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

bool psem_alive(psem_t* sem) {
  return sem && psem_word(sem->magic).load(std::memory_order_acquire) == PSEM_MAGIC;
}

long psem_futex(std::uint32_t* word, int op, std::uint32_t val) {
  return syscall(SYS_futex, word, op, val, nullptr, nullptr, 0);
}

// One attempt to take a unit; 1 taken, 0 value is zero, -1 destroyed.
int psem_take(psem_t* sem, std::uint32_t& seen) {
  auto count = psem_word(sem->count);
  seen = count.load(std::memory_order_relaxed);
  while (true) {
    if (seen & PSEM_DEAD) return -1;
    if (seen == 0) return 0;
    if (count.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  }
}

}  // namespace

int psem_init(psem_t* sem, unsigned value) {
  if (!sem || value > PSEM_VALUE_MAX) {
    errno = EINVAL;
    return -1;
  }
  psem_word(sem->count).store(value, std::memory_order_relaxed);
  psem_word(sem->waiters).store(0, std::memory_order_relaxed);
  sem->reserved = 0;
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
    waiters.fetch_add(1, std::memory_order_seq_cst);
    long rc = psem_futex(&sem->count, FUTEX_WAIT, 0);
    int err = errno;
    waiters.fetch_sub(1, std::memory_order_relaxed);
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
  if (psem_word(sem->waiters).load(std::memory_order_seq_cst) != 0) psem_futex(&sem->count, FUTEX_WAKE, 1);
  return 0;
}

int psem_getvalue(psem_t* sem, int* value) {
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
  psem_word(sem->count).fetch_or(PSEM_DEAD, std::memory_order_seq_cst);
  psem_futex(&sem->count, FUTEX_WAKE, INT_MAX);
  return 0;
}
