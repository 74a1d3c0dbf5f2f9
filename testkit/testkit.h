// Test support shared by every test executable.
//
// The test main (testkit_main.cpp) gives each test process a private
// directory and points VXDAQ_SHM_DIR (shared-memory objects), VXDAQ_LOGGER
// (logger sink), VXDAQ_DATA_DIR (raw data files), VXDAQ_RUNDB (run records) and VXDAQ_SIM=1
// (simulated devices) at it, so cases run in parallel under ctest without seeing each other. The directory is removed
// when the test process ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// True in a ThreadSanitizer build (gcc or clang), where signal handlers run
// late and every exit of a threaded process waits a second.
#if defined(__SANITIZE_THREAD__)
#define TESTKIT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTKIT_UNDER_TSAN 1
#endif
#endif
#ifdef TESTKIT_UNDER_TSAN
constexpr bool testkit_under_tsan = true;
#else
constexpr bool testkit_under_tsan = false;
#endif

// The private directory of this test process.
const std::string& testkit_dir();

// Names in the private directory of NetVars and simulated devices
// (NetVar_*, Sim*): what a program asked only for its usage must not have
// made.
std::vector<std::string> testkit_node_objects();

// Path of a program built into build/bin (from VXDAQ_BIN, set by ctest).
std::string testkit_program(const std::string& name);

// Polls pred until it holds or the deadline passes; true when it held.
template <typename Pred>
bool testkit_wait_until(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

struct TestkitResult {
  int status = -1;  // exit status, or 128 + signal, or -1 when it could not run
  std::string out;
  std::string err;
};

// Runs a program to completion (killed after the deadline) with the given
// standard input, capturing standard output and standard error.
TestkitResult testkit_run(const std::vector<std::string>& argv, const std::string& input = "",
                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Standard output of fn, collected through a file in the private directory
// (works for output written by any thread or by write(2) on descriptor 1).
std::string testkit_capture_stdout(const std::function<void()>& fn);

// Runs fn in a freshly started copy of this test executable (the
// "threadsafe" death-test style re-executes the binary), so per-process state
// of the code under test starts as in a new program. fn returns the exit code
// and explains a failure on stderr; the expectation fails unless it is 0.
void testkit_in_fresh_process(const std::function<int()>& fn);

// Starts a program in the background with standard output and error in the
// file `output` (created or truncated); its pid, or -1. Wait for it (or kill
// it) with testkit_wait_child.
pid_t testkit_spawn(const std::vector<std::string>& argv, const std::string& output);

// Forks a child that runs fn and exits with its result.
pid_t testkit_fork(const std::function<int()>& fn);

// Waits for a child up to the deadline; kills it (SIGKILL) when it is late.
// Returns the exit status, 128 + signal, or -1 when it had to be killed.
int testkit_wait_child(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));
