// Stand-ins for the exec task, for tests of the agents that drive it
// (the run-control library, runctl, the node clean-up): forked children of
// the test that publish their pid in PID_EXEC as the exec does, and answer
// only as much as a test needs. Header only: it reads NetVars, which the
// rest of the test kit does not link.
#pragma once

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "testkit/testkit.h"

// Blocks the two action signals, so that a stand-in takes them with
// testkit_take_exec_signal when it is ready (or never).
inline void testkit_block_exec_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The next action signal, SIGUSR1 or SIGUSR2.
inline int testkit_take_exec_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

// Publishes its pid, lives, and never takes a signal.
inline int testkit_deaf_exec() {
  testkit_block_exec_signals();
  assignNetInt("PID_EXEC", 0, 1, getpid());
  for (;;) pause();
}

// A fixture that starts one stand-in and kills it after the test.
class TestkitStandIn : public ::testing::Test {
 protected:
  pid_t child = -1;

  // Forks body and waits until it has published its pid.
  void start(int (*body)()) {
    child = testkit_fork(body);
    ASSERT_TRUE(testkit_wait_until(
        [&] {
          int pid = 0;
          readNetInt("PID_EXEC", 0, 1, &pid);
          return pid == child;
        },
        std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      testkit_wait_child(child, std::chrono::seconds(5));
    }
  }
};
