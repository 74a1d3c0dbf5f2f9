// Statistics of tsmerger; see mergeStats.h.
//
// DESIGN: the Stat task is a process of its own; everything in the anonymous
// namespace belongs to it. The Exec task only calls DACQ_ClearStats and
// DACQ_UpdateStats, which touch Stats and the DACQ_Stats views (StatsMem).
#include "merger/mergeStats.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "support/taskMan.h"

namespace {

constexpr int kTicksPerSecond = 60;
constexpr int kExecEnded = 255;

int previous[MERGE_STATS_COUNT];
int rate[MERGE_STATS_COUNT];
int* published[MERGE_STATS_COUNT];   // DACQ_Stats elements
int* rates_view[MERGE_STATS_COUNT];  // DACQ_Rates elements
int* stats_time_view = nullptr;
int* pid_view = nullptr;
bool views_taken = false;

// Both spectra are released and mapped again every pass; lengths in
// channels, cut to the copies below (a longer "Stat" spectrum gives rates of
// its first MERGE_RATE_CHANNELS channels only).
std::uint32_t* stat_spectrum = nullptr;
std::uint32_t* rate_spectrum = nullptr;
int stat_channels = 0;
int rate_channels = 0;
std::array<std::uint32_t, MERGE_RATE_CHANNELS> spectrum_copy;
std::array<std::uint32_t, MERGE_RATE_CHANNELS> spectrum_previous;
std::array<std::uint32_t, MERGE_RATE_CHANNELS> spectrum_rate;

void take_views() {
  if (views_taken) return;
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) {
    rate[i] = 0;
    previous[i] = 0;
    assignNetInt("DACQ_Stats", i, 1, Stats[i].load(std::memory_order_relaxed));
    published[i] = getNetIntArrayMem("DACQ_Stats", i);
    assignNetInt("DACQ_Rates", i, 1, 0);
    rates_view[i] = getNetIntArrayMem("DACQ_Rates", i);
  }
  int scratch = 0;
  readNetInt("DACQ_StatsTime", 0, 1, &scratch);
  stats_time_view = getNetIntMem("DACQ_StatsTime");
  readNetInt("PID_EXEC", 0, 1, &scratch);
  pid_view = getNetIntMem("PID_EXEC");
  spectrum_copy.fill(0);
  spectrum_previous.fill(0);
  spectrum_rate.fill(0);
  views_taken = true;
}

int channels(const char* name) { return std::max(0, sasGetSpecLen(name) / 4); }

void release_spectra() {
  if (stat_spectrum) sasReleaseSpecMem("Stat", stat_spectrum);
  if (rate_spectrum) sasReleaseSpecMem("Rate", rate_spectrum);
  stat_spectrum = rate_spectrum = nullptr;
  stat_channels = rate_channels = 0;
}

void map_spectra() {
  release_spectra();
  stat_spectrum = static_cast<std::uint32_t*>(sasGetSpecMem("Stat"));
  stat_channels = stat_spectrum ? channels("Stat") : 0;
  rate_spectrum = static_cast<std::uint32_t*>(sasGetSpecMem("Rate"));
  rate_channels = rate_spectrum ? channels("Rate") : 0;
  if (stat_channels != rate_channels) release_spectra();
  stat_channels = std::min(stat_channels, MERGE_RATE_CHANNELS);
  rate_channels = std::min(rate_channels, MERGE_RATE_CHANNELS);
}

}  // namespace

void DACQ_ClearStats() { dacq_clear_stats(MERGE_STATS_COUNT); }
void DACQ_UpdateStats() { dacq_update_stats(MERGE_STATS_COUNT); }

int DACQ_stats_period() {
  take_views();
  return std::max(1, DACQ_NetRead(stats_time_view));
}

// Also ended: an exec that quit on request leaves 0 where its pid was.
bool DACQ_exec_ended() {
  static bool seen = false;
  take_views();
  const int pid = DACQ_NetRead(pid_view);
  if (pid != 0 && pid != kExecEnded) seen = true;
  return pid == kExecEnded || (seen && pid == 0);
}

void DACQ_stats_pass(int period_s) {
  take_views();
  const int seconds = std::max(1, period_s);
  map_spectra();
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) Stats[i].store(DACQ_NetRead(published[i]), std::memory_order_relaxed);
  if (stat_spectrum) {
    std::memcpy(spectrum_copy.data(), stat_spectrum, static_cast<std::size_t>(stat_channels) * 4);
  }
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) {
    const int now = Stats[i].load(std::memory_order_relaxed);
    // Counters wrap as 32-bit words: the difference is taken modulo 2^32.
    rate[i] = static_cast<int>(static_cast<unsigned>(now) - static_cast<unsigned>(previous[i])) / seconds;
    previous[i] = now;
  }
  if (rate_spectrum) {
    for (int j = 0; j < stat_channels; ++j) {
      spectrum_rate[j] = (spectrum_copy[j] - spectrum_previous[j]) / static_cast<std::uint32_t>(seconds);
      spectrum_previous[j] = spectrum_copy[j];
    }
  }
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) DACQ_NetWrite(rates_view[i], rate[i]);
  if (rate_spectrum) std::memcpy(rate_spectrum, spectrum_rate.data(), static_cast<std::size_t>(rate_channels) * 4);
}

void DACQ_Stats() {
  take_views();
  do {
    const int seconds = DACQ_stats_period();
    taskDelay(seconds * kTicksPerSecond);
    DACQ_stats_pass(seconds);
  } while (!DACQ_exec_ended());
  release_spectra();
  std::exit(0);
}
