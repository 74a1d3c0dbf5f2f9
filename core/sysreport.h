// Reporting a failed system call the platform's way: perror with a message
// formatted like printf ("initNetVar - Couldn't shm_open NetVar_X: No such
// file or directory" on standard error). errno is kept for the caller.
#pragma once

__attribute__((format(printf, 1, 2))) void sys_perrorf(const char* format, ...);

// Where this thread's reports go instead of standard error while set (the
// Python module turns them into exceptions); nullptr restores standard
// error. The previous sink is returned so that redirections can nest.
using SysReportSink = void (*)(const char* message, void* context);
struct SysReportTarget {
  SysReportSink sink;
  void* context;
};
SysReportTarget sys_report_redirect(SysReportTarget target);
