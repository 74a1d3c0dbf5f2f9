// tsmerger: the launcher of the time-stamp merger. It prints the banner,
// parses the options, creates and defaults the program's NetVars
// (merger/mergeStart.h) and starts the two workers: the Exec task
// (merger/mergeExec.h), which owns the merge, and the Stat task
// (merger/mergeStats.h), which turns counters into rates.
//
//   tsmerger            console output, Exec and Stat tasks forked
//   tsmerger -f         the launcher becomes the Exec task (no Stat task)
//   tsmerger -f -s      as -f, with the Stat task forked
//
// DESIGN: the workers are processes; they inherit the NetVar views and the
// buffers set up here before the forks and share only NetVar and spectrum
// memory afterwards.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "exec/dacqLife.h"
#include "exec/dacqTraps.h"
#include "merger/mergeExec.h"
#include "merger/mergeStart.h"
#include "merger/mergeStats.h"
#include "output/xferBlock.h"
#include "support/vlib.h"
#include "transfer/transfer.h"

namespace {

constexpr int kFailure = 16;
constexpr int kUsage = 1;

void use_console() {
  int fd = open("/dev/console", O_RDWR);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
  }
  setsid();
}

// fork, with the buffered output written first so that no child repeats it.
pid_t start_worker() {
  std::fflush(nullptr);
  return fork();
}

}  // namespace

int main(int argc, char** argv) {
  Merge_ProgramPath = argv[0];
  vlib_profile = VlibProfile::merger;
  xfer_setProfile(XferProfile::Merger);
  transferSetProfile(TransferProfile::Merger36);

  Merge_banner();
  MergeOptions options;
  if (Merge_parse_options(argc, argv, &options) != 0) return kUsage;
  if (!options.foreground) use_console();
  if (DACQ_startup() != 0) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    return kFailure;
  }

  if (!options.foreground) {
    pid_t exec_pid = start_worker();
    if (exec_pid == 0) DACQ_exec(Merge_ProgramPath, "Exec task started - PID=");
    // The exec task holds the node's control lock until it has published itself.
    dacq_startup_unlock();
    if (exec_pid < 0) {
      std::fprintf(stderr, "Failed to start Exec task: This must be fixed\n");
      return kFailure;
    }
  }
  if (!options.foreground || options.stats) {
    pid_t stat_pid = start_worker();
    if (stat_pid == 0) {
      dacq_startup_unlock();
      DACQ_Stats();
    }
    if (stat_pid < 0) {
      std::fprintf(stderr, "Failed to start Stat task: This must be fixed\n");
      return kFailure;
    }
    std::printf("%s Stat task started - PID= %d\n", MERGE_DISPLAY_NAME, static_cast<int>(stat_pid));
    std::fflush(stdout);
  }
  if (options.foreground) DACQ_exec(Merge_ProgramPath, "Exec running in foreground - PID=");
  return 0;
}
