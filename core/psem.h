// A process-shared counting semaphore that fits in 16 bytes of shared memory.
//
// glibc's sem_t is 32 bytes, but a NetVar segment has only 16 bytes in front
// of its data area, and other programs on the node map segments by that
// layout. This is the lock kept there (and in any other shared record that
// needs one).
//
// Layout (host order, 16 bytes, must be zero-filled before psem_init):
//   0  u32  count word: low 31 bits the value, bit 31 set once destroyed
//   4  u32  number of processes/threads blocked in psem_wait
//   8  u32  magic 0x5053454D ("PSEM") once initialised
//  12  u32  reserved, 0
//
// DESIGN: waiters sleep on the count word with a (non-private) futex, so the
// kernel matches them across processes by the underlying object. Destroy sets
// bit 31 and wakes everybody; because the flag lives in the very word a waiter
// sleeps on, a waiter can never miss it, and every later wait or post through
// any mapping of that storage fails with EINVAL.
#pragma once

#include <cstdint>

struct psem_t {
  std::uint32_t count;
  std::uint32_t waiters;
  std::uint32_t magic;
  std::uint32_t reserved;
};
static_assert(sizeof(psem_t) == 16);

// 0, or -1 with errno (EINVAL for a value above the maximum).
int psem_init(psem_t* sem, unsigned value);
// Blocks while the value is 0. -1 with errno EINTR when a signal handler
// interrupted the wait, EINVAL when the semaphore is destroyed or was never
// initialised.
int psem_wait(psem_t* sem);
// Non-blocking wait: -1 with EAGAIN when the value is 0.
int psem_trywait(psem_t* sem);
// Adds one and wakes one waiter. -1 with EINVAL (destroyed) or EOVERFLOW.
int psem_post(psem_t* sem);
// Stores the current value. -1 with EINVAL when destroyed.
int psem_getvalue(psem_t* sem, int* value);
// Marks the semaphore destroyed and wakes all waiters (their waits fail).
int psem_destroy(psem_t* sem);
