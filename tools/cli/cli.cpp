// cli: error printers and number parsers shared by the command-line tools
// (see cli.h). Module state: the tool's name, set once by
// cli_program at the start of main, before any thread of the tool starts.
#include "tools/cli/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// While this is nullptr, messages take program_invocation_short_name, the GNU C library's variable
// for the last part of argv[0].
const char* cli_name = nullptr;  // nullptr: the program's file name

const char* cli_tool() { return cli_name ? cli_name : program_invocation_short_name; }

// "<tool>: <message>" without the end of line, which depends on the caller.
__attribute__((format(printf, 1, 0))) void cli_vprint(const char* format, va_list args) {
  // Standard output is flushed before anything goes to standard error, so a message follows the
  // output printed before it when both go to one terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", cli_tool());
  std::vfprintf(stderr, format, args);
}

}  // namespace

void cli_program(const char* name) { cli_name = name; }

// Each printer starts and ends its own va_list around cli_vprint and adds the newline itself;
// cli_fail and cli_usage_error also return their exit status.
void cli_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  cli_vprint(format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

int cli_fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  cli_vprint(format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return CLI_FAILURE;
}

int cli_usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  cli_vprint(format, args);
  va_end(args);
  std::fputc('\n', stderr);
  cli_usage_hint();
  return CLI_USAGE;
}

void cli_usage_hint() { std::fprintf(stderr, "Try '%s --help'.\n", cli_tool()); }

bool cli_parse_long(const char* text, long low, long high, long* value, int base) {
  char* end = nullptr;
  errno = 0;
  // errno is cleared first because strtol only sets ERANGE, and never clears it, on overflow.
  const long parsed = std::strtol(text, &end, base);
  // end == text refuses an empty text or one without digits, and *end != '\0' refuses anything
  // that follows the number: "12 " fails, while "  5" is read because strtol skips leading blanks.
  if (end == text || *end != '\0' || errno == ERANGE || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool cli_parse_uint64(const char* text, std::uint64_t high, std::uint64_t* value, int base) {
  // This guarantees that a strtoull result fits std::uint64_t without narrowing.
  static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, base);
  // strtoull negates a number after a minus sign; a valid unsigned number
  // holds no minus sign anywhere.
  if (end == text || *end != '\0' || errno == ERANGE || std::strchr(text, '-') != nullptr || parsed > high)
    return false;
  *value = parsed;
  return true;
}

bool cli_parse_double(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  // isfinite refuses "nan" and "inf", and ERANGE refuses "1e400" and also an underflow such as
  // "1e-400".
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

// These flags are volatile sig_atomic_t so the signal handlers can set them and the loops that
// poll them see the change.
volatile std::sig_atomic_t cli_stop = 0;
volatile std::sig_atomic_t cli_hold = 0;
volatile std::sig_atomic_t cli_resume = 0;
volatile std::sig_atomic_t cli_interrupted = 0;

namespace {
void cli_on_stop_signal(int) {
  cli_stop = 1;
  cli_interrupted = 1;
}
// SIGUSR1 sets cli_hold; the only other signal this handler is installed for, SIGUSR2, sets
// cli_resume.
void cli_on_run_signal(int sig) {
  if (sig == SIGUSR1)
    cli_hold = 1;
  else
    cli_resume = 1;
  cli_interrupted = 1;
}
}  // namespace

void cli_hold_on_signals() {
  // sa_flags stays 0, so SA_RESTART is not set and a blocking call interrupted by one of these
  // signals returns with EINTR.
  struct sigaction action {};
  action.sa_handler = cli_on_run_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

bool cli_write_report(const char* path, const std::string& text) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose runs even after a short write, so the file is always closed, and the result is true
  // only when both the write and the close succeed.
  return std::fclose(f) == 0 && written;
}

void cli_stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = cli_on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool cli_wait_for(bool (*ready)(void*), void* context, double seconds, const char* what) {
  if (ready(context)) return true;
  // With a timeout of 0 the condition is checked once, before any message is printed.
  if (seconds == 0) return false;
  if (seconds > 0)
    std::printf("%s: waiting up to %g s for %s\n", cli_tool(), seconds, what);
  else
    std::printf("%s: waiting for %s\n", cli_tool(), what);
  std::fflush(stdout);
  timespec begin{};
  // Elapsed time is measured on CLOCK_MONOTONIC, so a change to the wall clock does not move the
  // deadline.
  clock_gettime(CLOCK_MONOTONIC, &begin);
  while (!ready(context)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = static_cast<double>(now.tv_sec - begin.tv_sec) + (now.tv_nsec - begin.tv_nsec) / 1e9;
    if (cli_stop || (seconds > 0 && elapsed >= seconds)) return false;
    // {0, 10000000} is a pause of 10 ms, 10,000,000 nanoseconds.
    timespec pause{0, 10000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}
