// Tests of NetVars shared between processes: the lock across processes,
// freeNetVar with waiters and with views still held elsewhere, and a claim
// interrupted by a signal. Children are forked and never start threads.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "netvar/netVar.h"
#include "core/psem.h"
#include "testkit/test_children.h"
#include "testkit/testkit.h"

namespace {

std::uint32_t waiters_on(void* view) { return __atomic_load_n(&static_cast<psem_t*>(view)->waiters, __ATOMIC_SEQ_CST); }

int lock_value(void* view) {
  int value = -1;
  psem_getvalue(static_cast<psem_t*>(view), &value);
  return value;
}

// Three processes block in a claim; freeNetVar lets every one of them go, and
// from then on the lock behind their views (and the caller's) is gone.
TEST(NetVarShared, FreeNetVarReleasesBlockedClaimsAndOldViewsFailAfterwards) {
  void* view = getNetVar("Lock");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(claimNetVar(view), 0);
  TestChildren guard;
  std::vector<pid_t> children;
  for (int i = 0; i < 3; i++) {
    children.push_back(guard.fork([] {
      void* mine = getNetVar("Lock");
      if (!mine) return 10;
      claimNetVar(mine);  // released: 0 if it took the freeing post, else -1
      return claimNetVar(mine) == -1 ? 0 : 11;
    }));
  }
  ASSERT_TRUE(testkit_wait_until([&] { return waiters_on(view) == 3; }));

  EXPECT_EQ(freeNetVar("Lock"), 0);
  for (pid_t child : children) EXPECT_EQ(guard.wait(child), 0);

  EXPECT_EQ(claimNetVar(view), -1);
  EXPECT_EQ(postNetVar(view), -1);
  int value = 0;
  EXPECT_EQ(assignNetIntMem(view, 0, 1, 1), -1);
  EXPECT_EQ(readNetIntMem(view, 0, 1, &value), -1);
  EXPECT_EQ(unmapNetVar(view), 0);

  void* fresh = getNetVar("Lock");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(lock_value(fresh), 1);
  EXPECT_EQ(claimNetVar(fresh), 0);
  EXPECT_EQ(postNetVar(fresh), 0);
  unmapNetVar(fresh);
}

TEST(NetVarShared, FourProcessesIncrementingUnderTheLockLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kIncrements = 5000;
  ASSERT_EQ(assignNetInt("Counter", 0, 1, 0), 0);
  TestChildren guard;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    children.push_back(guard.fork([] {
      void* mine = getNetVar("Counter");
      int* counter = getNetIntIndexMem(mine, 0);
      if (!counter) return 10;
      for (int k = 0; k < kIncrements; k++) {
        if (claimNetVar(mine) != 0) return 11;
        int seen = *counter;
        *counter = seen + 1;
        if (postNetVar(mine) != 0) return 12;
      }
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(guard.wait(child, std::chrono::seconds(60)), 0);
  int total = 0;
  ASSERT_EQ(readNetInt("Counter", 0, 1, &total), 0);
  EXPECT_EQ(total, kProcesses * kIncrements);
}

// Several processes make their first access to the same fresh names at the
// same moment: one creates each variable, the others wait for it, and every
// access succeeds without a message (a racer must neither lose the exclusive
// create nor map a segment whose size or lock is not in place yet).
TEST(NetVarShared, ConcurrentFirstAccessesOfFreshNamesAllSucceed) {
  constexpr int kProcesses = 4;
  constexpr int kNames = 150;
  int* go = getNetIntMem("RaceStart");
  ASSERT_NE(go, nullptr);
  TestChildren guard;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; i++) {
    children.push_back(guard.fork([go, i] {
      if (!testkit_wait_until([&] { return __atomic_load_n(go, __ATOMIC_SEQ_CST) == 1; })) return 10;
      for (int k = 0; k < kNames; k++) {
        std::string name = "Race" + std::to_string(k);
        // Alternate the first operation so creators race readers and writers.
        if ((k + i) % 2 == 0) {
          if (assignNetInt(name.c_str(), 1 + i, 1, k) != 0) return 20;
        } else {
          int value = -1;
          if (readNetInt(name.c_str(), 0, 1, &value) != 0 || value != 0) return 21;
        }
      }
      return 0;
    }));
  }
  __atomic_store_n(go, 1, __ATOMIC_SEQ_CST);
  for (pid_t child : children) EXPECT_EQ(guard.wait(child, std::chrono::seconds(60)), 0);
  for (int k = 0; k < kNames; k++) {
    std::string name = "Race" + std::to_string(k);
    for (int i = 0; i < kProcesses; i++) {
      if ((k + i) % 2 != 0) continue;
      int value = -1;
      ASSERT_EQ(readNetInt(name.c_str(), 1 + i, 1, &value), 0);
      EXPECT_EQ(value, k) << name << " element " << 1 + i << ": a write went to a segment that was then replaced";
    }
  }
}

// The child keeps a memory view across the parent's freeNetVar: it still
// reads the old storage, while a new by-name access sees a fresh, zeroed
// variable that the old view cannot reach any more.
TEST(NetVarShared, ViewTakenBeforeFreeKeepsTheOldStorage) {
  ASSERT_EQ(assignNetInt("Old", 0, 1, 42), 0);
  int* sync = getNetIntMem("Sync");
  ASSERT_NE(sync, nullptr);
  TestChildren guard;
  pid_t child = guard.fork([] {
    int* old = getNetIntMem("Old");
    int* step = getNetIntMem("Sync");
    if (!old || !step) return 10;
    __atomic_store_n(step, 1, __ATOMIC_SEQ_CST);
    if (!testkit_wait_until([&] { return __atomic_load_n(step, __ATOMIC_SEQ_CST) == 2; })) return 11;
    if (*old != 42) return 12;
    int fresh = -1;
    if (readNetInt("Old", 0, 1, &fresh) != 0 || fresh != 0) return 13;
    *old = 99;
    return 0;
  });
  ASSERT_TRUE(testkit_wait_until([&] { return __atomic_load_n(sync, __ATOMIC_SEQ_CST) == 1; }));
  ASSERT_EQ(freeNetVar("Old"), 0);
  __atomic_store_n(sync, 2, __ATOMIC_SEQ_CST);
  EXPECT_EQ(guard.wait(child), 0);
  int value = -1;
  ASSERT_EQ(readNetInt("Old", 0, 1, &value), 0);
  EXPECT_EQ(value, 0);
}

void on_signal(int) {}

// A claim interrupted by a handler installed without SA_RESTART fails: the
// write it was for does not happen and the lock is not posted for it.
TEST(NetVarShared, InterruptedClaimFailsWithoutWritingOrPosting) {
  void* view = getNetVar("Busy");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(claimNetVar(view), 0);
  TestChildren guard;
  pid_t child = guard.fork([] {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, nullptr);
    void* mine = getNetVar("Busy");
    return assignNetIntMem(mine, 0, 1, 5) == -1 ? 0 : 1;
  });
  ASSERT_TRUE(testkit_wait_until([&] { return waiters_on(view) == 1; }));
  // Repeated, because a signal that lands just before the child sleeps is
  // handled without interrupting anything.
  int status = 0;
  ASSERT_TRUE(testkit_wait_until([&] {
    kill(child, SIGUSR1);
    return waitpid(child, &status, WNOHANG) == child;
  }));
  guard.forget(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(lock_value(view), 0) << "still held by this process alone";
  ASSERT_EQ(postNetVar(view), 0);
  EXPECT_EQ(lock_value(view), 1);
  int value = -1;
  ASSERT_EQ(readNetIntMem(view, 0, 1, &value), 0);
  EXPECT_EQ(value, 0);
  unmapNetVar(view);
}

}  // namespace
