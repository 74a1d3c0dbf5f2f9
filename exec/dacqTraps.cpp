// Fault traps and reporting of the acquisition programs' exec tasks; see
// dacqTraps.h for the recovery-point design.
//
// DESIGN: the handlers run in signal context. With a valid recovery point in
// the faulting thread they only record the code and siglongjmp; everything
// else (forming texts, printing, logging) happens after the jump, back in the
// exec's body. Without one they stay on async-signal-safe calls and end the
// process.
#include "exec/dacqTraps.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "netvar/netVar.h"
#include "output/xferBlock.h"
#include "support/msgDefineMessage.h"

char message[DACQ_MESSAGE_SIZE];
char sigtrapreason[DACQ_TRAPREASON_SIZE];
sigjmp_buf jmpEnv;
int Location = 0;
int sigbuscounter = 0;
int sigsegvcounter = 0;
const char* DACQ_ProgramName = "QX4T";

namespace {

constexpr int kReportSource = 9;
constexpr int kLevelError = 5;
constexpr int kPidEnded = 255;
constexpr int kExitStatus = 16;

// Thread id of the armer, 0 while no recovery point is valid. Written by the
// arming thread, read by the handlers of any thread.
std::atomic<pid_t> trap_owner{0};
// Code the handler jumps with; read back after the jump.
volatile sig_atomic_t trap_code = 0;
// Element 0 of PID_EXEC and the exec process it describes, for the
// handlers' no-recovery path (a forked child such as the test data generator
// must not mark the exec as ended).
std::atomic<int*> pid_exec_view{nullptr};
std::atomic<pid_t> pid_exec_owner{0};

void write_all(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A fault with nowhere to return to: say so with write(2) only, mark the
// exec as ended and leave without running anything of the process's state.
[[noreturn]] void fault_without_recovery(const char* kind) {
  write_all(STDOUT_FILENO, kind);
  write_all(STDOUT_FILENO, " ERROR - fault with no recovery point (outside the exec's control loop)\n");
  int* view = pid_exec_view.load();
  if (view && pid_exec_owner.load() == getpid()) std::atomic_ref<int>(*view).store(kPidEnded);
  _exit(kExitStatus);
}

void fault_received(int code, const char* kind) {
  pid_t owner = trap_owner.load();
  if (owner == 0 || owner != gettid()) fault_without_recovery(kind);
  trap_code = code;
  siglongjmp(jmpEnv, code);
}

void copy_text(char* destination, std::size_t size, const char* text) {
  std::snprintf(destination, size, "%s", text ? text : "");
}

}  // namespace

void message_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
}

void report() {
  std::printf("%s\n", message);
  std::fflush(stdout);
  msgDefineMessage(0, kReportSource, kLevelError, 0, message);
}

void reportandquit() {
  report();
  message_format("%s Data Acquisition will now terminate", DACQ_ProgramName);
  report();
  assignNetInt("PID_EXEC", 0, 1, kPidEnded);
  // _exit, not exit: other threads of the exec (statistics, heartbeat, send
  // threads) keep running and must not see static objects destroyed.
  std::fflush(nullptr);
  _exit(kExitStatus);
}

void sigtrapset(const char* text) { copy_text(sigtrapreason, sizeof sigtrapreason, text); }

void sigbus_received(int) { fault_received(1, "SIGBUS"); }
void sigsegv_received(int) { fault_received(2, "SIGSEGV"); }

void sigtrap_prepare() {
  if (pid_exec_view.load() == nullptr) pid_exec_view.store(getNetIntMem("PID_EXEC"));
  pid_exec_owner.store(getpid());
}

void sigtrap_armed() { trap_owner.store(gettid()); }
void sigtrap_disarm() { trap_owner.store(0); }

int sigtrap_code() { return trap_code; }

void sigtrap_recovered() { xfer_recover(); }

const char* sigtrap_kind(int code) { return code == 1 ? "SIGBUS" : "SIGSEGV"; }

void sigtrap_fatal(int code) {
  message_format("%s ERROR - %s", sigtrap_kind(code), sigtrapreason);
  reportandquit();
}

// The exec catches bus errors and segmentation faults itself (recovery
// points, phase texts). Under AddressSanitizer its runtime would otherwise
// take both signals and end the process with its own report.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0"; }
