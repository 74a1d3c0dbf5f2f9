// Task functions: tick-based sleep and the system-wide task lock.
// A tick is 1/60 second.
#pragma once

extern int tmTraceMode;

int taskDelay(int ticks);
int taskLock();
int taskUnlock();
