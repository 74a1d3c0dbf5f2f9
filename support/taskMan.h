// Task functions: tick-based sleep and the system-wide task lock.
// A tick is 1/60 second.
#pragma once

#include <cstdint>

// When not 0, taskLock and taskUnlock print trace lines.
extern int tmTraceMode;

// Microseconds slept by taskDelay(ticks): ticks * 50000 / 3 in unsigned
// 32-bit arithmetic (exact up to 85899 ticks, about 23.8 minutes; larger
// counts wrap). A negative count is no delay.
std::uint32_t taskTicksToMicros(int ticks);

// Sleeps ticks sixtieths of a second; always 0.
int taskDelay(int ticks);
// Raises the caller to the highest reachable priority and takes the lock
// "VXIlockSem" shared by all processes of the node; 0, or -1 when the lock
// could not be taken.
int taskLock();
// Releases the lock and restores the caller's priority; 0, or -1 when the
// lock object could not be mapped or posted.
int taskUnlock();
