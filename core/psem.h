// A process-shared counting semaphore that fits in 16 bytes of shared memory.
//
// glibc's sem_t is 32 bytes, but a NetVar segment has only 16 bytes in front
// of its data area, and other programs on the node map segments by that
// layout. This is the lock kept there (and in any other shared record that
// needs one).
//
// Layout (host order, 16 bytes, must be zero-filled before psem_init):
//   0  u32  count word: low 31 bits the value, bit 31 set once destroyed
//   4  u32  number of processes/threads blocked in psem_wait or psem_lock
//   8  u32  magic 0x5053454D ("PSEM") once initialised
//  12  u32  holder: 0 when free or unknown; while psem_lock holds it, the
//           holding process: bits 0-21 its pid (the kernel's pids stay
//           below 2^22), bits 22-31 the low 10 bits of its start time in
//           clock ticks (core/procstart.h). Plain psem_wait/psem_post leave
//           it alone; psem_init clears it.
//
// DESIGN: waiters sleep on the count word with a (non-private) futex, so the
// kernel matches them across processes by the underlying object. Destroy sets
// bit 31 and wakes everybody; because the flag lives in the very word a waiter
// sleeps on, a waiter can never miss it, and every later wait or post through
// any mapping of that storage fails with EINVAL.
//
// DESIGN (locks a dead process cannot keep): a semaphore of value 1 used as a
// lock through psem_lock/psem_unlock records its holder at offset 12. The
// uncontended path adds one plain store to the holder word per lock and per
// unlock (same cache line as the count). A waiter never spins: it sleeps on
// the futex with a timeout (PSEM_RECHECK_MS) and, each time the timeout
// expires, looks at the holder. Only a holder word whose process is gone (no
// such pid, a zombie, or a pid now used by a process whose start time does
// not match the 10 bits recorded) is taken over, by a compare-and-swap of the
// holder word from exactly the value judged dead to the waiter's own: of two
// waiters that both judge the same holder dead, one swap succeeds and the
// other finds the winner's record, alive. The count stays 0 throughout, so a
// taker on the fast path can never slip in. A live holder, however slow, is
// never robbed: its word names a live pid with a matching start time.
//   Unlock clears the holder before it raises the count, so a new holder's
// record is never overwritten by the old one's clear. Two windows of a few
// instructions remain where a process killed by SIGKILL leaves the count at 0
// and the holder word 0 (between taking the count and recording itself,
// between clearing itself and raising the count); a holder word of 0 is
// never judged, so such a lock stays taken, as every lock did before. A pid
// reused by a process whose start time agrees in the 10 recorded bits (1 in
// 1024) looks alive: the lock waits for that process to end rather than rob
// it. Every process sharing the node's objects must see the same pids (one
// pid namespace); a process that cannot read its own /proc/self/stat
// records 0 and judges nobody.
#pragma once

#include <cstdint>

struct psem_t {
  std::uint32_t count;
  std::uint32_t waiters;
  std::uint32_t magic;
  std::uint32_t holder;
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

// --- The semaphore as a lock that outlives no holder -----------------------
// For a semaphore initialised to 1 and taken only through these two calls.

// How often a blocked psem_lock looks at the holder.
constexpr int PSEM_RECHECK_MS = 200;

// Takes the lock, recording the caller as holder. 0 when taken, 1 when taken
// over from a holder that died holding it (its pid stored in *dead_pid when
// not null: whatever it protects may be half-written), -1 with errno EINTR
// (a signal handler interrupted the wait) or EINVAL (destroyed or never
// initialised).
int psem_lock(psem_t* sem, int* dead_pid);
// Clears the holder and posts; errors as psem_post.
int psem_unlock(psem_t* sem);

// The pid recorded as holder, 0 for none or unknown.
int psem_holder_pid(psem_t* sem);
// The holder word psem_lock records for the calling process (0 when its
// start time cannot be read).
std::uint32_t psem_self_word();
// True when a holder word names a process that has ended (see DESIGN); a
// word of 0 is never judged dead.
bool psem_holder_dead(std::uint32_t word);

// Test seam: when set, called by a waiter between judging the holder dead
// and swapping the holder word, so that a test can line several waiters up
// there. Null in the programs.
extern void (*psem_before_takeover)();

// Counts of this process, for reports and tests.
struct PsemStats {
  unsigned long takeovers;  // locks taken over from a dead holder
  unsigned long rechecks;   // timed waits that expired and looked at the holder
};
PsemStats psem_stats();
