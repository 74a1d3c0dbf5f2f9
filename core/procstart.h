// When a process started: the one way the node tells a live process from a
// dead one whose pid the kernel may have given to another process since.
//
// The start time is field 22 of /proc/<pid>/stat, in clock ticks since boot;
// a pid and its start time name one process for the life of the machine.
#pragma once

// What proc_start_time returns for a process that has ended and waits as a
// zombie for its parent (a container's init may never reap it).
constexpr long long PROC_ENDED = -2;

// Start time of a process in clock ticks since boot; PROC_ENDED for a
// zombie; -1 when /proc shows no such process (none, or hidden from this
// user by the mount's hidepid option). A process whose first thread has
// exited while others run is alive, although /proc marks it a zombie.
long long proc_start_time(int pid);
