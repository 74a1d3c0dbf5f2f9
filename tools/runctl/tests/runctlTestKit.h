// Helpers of runctl's black-box tests: runctl run to its end, NetVar
// elements read back, files read whole, and whether a process has ended.
#pragma once

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/procstart.h"
#include "netvar/netVar.h"
#include "testkit/testkit.h"

inline TestkitResult runctl(std::vector<std::string> args) {
  args.insert(args.begin(), testkit_program("runctl"));
  return testkit_run(args, "", std::chrono::seconds(20));
}

inline int net(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ended as the run-control library judges it: no such process, or a zombie
// nobody reaps (the exec's launcher has ended, and the init of a container
// may not reap). A killed process shows its first thread as a zombie while
// its other threads still exit; that is not yet ended.
inline bool gone(pid_t pid) { return kill(pid, 0) != 0 || proc_start_time(pid) < 0; }
