// Stand-ins for the exec task, for tests of the agents that drive it
// (the run-control library, runctl, the node clean-up): forked children of
// the test that publish their pid in PID_EXEC as the exec does, and answer
// only as much as a test needs. Header only: it reads NetVars, which the
// rest of the test kit does not link.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Publishes this process as the node's exec, as an exec does: its identity
// in EXEC_Instance (element 0 the pid, 1 and 2 the low and high words of its
// start time, field 22 of /proc/<pid>/stat), then PID_EXEC. The run control
// signals no process whose identity is not published.
inline void testkit_publish_exec() {
  long long start = -1;
  if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
    char line[1024] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    const char* at = std::strrchr(line, ')');
    for (int field = 2; at && field <= 21; field++) at = std::strchr(at + 1, ' ');
    if (at) start = std::strtoll(at + 1, nullptr, 10);
  }
  assignNetInt("EXEC_Instance", 1, 1, static_cast<int>(start & 0xFFFFFFFF));
  assignNetInt("EXEC_Instance", 2, 1, static_cast<int>(start >> 32));
  assignNetInt("EXEC_Instance", 0, 1, getpid());
  assignNetInt("PID_EXEC", 0, 1, getpid());
}

// Publishes itself, lives, and never takes a signal.
inline int testkit_deaf_exec() {
  testkit_block_exec_signals();
  testkit_publish_exec();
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
