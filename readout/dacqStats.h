// Statistics and heartbeat of the readout's exec task: the publication of
// the 64 live counters (Stats, exec/dacqGlobals.h) in the NetVar DACQ_Stats,
// the statistics thread that turns them (and the hit spectrum "Stat") into
// per-second rates in DACQ_Rates (and the spectrum "Rate"), and the heartbeat
// thread that pushes out a partly filled block when nothing has been shipped
// for DACQ_PushEnable ticks.
//
// DESIGN: both threads block the control signals first and run for the life
// of the exec task. They read Stats without locking (atomics); the heartbeat's
// xfer_push adds to the shipping counters atomically and shares the output
// block with the control loop under xfer_blockLock. DACQ_Stats elements are
// written by the control loop and the statistics thread with the same source
// values; DACQ_Rates only by the statistics thread.
#pragma once

#include <cstdint>

// Channels a rate spectrum may have; longer spectra are cut to this length.
constexpr int DACQ_RATE_CHANNELS = 65536;

// Start the detached threads; a failure ends the process with status 16.
void DACQ_InitStats();
void DACQ_InitHeartBeat();
// Zeroes Stats and DACQ_Stats.
void DACQ_ClearStats();
// Publishes Stats into DACQ_Stats.
void DACQ_UpdateStats();
// Thread bodies; never return.
void* DACQ_Stats(void* unused);
void* DACQ_HeartBeat(void* unused);

// One rate computation of the statistics thread, split out so that it can be
// driven step by step: counts per second over a period of period_s seconds
// (values below 1 count as 1), truncating signed division.
int DACQ_rate(int now, int previous, int period_s);
// Spectrum rate of one channel: unsigned division.
std::uint32_t DACQ_channel_rate(std::uint32_t now, std::uint32_t previous, int period_s);
// One pass of the statistics thread after its wait (publication, rates, the
// two spectra). Exposed for tests; the thread calls it once per period.
void DACQ_stats_pass();
