// Tests of the 16-byte process-shared semaphore that serves as the NetVar
// lock: value, waits and posts, wake-up of one or all waiters across
// processes, interruption by signals, and mutual exclusion between threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "core/psem.h"
#include "testkit/test_children.h"
#include "testkit/testkit.h"

namespace {

// A semaphore and a counter in memory shared with forked children.
struct Shared {
  psem_t sem;
  std::uint32_t passed;
  std::uint32_t signalled;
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
  psem_t sem{};
  ASSERT_EQ(psem_init(&sem, 1), 0);
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int k = 0; k < kIncrements; k++) {
        if (psem_wait(&sem) != 0) return;
        counter = counter + 1;
        psem_post(&sem);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kIncrements);
  int v = 0;
  EXPECT_EQ(psem_getvalue(&sem, &v), 0);
  EXPECT_EQ(v, 1);
}

}  // namespace
