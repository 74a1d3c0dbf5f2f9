// Forked children of one test, killed and reaped when the test leaves early
// (a failed assertion) so that none outlives it holding the test's output.
#pragma once

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <vector>

#include "testkit/testkit.h"

class TestChildren {
 public:
  TestChildren() = default;
  TestChildren(const TestChildren&) = delete;
  TestChildren& operator=(const TestChildren&) = delete;
  ~TestChildren() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  pid_t fork(const std::function<int()>& fn) {
    pid_t pid = testkit_fork(fn);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Exit status as testkit_wait_child gives it; the child is reaped.
  int wait(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    forget(pid);
    return testkit_wait_child(pid, deadline);
  }

  // For a child the caller has reaped itself.
  void forget(pid_t pid) { pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end()); }

 private:
  std::vector<pid_t> pids_;
};
