// Process start times; see procstart.h.
#include "core/procstart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Steps past one blank-separated field.
const char* proc_skip_field(const char* at) {
  while (*at == ' ') at++;
  while (*at && *at != ' ') at++;
  return at;
}

}  // namespace

// The name in field 2 may hold blanks and parentheses: fields are counted
// from its last ')'. Field 3 is the state, 20 the number of threads.
long long proc_start_time(int pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[1024];
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return -1;
  line[n] = '\0';
  const char* at = std::strrchr(line, ')');
  if (!at) return -1;
  at++;
  while (*at == ' ') at++;
  const bool zombie = *at == 'Z' || *at == 'X';
  for (int field = 3; field <= 19; field++) at = proc_skip_field(at);
  char* end = nullptr;
  const long threads = std::strtol(at, &end, 10);
  // A zombie whose thread count still includes live threads is a process
  // whose first thread called pthread_exit.
  if (zombie && !(end != at && threads > 1)) return PROC_ENDED;
  at = proc_skip_field(at);  // field 20
  at = proc_skip_field(at);  // field 21
  long long start = std::strtoll(at, &end, 10);
  return end == at ? -1 : start;
}
