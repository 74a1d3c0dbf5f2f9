// Reporting a failed system call the platform's way: perror with a message
// formatted like printf ("initNetVar - Couldn't shm_open NetVar_X: No such
// file or directory" on standard error). errno is kept for the caller.
#pragma once

__attribute__((format(printf, 1, 2))) void sys_perrorf(const char* format, ...);
