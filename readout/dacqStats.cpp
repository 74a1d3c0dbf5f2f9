// Statistics and heartbeat of the readout's exec task; see dacqStats.h.
//
// DESIGN: the statistics thread owns everything in the module state below;
// the control loop only calls DACQ_ClearStats and DACQ_UpdateStats, which
// touch Stats (atomics) and the DACQ_Stats views (written as single atomic
// words). The statistics thread takes its own views of DACQ_Stats rather
// than rewriting StatsMem, which the control loop reads.
#include "readout/dacqStats.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "exec/dacqSignals.h"
#include "netvar/netVar.h"
#include "output/xferBlock.h"
#include "spectra/getspecmem.h"
#include "support/taskMan.h"

namespace {

constexpr int kTicksPerSecond = 60;
constexpr int kStateGoing = 2;
constexpr int kStatBlocksShipped = 4;
constexpr int kIdleHeartbeatTicks = 60;
constexpr int kSpectrumWords = DACQ_RATE_CHANNELS + 1;

// --- Statistics thread state (statistics thread only) -----------------------
int previous[DACQ_STATS_COUNT];
int rate[DACQ_STATS_COUNT];
int* published[DACQ_STATS_COUNT];  // DACQ_Stats elements
int* rates_view[DACQ_STATS_COUNT];  // DACQ_Rates elements
int* state_view = nullptr;          // DACQ_State
int* stats_time_view = nullptr;     // DACQ_StatsTime
bool views_taken = false;
// Spectra: "Stat" is taken once and kept, "Rate" taken and released every
// pass; lengths in words, cut to the buffers below. Both are this thread's
// own mappings: the control loop gets and releases the same spectra
// (release-spectrum Stat), and a shared mapping would be unmapped under the
// copy below.
std::uint32_t* stat_spectrum = nullptr;
int stat_words = 0;
int stat_bytes = 0;
std::uint32_t* rate_spectrum = nullptr;
int rate_words = 0;
int rate_bytes = 0;
std::array<std::uint32_t, kSpectrumWords> spectrum_copy;
std::array<std::uint32_t, kSpectrumWords> spectrum_previous;
std::array<std::uint32_t, kSpectrumWords> spectrum_rate;

void take_views() {
  if (views_taken) return;
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) {
    rate[i] = 0;
    previous[i] = 0;
    published[i] = getNetIntArrayMem("DACQ_Stats", i);
    rates_view[i] = getNetIntArrayMem("DACQ_Rates", i);
  }
  state_view = getNetIntMem("DACQ_State");
  stats_time_view = getNetIntMem("DACQ_StatsTime");
  spectrum_copy.fill(0);
  spectrum_previous.fill(0);
  views_taken = true;
}

// A period of 0 or less (written after start-up) counts as 1 second rather
// than making the wait zero and the division undefined.
int period_seconds() { return std::max(1, DACQ_NetRead(stats_time_view)); }

int spectrum_words(int bytes) { return std::clamp(bytes / 4, 0, kSpectrumWords); }

void release_rate_spectrum() {
  if (!rate_spectrum) return;
  sasUnmapPrivate("Rate", rate_spectrum, rate_bytes);
  rate_spectrum = nullptr;
}

void take_spectra() {
  if (!stat_spectrum) stat_spectrum = static_cast<std::uint32_t*>(sasMapPrivate("Stat", &stat_bytes));
  if (stat_spectrum) stat_words = spectrum_words(stat_bytes);
  rate_spectrum = static_cast<std::uint32_t*>(sasMapPrivate("Rate", &rate_bytes));
  if (rate_spectrum) rate_words = spectrum_words(rate_bytes);
}

void spectrum_rates(int period_s) {
  for (int k = 0; k < stat_words; ++k) {
    spectrum_rate[k] = DACQ_channel_rate(spectrum_copy[k], spectrum_previous[k], period_s);
    spectrum_previous[k] = spectrum_copy[k];
  }
}

// Prints "<name> thread priority changed from %d to %d" after raising the
// calling thread's priority value by 2 (on this platform's default policy
// the change may be refused; the read-back shows what holds).
void raise_priority(const char* name) {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  int before = param.sched_priority;
  param.sched_priority = before + 2;
  pthread_setschedparam(pthread_self(), policy, &param);
  pthread_getschedparam(pthread_self(), &policy, &param);
  std::printf("%s thread priority changed from %d to %d\n", name, before, param.sched_priority);
  std::fflush(stdout);
}

void start_thread(void* (*body)(void*), const char* failure, const char* success) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    errno = error;
    std::perror("Error in pthread_create:");
    std::printf("%s", failure);
    std::fflush(nullptr);
    std::exit(16);
  }
  std::printf("%s", success);
  std::fflush(stdout);
}

}  // namespace

int DACQ_rate(int now, int previous_count, int period_s) {
  // Counters wrap as 32-bit words: the difference is taken modulo 2^32.
  int difference = static_cast<int>(static_cast<unsigned>(now) - static_cast<unsigned>(previous_count));
  return difference / std::max(1, period_s);
}

std::uint32_t DACQ_channel_rate(std::uint32_t now, std::uint32_t previous_count, int period_s) {
  return (now - previous_count) / static_cast<std::uint32_t>(std::max(1, period_s));
}

void DACQ_ClearStats() { dacq_clear_stats(DACQ_STATS_COUNT); }
void DACQ_UpdateStats() { dacq_update_stats(DACQ_STATS_COUNT); }

void DACQ_stats_pass() {
  take_views();
  if (DACQ_NetRead(state_view) != kStateGoing) {
    for (int i = 0; i < DACQ_STATS_COUNT; ++i) DACQ_NetWrite(rates_view[i], 0);
    return;
  }
  take_spectra();
  // Spectrum rates need both spectra with one length; counter rates are
  // published whatever the spectra are.
  const bool spectra = stat_spectrum && rate_spectrum && stat_words == rate_words;
  const int period_s = period_seconds();
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) DACQ_NetWrite(published[i], Stats[i].load(std::memory_order_relaxed));
  if (stat_spectrum) std::memcpy(spectrum_copy.data(), stat_spectrum, static_cast<std::size_t>(stat_words) * 4);
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) {
    int now = Stats[i].load(std::memory_order_relaxed);
    rate[i] = DACQ_rate(now, previous[i], period_s);
    previous[i] = now;
  }
  if (spectra) spectrum_rates(period_s);
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) DACQ_NetWrite(rates_view[i], rate[i]);
  if (spectra) std::memcpy(rate_spectrum, spectrum_rate.data(), static_cast<std::size_t>(rate_words) * 4);
}

void* DACQ_Stats(void*) {
  signal_block();
  raise_priority("Stats");
  take_views();
  for (;;) {
    release_rate_spectrum();
    taskDelay(period_seconds() * kTicksPerSecond);
    DACQ_stats_pass();
  }
}

void* DACQ_HeartBeat(void*) {
  signal_block();
  raise_priority("Heatbeat");
  int push_ticks = 0;
  readNetInt("DACQ_PushEnable", 0, 1, &push_ticks);
  const int period = push_ticks > 0 ? push_ticks : kIdleHeartbeatTicks;
  for (;;) {
    int shipped = Stats[kStatBlocksShipped].load(std::memory_order_relaxed);
    taskDelay(period);
    if (push_ticks > 0 && Stats[kStatBlocksShipped].load(std::memory_order_relaxed) == shipped) xfer_push();
  }
}

void DACQ_InitStats() {
  start_thread(DACQ_Stats, "Failed to start stats thread: This must be fixed\n", "Statistics thread created\n");
}

void DACQ_InitHeartBeat() {
  start_thread(DACQ_HeartBeat, "Failed to start heartbeat thread: This must be fixed\n",
               "Heartbeat thread created\n");
}
