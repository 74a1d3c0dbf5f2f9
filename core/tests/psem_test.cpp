// Tests of the 16-byte process-shared semaphore that serves as the NetVar
// lock: value, waits and posts, wake-up of one or all waiters across
// processes, interruption by signals, and mutual exclusion between threads;
// as a lock, the judgement of its recorded holder and the takeover from a
// holder killed inside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/procstart.h"
#include "core/psem.h"
#include "testkit/test_children.h"
#include "testkit/testkit.h"

namespace {

// A semaphore and a counter in memory shared with forked children.
struct Shared {
  psem_t sem;
  std::uint32_t passed;
  std::uint32_t signalled;
  std::uint32_t recorded;
};

class PsemShared : public testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared = static_cast<Shared*>(p);
  }
  void TearDown() override { munmap(shared, sizeof(Shared)); }

  std::uint32_t waiters() const { return __atomic_load_n(&shared->sem.waiters, __ATOMIC_SEQ_CST); }
  std::uint32_t passed() const { return __atomic_load_n(&shared->passed, __ATOMIC_SEQ_CST); }
  int value() const {
    int v = -1;
    psem_getvalue(&shared->sem, &v);
    return v;
  }
  // A child that waits once, counts its passage and exits 0 when the wait
  // gave the expected result.
  pid_t waiting_child(int expected) {
    Shared* s = shared;
    return children.fork([s, expected] {
      int r = psem_wait(&s->sem);
      if (r == 0) __atomic_fetch_add(&s->passed, 1, __ATOMIC_SEQ_CST);
      return r == expected ? 0 : 1;
    });
  }

  Shared* shared = nullptr;
  TestChildren children;
};

TEST_F(PsemShared, ValueFollowsWaitsAndPosts) {
  psem_t* sem = &shared->sem;
  ASSERT_EQ(psem_init(sem, 2), 0);
  EXPECT_EQ(value(), 2);
  EXPECT_EQ(psem_trywait(sem), 0);
  EXPECT_EQ(psem_wait(sem), 0);
  EXPECT_EQ(value(), 0);
  errno = 0;
  EXPECT_EQ(psem_trywait(sem), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(psem_post(sem), 0);
  EXPECT_EQ(value(), 1);

  ASSERT_EQ(psem_init(sem, 0x7FFFFFFF), 0);
  errno = 0;
  EXPECT_EQ(psem_post(sem), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  errno = 0;
  EXPECT_EQ(psem_init(sem, 0x80000000u), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(PsemShared, ZeroedMemoryIsNotASemaphore) {
  psem_t* sem = &shared->sem;  // fresh anonymous memory: all zero
  int v = 0;
  EXPECT_EQ(psem_wait(sem), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(psem_trywait(sem), -1);
  EXPECT_EQ(psem_post(sem), -1);
  EXPECT_EQ(psem_getvalue(sem, &v), -1);
  EXPECT_EQ(psem_destroy(sem), -1);
}

// Each post lets exactly one of two blocked processes through.
TEST_F(PsemShared, PostWakesOneWaiter) {
  ASSERT_EQ(psem_init(&shared->sem, 0), 0);
  pid_t a = waiting_child(0);
  pid_t b = waiting_child(0);
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 2; }));

  ASSERT_EQ(psem_post(&shared->sem), 0);
  ASSERT_TRUE(testkit_wait_until([&] { return passed() == 1; }));
  EXPECT_EQ(value(), 0) << "the one unit went to the one that passed";
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 1; }));
  EXPECT_EQ(passed(), 1u);

  ASSERT_EQ(psem_post(&shared->sem), 0);
  EXPECT_EQ(children.wait(a), 0);
  EXPECT_EQ(children.wait(b), 0);
  EXPECT_EQ(passed(), 2u);
  EXPECT_EQ(value(), 0);
}

TEST_F(PsemShared, DestroyWakesAllWaitersAndLaterCallsFail) {
  ASSERT_EQ(psem_init(&shared->sem, 0), 0);
  std::vector<pid_t> waiting;
  for (int i = 0; i < 3; i++) waiting.push_back(waiting_child(-1));
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 3; }));

  ASSERT_EQ(psem_destroy(&shared->sem), 0);
  for (pid_t child : waiting) EXPECT_EQ(children.wait(child), 0);
  EXPECT_EQ(passed(), 0u);
  int v = 0;
  for (auto call : {+[](psem_t* s) { return psem_wait(s); }, +[](psem_t* s) { return psem_trywait(s); },
                    +[](psem_t* s) { return psem_post(s); }}) {
    errno = 0;
    EXPECT_EQ(call(&shared->sem), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(psem_getvalue(&shared->sem, &v), -1);
}

Shared* signal_target = nullptr;
void count_signal(int) { __atomic_fetch_add(&signal_target->signalled, 1, __ATOMIC_SEQ_CST); }

// A child blocked in a wait, with count_signal installed for SIGUSR1; it
// exits 0 when the wait succeeded, 2 when a signal interrupted it.
pid_t signalled_waiter(TestChildren& children, Shared* s, int flags) {
  signal_target = s;
  return children.fork([s, flags] {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(SIGUSR1, &action, nullptr);
    int r = psem_wait(&s->sem);
    return r == 0 ? 0 : errno == EINTR ? 2 : 3;
  });
}

TEST_F(PsemShared, SignalWithoutRestartInterruptsAWait) {
  ASSERT_EQ(psem_init(&shared->sem, 0), 0);
  pid_t child = signalled_waiter(children, shared, 0);
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 1; }));
  // Sent until one lands while the child sleeps: one that arrives just
  // before is handled without interrupting anything.
  int status = 0;
  ASSERT_TRUE(testkit_wait_until([&] {
    kill(child, SIGUSR1);
    return waitpid(child, &status, WNOHANG) == child;
  }));
  children.forget(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(value(), 0);
}

TEST_F(PsemShared, SignalWithRestartDoesNotEndAWait) {
  // ThreadSanitizer runs a handler only at the next call it intercepts, never
  // inside the raw futex wait, so the handler count below would never move.
  if (testkit_under_tsan) GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
  ASSERT_EQ(psem_init(&shared->sem, 0), 0);
  pid_t child = signalled_waiter(children, shared, SA_RESTART);
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 1; }));
  ASSERT_TRUE(testkit_wait_until([&] {
    kill(child, SIGUSR1);
    return __atomic_load_n(&shared->signalled, __ATOMIC_SEQ_CST) >= 3;
  }));
  ASSERT_TRUE(testkit_wait_until([&] { return waiters() == 1; })) << "back asleep after the handlers";
  ASSERT_EQ(psem_post(&shared->sem), 0);
  EXPECT_EQ(children.wait(child), 0);
  EXPECT_EQ(value(), 0);
}

TEST(Psem, ThreadsCountingUnderTheLockLoseNothing) {
  struct Use {
    const char* name;
    int (*take)(psem_t*);
    int (*give)(psem_t*);
  };
  constexpr Use uses[] = {
      {"wait/post", [](psem_t* s) { return psem_wait(s); }, [](psem_t* s) { return psem_post(s); }},
      {"lock/unlock", [](psem_t* s) { return psem_lock(s, nullptr); }, [](psem_t* s) { return psem_unlock(s); }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.name);
    psem_t sem{};
    ASSERT_EQ(psem_init(&sem, 1), 0);
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        for (int k = 0; k < kIncrements; k++) {
          if (use.take(&sem) != 0) return;
          counter = counter + 1;
          use.give(&sem);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, long{kThreads} * kIncrements);
    int v = 0;
    EXPECT_EQ(psem_getvalue(&sem, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(psem_holder_pid(&sem), 0) << "unlocked: no holder recorded";
  }
}

// --- The semaphore as a lock that outlives no holder -------------------------

constexpr std::uint32_t kPidMask = (1u << 22) - 1;
std::uint32_t* meeting = nullptr;  // where waiters meet before a takeover

// A child that records its holder word in *word and exits; reaped or left a
// zombie, it is a holder that has died.
std::uint32_t word_of_ended_child(TestChildren& children, std::uint32_t* word, bool reap) {
  pid_t child = children.fork([word] {
    __atomic_store_n(word, psem_self_word(), __ATOMIC_SEQ_CST);
    return 0;
  });
  if (reap) {
    children.wait(child);
  } else {
    EXPECT_TRUE(testkit_wait_until([&] { return proc_start_time(child) == PROC_ENDED; }));
  }
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

// The state letter of /proc/<pid>/stat, or '?'.
char proc_state(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return '?';
  char line[512] = "";
  char* got = std::fgets(line, sizeof line, f);
  std::fclose(f);
  const char* close = got ? std::strrchr(line, ')') : nullptr;
  return close && close[1] == ' ' ? close[2] : '?';
}

// A child whose first thread records its holder word and ends (the thread
// alone, as pthread_exit would, but without unwinding through the test
// framework) while a second thread lives on: /proc marks it a zombie, but it
// is alive and may hold a lock. Killed when the test ends.
std::uint32_t word_of_child_without_first_thread(TestChildren& children, std::uint32_t* word, pid_t* pid) {
  *pid = children.fork([word]() -> int {
    pthread_t other;
    if (pthread_create(&other, nullptr, [](void*) -> void* { while (true) pause(); }, nullptr) != 0) return 1;
    __atomic_store_n(word, psem_self_word(), __ATOMIC_SEQ_CST);
    syscall(SYS_exit, 0);
    return 2;
  });
  EXPECT_TRUE(testkit_wait_until([&] { return __atomic_load_n(word, __ATOMIC_SEQ_CST) != 0 && proc_state(*pid) == 'Z'; }));
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

TEST_F(PsemShared, HolderIsJudgedByPidAndStartTime) {
  const std::uint32_t me = psem_self_word();
  ASSERT_NE(me, 0u);
  ASSERT_EQ(static_cast<pid_t>(me & kPidMask), getpid());
  const std::uint32_t zombie_word = word_of_ended_child(children, &shared->passed, false);
  const pid_t zombie = static_cast<pid_t>(zombie_word & kPidMask);
  const std::uint32_t reaped_word = word_of_ended_child(children, &shared->signalled, true);
  pid_t threaded = 0;
  std::uint32_t threaded_word = 0;
  // Under ThreadSanitizer a forked child of a test may not start threads
  // (the case then judges a word of 0, never dead).
  if (!testkit_under_tsan) threaded_word = word_of_child_without_first_thread(children, &shared->recorded, &threaded);
  struct Case {
    const char* name;
    std::uint32_t word;
    bool dead;
  };
  const Case cases[] = {
      {"no holder recorded", 0, false},
      {"this live process", me, false},
      {"this pid, another start time (pid reused)", me ^ (1u << 22), true},
      {"a zombie not yet reaped", zombie_word, true},
      {"a reaped process", reaped_word, true},
      {"a live process whose first thread has exited", threaded_word, false},
  };
  for (const Case& c : cases) EXPECT_EQ(psem_holder_dead(c.word), c.dead) << c.name;
  children.wait(zombie);
}

// A child takes the lock (recording itself, not the parent it was forked
// from) and is killed inside it. Four waiters then all judge the dead holder
// and meet (the test seam) before any of them swaps the holder word: exactly
// one takes it over, the others get it in turn from the one before, and
// never are two inside at once.
TEST_F(PsemShared, ExactlyOneWaiterTakesOverFromAKilledHolder) {
  ASSERT_EQ(psem_init(&shared->sem, 1), 0);
  ASSERT_NE(psem_self_word(), 0u);  // worked out here, before the forks
  Shared* s = shared;
  pid_t holder = children.fork([s]() -> int {
    if (psem_lock(&s->sem, nullptr) != 0) return 1;
    __atomic_store_n(&s->signalled, 1, __ATOMIC_SEQ_CST);
    while (true) pause();
  });
  ASSERT_TRUE(testkit_wait_until([&] { return __atomic_load_n(&s->signalled, __ATOMIC_SEQ_CST) == 1; }));
  EXPECT_EQ(psem_holder_pid(&s->sem), holder);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(children.wait(holder), 128 + SIGKILL);

  constexpr int kWaiters = 4;
  __atomic_store_n(&s->signalled, 0, __ATOMIC_SEQ_CST);
  // passed counts the waiters inside; bit 16 marks two inside at once.
  std::vector<pid_t> waiting;
  for (int i = 0; i < kWaiters; i++) {
    waiting.push_back(children.fork([s] {
      meeting = &s->signalled;
      psem_before_takeover = [] {
        __atomic_fetch_add(meeting, 1, __ATOMIC_SEQ_CST);
        testkit_wait_until([] { return __atomic_load_n(meeting, __ATOMIC_SEQ_CST) >= kWaiters; });
      };
      int dead = 0;
      int r = psem_lock(&s->sem, &dead);
      if (r < 0) return 9;
      if (__atomic_fetch_add(&s->passed, 1, __ATOMIC_SEQ_CST) != 0) __atomic_fetch_or(&s->passed, 1u << 16, __ATOMIC_SEQ_CST);
      if (psem_holder_pid(&s->sem) != getpid()) return 8;
      for (int k = 0; k < 100; k++) sched_yield();
      __atomic_fetch_sub(&s->passed, 1, __ATOMIC_SEQ_CST);
      psem_unlock(&s->sem);
      return r == 1 && dead == 0 ? 10 : r == 1 ? 1 : 0;
    }));
  }

  int took_over = 0;
  for (pid_t child : waiting) {
    int status = children.wait(child);
    EXPECT_TRUE(status == 0 || status == 1) << "waiter status " << status;
    took_over += status == 1;
  }
  EXPECT_EQ(__atomic_load_n(&s->signalled, __ATOMIC_SEQ_CST), std::uint32_t{kWaiters}) << "all judged it dead";
  EXPECT_EQ(took_over, 1);
  EXPECT_EQ(passed() & (1u << 16), 0u) << "two waiters held the lock at once";
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(psem_holder_pid(&s->sem), 0);
}

// A holder that is alive but slow keeps the lock through any number of the
// waiter's rechecks, and hands it over normally.
TEST_F(PsemShared, ALiveSlowHolderIsNeverRobbed) {
  ASSERT_EQ(psem_init(&shared->sem, 1), 0);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  Shared* s = shared;
  const int go_read = go[0], go_write = go[1];
  pid_t holder = children.fork([s, go_read, go_write] {
    close(go_write);
    if (psem_lock(&s->sem, nullptr) != 0) return 1;
    __atomic_store_n(&s->signalled, 1, __ATOMIC_SEQ_CST);
    char byte;
    if (read(go_read, &byte, 1) != 1) return 2;
    return psem_unlock(&s->sem) == 0 ? 0 : 3;
  });
  close(go[0]);
  ASSERT_TRUE(testkit_wait_until([&] { return __atomic_load_n(&s->signalled, __ATOMIC_SEQ_CST) == 1; }));

  const PsemStats before = psem_stats();
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = psem_lock(&s->sem, nullptr); });
  ASSERT_TRUE(testkit_wait_until([&] { return psem_stats().rechecks >= before.rechecks + 3; }));
  EXPECT_EQ(result.load(), -2) << "the waiter got in while the holder held";
  EXPECT_EQ(psem_holder_pid(&s->sem), holder);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(children.wait(holder), 0);
  EXPECT_EQ(psem_stats().takeovers, before.takeovers);
  EXPECT_EQ(psem_holder_pid(&s->sem), getpid());
  EXPECT_EQ(psem_unlock(&s->sem), 0);
}

}  // namespace
