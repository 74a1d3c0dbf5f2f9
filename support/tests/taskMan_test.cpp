// Task functions: tick conversion, the node-wide lock between processes
// (blocking, hand-over, creation race), tracing and priorities.
#include "support/taskMan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/psem.h"
#include "testkit/testkit.h"

namespace {

// Path of the file that holds the lock's semaphore, inside the test directory.
std::string lock_path() { return testkit_dir() + "/VXIlockSem"; }

// Prints "what: detail" (or just "what") to stderr and returns 1, so child code can end with
// return fail(...) and give a nonzero status.
int fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  return 1;
}

// A view of the lock object as another process sees it.
struct LockObject {
  psem_t* sem = nullptr;
  // Maps the lock file the way another process would. sem stays null if the file is missing or the
  // mapping fails, which the tests check before using it.
  LockObject() {
    int fd = open(lock_path().c_str(), O_RDWR);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(psem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) sem = static_cast<psem_t*>(p);
  }
  ~LockObject() {
    if (sem) munmap(sem, sizeof(psem_t));
  }
  // Other processes change the waiter count while the test polls it, so it is read atomically.
  unsigned waiters() const { return std::atomic_ref<std::uint32_t>(sem->waiters).load(); }
  int value() const {
    int v = -1;
    psem_getvalue(sem, &v);
    return v;
  }
};

// Flags a child and the parent share: anonymous shared memory survives fork.
struct SharedFlags {
  std::atomic<int>* words;
  SharedFlags() {
    // A MAP_SHARED anonymous page stays shared between parent and child after fork. Only the first
    // four words are constructed as atomics, so indices 0 to 3 are the only valid ones.
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    words = static_cast<std::atomic<int>*>(p);
    for (int i = 0; i < 4; i++) new (&words[i]) std::atomic<int>(0);
  }
  ~SharedFlags() { munmap(words, 4096); }
  std::atomic<int>& operator[](int i) { return words[i]; }
};

TEST(taskDelay, TicksToMicroseconds) {
  struct Case {
    const char* name;
    int ticks;
    std::uint32_t micros;
  };
  // The expected values follow ticks * 50000 / 3 (60 ticks per second) in 32-bit arithmetic. 1
  // tick gives 16666. 85899 * 50000 = 4294950000 still fits, and divided by 3 gives 1431650000.
  // 85900 * 50000 = 4295000000 wraps to 32704, and divided by 3 gives 10901. Negative counts give
  // 0.
  constexpr Case cases[] = {
      {"no ticks", 0, 0},
      {"one tick", 1, 16666},
      {"three ticks", 3, 50000},
      {"one second", 60, 1000000},
      {"one minute", 3600, 60000000},
      {"largest exact count", 85899, 1431650000},
      {"one more wraps in 32 bits", 85900, 10901},  // (85900 * 50000 - 2^32) / 3
      {"negative count is no delay", -1, 0},
      {"most negative count", INT32_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(taskTicksToMicros(c.ticks), c.micros) << c.name;
}

TEST(taskDelay, ReturnsZero) {
  EXPECT_EQ(taskDelay(0), 0);
  EXPECT_EQ(taskDelay(-100), 0);
  EXPECT_EQ(taskDelay(1), 0);
}

// The second process blocks in taskLock until the first unlocks, then gets in.
TEST(taskLock, ExcludesASecondProcess) {
  ASSERT_EQ(taskLock(), 0);
  LockObject object;
  ASSERT_NE(object.sem, nullptr);
  // While the parent holds the lock, the semaphore's value is 0.
  EXPECT_EQ(object.value(), 0);

  SharedFlags flags;  // [0] child about to lock, [1] child holds the lock
  pid_t child = testkit_fork([&] {
    flags[0] = 1;
    if (taskLock() != 0) return 1;
    flags[1] = 1;
    return taskUnlock() == 0 ? 0 : 2;
  });
  // The waiter count of 1 shows the child is actually blocked in taskLock, not merely about to
  // call it, before the parent checks that it has not got in.
  ASSERT_TRUE(testkit_wait_until([&] { return flags[0] == 1 && object.waiters() == 1; }));
  EXPECT_EQ(flags[1], 0) << "the child got the lock while the parent held it";

  ASSERT_EQ(taskUnlock(), 0);
  EXPECT_TRUE(testkit_wait_until([&] { return flags[1] == 1; }));
  EXPECT_EQ(testkit_wait_child(child), 0);
  // Once both processes have unlocked, the value is back to 1.
  EXPECT_EQ(object.value(), 1);
}

// Processes that all find the object missing race to create it; the lock
// must still exclude, which a non-atomic shared counter shows.
TEST(taskLock, RacingFirstUsersStillExclude) {
  // Each of the 20 races removes the lock file, so all 4 children find it missing. They spin on
  // the gate to start together. Reading, yielding, then writing the counter loses increments
  // unless the lock excludes, so the total must be 20 * 4 * 50 = 4000. Afterwards the object must
  // be 16 bytes with mode 0666.
  testkit_in_fresh_process([] {
    constexpr int races = 20, processes = 4, rounds = 50;
    SharedFlags shared;  // [0] counter, [1] start gate
    for (int race = 0; race < races; race++) {
      unlink(lock_path().c_str());
      shared[1] = 0;
      std::vector<pid_t> children;
      for (int p = 0; p < processes; p++)
        children.push_back(testkit_fork([&] {
          while (shared[1] == 0) {
          }
          for (int i = 0; i < rounds; i++) {
            if (taskLock() != 0) return 1;
            int seen = shared[0].load(std::memory_order_relaxed);
            sched_yield();
            shared[0].store(seen + 1, std::memory_order_relaxed);
            if (taskUnlock() != 0) return 2;
          }
          return 0;
        }));
      shared[1] = 1;
      // Each child gets up to 60 s before its status counts as a failure.
      for (pid_t pid : children)
        if (int status = testkit_wait_child(pid, std::chrono::seconds(60)); status != 0)
          return fail("child failed", std::to_string(status));
    }
    if (shared[0] != races * processes * rounds) return fail("lost increments", std::to_string(shared[0].load()));
    struct stat st {};
    if (stat(lock_path().c_str(), &st) != 0 || st.st_size != 16 || (st.st_mode & 0777) != 0666)
      return fail("lock object not 16 bytes, 0666");
    return 0;
  });
}

TEST(taskLock, TracesTheFirstLockAndUnlock) {
  testkit_in_fresh_process([] {
    // Removing the file makes the first lock create and initialise the object, so the trace shows
    // every step.
    unlink(lock_path().c_str());
    tmTraceMode = 1;
    int before = getpriority(PRIO_PROCESS, 0);
    int lock = -1, unlock = -1;
    std::string out = testkit_capture_stdout([&] {
      lock = taskLock();
      unlock = taskUnlock();
    });
    if (lock != 0 || unlock != 0) return fail("lock/unlock failed", out);
    // Priority lines depend on the privileges of the run; the rest is fixed.
    std::string rest;
    size_t at = 0;
    // Splits the output into lines, each kept with its newline, and drops the priority lines. The
    // line that restores the earlier priority is checked on its own afterwards.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = out.substr(at, nl + 1 - at);
      if (line.find("setting priority to") == std::string::npos) rest += line;
    }
    if (rest != "taskLock: opening semaphore area.\n"
                "taskLock: creating semaphore area.\n"
                "taskLock: initialising semaphore area.\n"
                "taskLock: waiting on semaphore.\n"
                "taskLock: got semaphore.\n"
                "taskUnlock: posting semaphore.\n")
      return fail("trace", out);
    std::string restore = "taskUnlock: setting priority to " + std::to_string(before) + ".\n";
    if (out.find(restore) == std::string::npos) return fail("restore trace", out);
    return 0;
  });
}

TEST(taskUnlock, WithoutLockAndWithoutObject) {
  testkit_in_fresh_process([] {
    unlink(lock_path().c_str());
    tmTraceMode = 1;
    // As root, a nice value of 3 is set first, so that returning to 0 is a real change and shows
    // in the trace.
    if (geteuid() == 0) setpriority(PRIO_PROCESS, 0, 3);  // so that "normal" is a change
    int result = -1;
    std::string out = testkit_capture_stdout([&] { result = taskUnlock(); });
    if (result != 0) return fail("result", std::to_string(result));
    // With no object and no lock, unlock reports that there is nothing to post and still sets the
    // normal priority (0).
    if (out != "taskUnlock: No semaphore to post.\ntaskUnlock: setting priority to 0.\n") return fail("trace", out);
    if (access(lock_path().c_str(), F_OK) == 0) return fail("taskUnlock created the object");
    // errno is cleared because getpriority can legitimately return -1.
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0) return fail("priority not normal");
    return 0;
  });
}

TEST(taskLock, RaisesPriorityForTheSectionAndRestoresIt) {
  // getpriority can return -1 as a real value, so errno is cleared and checked to tell that from
  // an error.
  errno = 0;
  int before = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  ASSERT_EQ(taskLock(), 0);
  int during = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(taskUnlock(), 0);
  int after = getpriority(PRIO_PROCESS, 0);
  // A raised priority is a lower nice value. As root the section runs at -20. After unlocking, the
  // earlier value must be back.
  EXPECT_LE(during, before);
  if (geteuid() == 0) {
    EXPECT_EQ(during, -20);
  }
  EXPECT_EQ(after, before);
}

// Without the right to lower its nice value, a thread that must go back to
// normal priority is told so, and the unlock still succeeds.
TEST(taskUnlock, RefusedPriorityChangeIsReportedNotFatal) {
  testkit_in_fresh_process([] {
    // RLIMIT_NICE of 0 and a nice value of 5 mean the return to 0 needs a right the worker lacks;
    // as root it also gives up its uid. Statuses 10 to 12 mark set-up failures. stdout goes to a
    // file opened before the uid change, and pread from offset 0 reads it back despite the write
    // position being at the end.
    pid_t worker = testkit_fork([] {
      rlimit none{0, 0};
      if (setrlimit(RLIMIT_NICE, &none) != 0 || setpriority(PRIO_PROCESS, 0, 5) != 0) return 10;
      // The capture file is opened before the private directory becomes
      // out of reach.
      std::string path = testkit_dir() + "/refused.out";
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) return 11;
      if (geteuid() == 0 && setuid(65534) != 0) return 12;  // drop the right to renice
      int result = taskUnlock();
      std::fflush(stdout);
      char out[256] = {};
      pread(fd, out, sizeof out - 1, 0);
      // fail returns 1, so these return 13 and 14, which stay apart from the set-up codes.
      if (result != 0) return fail("result", std::to_string(result)) + 12;
      if (std::string(out) != "taskUnlock: priority change to 0 refused: Permission denied\n")
        return fail("report", out) + 13;
      return 0;
    });
    int status = testkit_wait_child(worker);
    return status == 0 ? 0 : fail("worker", std::to_string(status));
  });
}

}  // namespace
