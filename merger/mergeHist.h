// Live spectra of the merger and its diagnostic dumps.
//
// Histogramming: the items of each event about to be shipped (merger/
// mergeCore.h) are counted into spectra of the shared spectrum store
// (spectra/getspecmem.h): one spectrum per ADC channel number (0-4095) and a
// "Stat" spectrum of hit counts per channel number. The run control attaches
// and detaches spectra by name through the exec actions.
//
// Diagnostics: Dump* print on standard output, Log* send each line to the
// message logger at level 2. No operational path calls them; they are kept
// for debugging a merge.
//
// DESIGN: runs in the Exec task only. Channels are 32-bit counters in shared
// memory that display programs read while the merger bumps them unlocked.
#pragma once

#include <cstdint>

#include "merger/mergeCore.h"
#include "merger/mergeStart.h"  // PileupRate: not 0 = pile-up and other ADC words count in "Stat"

// Counters of Stats this module adds to.
constexpr int MERGE_STAT_HIST_WORDS = 3;    // ADC Data words histogrammed into a spectrum
constexpr int MERGE_STAT_HIST_SKIPPED = 18; // items examined but not histogrammed
constexpr int MERGE_STAT_HIST_ADC = 19;     // ADC Data words examined

constexpr int MERGE_HIST_CHANNELS = 4096;               // entries 0-4095: one per channel number
constexpr int MERGE_HIST_STAT = MERGE_HIST_CHANNELS;    // entry of the "Stat" spectrum
constexpr int MERGE_HIST_ENTRIES = MERGE_HIST_CHANNELS + 1;
constexpr int MERGE_HIST_NAME_BYTES = 32;               // a name of at most 31 characters

// One spectrum table entry; address null = no spectrum attached.
struct MergeHistEntry {
  std::uint32_t length;  // channels
  std::uint32_t* address;
  char name[MERGE_HIST_NAME_BYTES];
};
extern MergeHistEntry hist_table[MERGE_HIST_ENTRIES];

// Histograms the ItemBufferLen items at EventBufferAddr (when DACQ_HistEnable is set).
void Mergehistogram_data();
// Histograms `items` items (at most one event's worth) in item layout at `words`.
void Merge_histogramItems(const std::uint32_t* words, int items);
// Forgets all attached spectra without releasing them.
void Merge_Init_spectra();
// Attaches one spectrum: parameter "name channel" ("Stat" uses the Stat entry).
// 0, or -1 when the request is refused or the spectrum cannot be mapped.
int Merge_Get_spectrum(const char* parameter);
// Detaches the first entry attached under name; an unknown name does nothing.
void Merge_UnGet_spectrum(const char* name);
// Detaches every attached spectrum.
void Merge_UnGet_spectra();

// Diagnostics.
void DumpTF(const char* label, const MergeTimeFrame* frame);
void LogTF(const char* label, const MergeTimeFrame* frame);
void DumpEv(const char* label, const void* item);
void LogEv(const void* item);
void DumpQu(const char* label, const MergeQueue* queue);
void LogQu(const char* label, const MergeQueue* queue);
void LognQun(const char* label, const MergeQueue* queue, int count);
// Debug aid: invalidates the cache over items × 8 bytes from address; 1 on failure, else 0.
int invalidate_cache_F(void* address, int items, void* start);
// Name of an item type code ("Sync Pulse", ..., "Unknown").
const char* Merge_typeName(int type);
