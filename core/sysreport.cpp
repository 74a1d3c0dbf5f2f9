// Formatted perror; see sysreport.h.
#include "core/sysreport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Each thread has its own target, so a redirect leaves other threads reporting to standard error.
thread_local SysReportTarget sys_target{nullptr, nullptr};  // this thread's only

}  // namespace

void sys_perrorf(const char* format, ...) {
  // errno is saved first because formatting may change it.
  int saved = errno;
  char text[512];  // longer messages are cut, never overrun
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (sys_target.sink) {
    char message[640];
    char reason[128];
    // The pointer that strerror_r returns is printed, since the GNU form may return its own string
    // instead of filling reason.
    std::snprintf(message, sizeof message, "%s: %s", text, strerror_r(saved, reason, sizeof reason));
    sys_target.sink(message, sys_target.context);
  } else {
    // perror prints the current errno, so it is put back first.
    errno = saved;
    std::perror(text);
  }
  errno = saved;
}

SysReportTarget sys_report_redirect(SysReportTarget target) {
  SysReportTarget previous = sys_target;
  sys_target = target;
  return previous;
}
