// Statistics of tsmerger: the Exec task's 32 live counters (Stats,
// exec/dacqGlobals.h) published in the NetVar DACQ_Stats after every merge
// pass, and the Stat task, a separate process that turns the published
// counters (and the hit spectrum "Stat") into per-second rates in DACQ_Rates
// (and the spectrum "Rate").
//
// DESIGN: the Exec and Stat tasks are separate processes; they share only the
// DACQ_Stats, DACQ_Rates, DACQ_StatsTime and PID_EXEC words (single 32-bit
// words, read and written whole) and the spectrum memory. The Stat task owns
// all the module state of mergeStats.cpp.
#pragma once

#include <cstdint>

// Counters the merger publishes (the first 32 of Stats).
constexpr int MERGE_STATS_COUNT = 32;
// Channels of the Stat task's spectrum copies; a longer "Stat" spectrum is
// cut to this length.
constexpr int MERGE_RATE_CHANNELS = 16385;

// Zeroes Stats and the DACQ_Stats elements; prints the cleared line.
void DACQ_ClearStats();
// Publishes the 32 Stats into DACQ_Stats.
void DACQ_UpdateStats();
// Body of the Stat task: one pass per DACQ_StatsTime seconds until PID_EXEC
// reads 255, then exit status 0.
[[noreturn]] void DACQ_Stats();
// One pass of the Stat task after its wait, with the period in seconds.
// Exposed so that tests drive it step by step.
void DACQ_stats_pass(int period_s);
// Period of the Stat task: DACQ_StatsTime, 0 or less counting as 1.
int DACQ_stats_period();
// Whether the Exec task has ended (PID_EXEC reads 255).
bool DACQ_exec_ended();
