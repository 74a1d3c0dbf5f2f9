// vxreadout: the launcher of the readout. It prepares the console, creates
// and initialises the program's NetVars (readout/dacqStartup.h), forks the
// exec task (statistics and heartbeat threads, then the control loop of
// readout/dacqExec.h) and ends as soon as that task exists.
//
// Arguments are not interpreted: started without any, the launcher writes to
// "/dev/console" in a session of its own (the board's start-up scripts);
// with one, it keeps the calling shell's output. --help and -h alone print
// the usage and touch nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "exec/dacqLife.h"
#include "exec/dacqTraps.h"
#include "readout/dacqExec.h"
#include "readout/dacqStartup.h"
#include "readout/dacqStats.h"

namespace {

constexpr int kFailure = 16;

constexpr const char* kUsage =
    "Usage: vxreadout [ARGUMENT]\n"
    "Starts the readout on this node: creates and defaults its NetVars, forks\n"
    "the exec task (which publishes PID_EXEC) and returns. Without an argument\n"
    "its output goes to /dev/console in a session of its own (board start-up);\n"
    "with any argument but --help or -h it stays on the calling shell.\n"
    "Exit status 0 once the exec task runs, 16 when it cannot be started.\n";

void use_console() {
  int fd = open("/dev/console", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
  setsid();
}

}  // namespace

int main(int argc, char** argv) {
  // Asking for help must not start an acquisition, as any other argument does.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 1) use_console();
  if (DACQ_startup() != 0) {
    std::printf("%s\n", message);
    std::printf("Failed to start data acquisition tasks: This must be fixed\n");
    return kFailure;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    DACQ_InitStats();
    DACQ_InitHeartBeat();
    DACQ_exec();
  }
  // The exec task holds the node's control lock until it has published itself.
  dacq_startup_unlock();
  if (pid < 0) {
    std::perror("Error in fork:");
    std::printf("Failed to start data acquisition tasks: This must be fixed\n");
    return kFailure;
  }
  std::printf("Data Acquisition task has PID %d\n", static_cast<int>(pid));
  return 0;
}
