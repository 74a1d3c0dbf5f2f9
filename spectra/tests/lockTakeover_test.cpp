// The node's three shared locks (a NetVar's, the spectrum registry's and the
// task lock) outlive no holder: a process killed while it holds one no
// longer blocks every later user. Each is held by a child that is then killed
// inside it; the next user, in another child, must get through (bounded by
// the wait for that child, a hang fails) and must say once, on standard
// error, which lock it took over from which pid.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "spectra/sasOwner.h"
#include "support/taskMan.h"
#include "testkit/test_children.h"
#include "testkit/testkit.h"

namespace {

int hold_netvar_lock(const char* name) {
  void* view = getNetVar(name);
  return view ? claimNetVar(view) : -1;
}

// Twice, so that the second use shows the lock is whole again.
int use_netvar() {
  for (int value : {77, 78}) {
    int back = 0;
    if (assignNetInt("Held", 3, 1, value) != 0 || readNetInt("Held", 3, 1, &back) != 0) return 1;
    if (back != value) return 2;
  }
  return 0;
}

int use_registry() {
  std::string error;
  int block = -1, slot = -1;
  if (sasCreateSpectrum("Ge1.Taken", 64, &block, &slot, &error) != 0) return 1;
  if (readFullSlot("Ge1.Taken", &block, &slot) != 64 * 4) return 2;
  return sasDeleteSpectrum("Ge1.Taken", &error) == 0 ? 0 : 3;
}

int use_task_lock() {
  for (int round = 0; round < 2; round++)
    if (taskLock() != 0 || taskUnlock() != 0) return 1;
  return 0;
}

struct LockCase {
  const char* name;
  int (*hold)();
  int (*use)();
  const char* report;  // followed by " (pid <holder>) died holding it"
  const char* data;    // what the report says of the data the lock guards
};

const LockCase kLocks[] = {
    {"NetVar", [] { return hold_netvar_lock("Held"); }, use_netvar, "claimNetVar: NetVar Held: its lock holder",
     "its data may be half-written"},
    {"spectrum registry", [] { return hold_netvar_lock("MemSASBlock"); }, use_registry,
     "claimNetVar: NetVar MemSASBlock: its lock holder", "its data may be half-written"},
    {"task lock", [] { return taskLock(); }, use_task_lock, "taskLock: the holder of VXIlockSem", ""},
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(LockTakeover, NextUserGetsAKilledHoldersLockAndSaysSo) {
  auto* held = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(held, MAP_FAILED);
  for (const LockCase& lock : kLocks) {
    SCOPED_TRACE(lock.name);
    TestChildren children;
    __atomic_store_n(held, 0, __ATOMIC_SEQ_CST);
    pid_t holder = children.fork([&lock, held]() -> int {
      __atomic_store_n(held, lock.hold() == 0 ? 1 : -1, __ATOMIC_SEQ_CST);
      while (true) pause();
    });
    ASSERT_TRUE(testkit_wait_until([&] { return __atomic_load_n(held, __ATOMIC_SEQ_CST) != 0; }));
    ASSERT_EQ(__atomic_load_n(held, __ATOMIC_SEQ_CST), 1) << "the holder could not take the lock";
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_EQ(children.wait(holder), 128 + SIGKILL);

    const std::string err_path = testkit_dir() + "/next-user.err";
    pid_t next = children.fork([&lock, &err_path] {
      int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return 90;
      return lock.use();
    });
    EXPECT_EQ(children.wait(next), 0) << "the next user did not get through";
    std::ifstream in(err_path);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string report = std::string(lock.report) + " (pid " + std::to_string(holder) + ") died holding it";
    EXPECT_EQ(occurrences(err, report), 1u) << err;
    EXPECT_EQ(occurrences(err, "died holding it"), 1u) << err;
    if (*lock.data) {
      EXPECT_NE(err.find(lock.data), std::string::npos) << err;
    }
  }
  munmap(held, sizeof(int));
}

}  // namespace
