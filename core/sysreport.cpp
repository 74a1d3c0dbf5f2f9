// Formatted perror; see sysreport.h.
#include "core/sysreport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

void sys_perrorf(const char* format, ...) {
  int saved = errno;
  char text[512];  // longer messages are cut, never overrun
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  errno = saved;
  std::perror(text);
  errno = saved;
}
