// Live spectra of the readout: every item word adds one count to the channel
// given by its value in the spectrum of its identity (group, item, q), kept in
// the shared spectrum store (spectra/getspecmem.h) so display programs see it
// grow. Besides item spectra: "Stat" (index 0), a hit pattern of every word,
// and "Time" (index 0x3F7, while TitrisPresent is set), the time differences
// between successive events.
//
// DACQ_HistMode 0 histograms each accepted event (VXIhistogram_event), any
// other value every word ahead of the block check (VXIhistogram_word);
// nothing is histogrammed while DACQ_HistEnable is 0.
//
// DESIGN: runs in the exec's control loop only. Channels are plain 32-bit
// counters in shared memory, bumped without a lock while readers in other
// processes watch them.
#pragma once

#include <cstdint>

// Counters of Stats this module adds to.
constexpr int VXI_STAT_HIST_WORDS = 3;     // words added to an item spectrum
constexpr int VXI_STAT_HIST_OVERFLOW = 9;  // values at or above the spectrum length (counted in channel 0)

constexpr int VXI_HIST_ENTRIES = 65536;  // one per group (0-255), item (0-63), q (0-3)
constexpr int VXI_NAME_BYTES = 32;       // a name of at most 31 characters

// One spectrum table entry; base null = no spectrum for this identity.
struct VXIhist_entry {
  std::uint32_t length;  // channels
  std::uint32_t* base;
  char name[VXI_NAME_BYTES];
};
// Indexed g | i << 8 | q << 14, as sasHistIndex numbers spectra: the high
// half of a data word. Read-only outside this module: every change goes
// through the functions below, which keep the fill path's own table in step.
extern const VXIhist_entry (&hist_table)[VXI_HIST_ENTRIES];

// What histogramming some words added to the two counters of Stats.
struct VXIhist_counts {
  int words = 0;
  int overflows = 0;
};

// Histograms one word.
void VXIhistogram_word(std::uint32_t word);
// Histograms the EventBufferLen words at EventBufferAddr.
void VXIhistogram_event();
// Histograms n words into the spectra and adds what they count to counts,
// without reading DACQ_HistEnable (the caller has): the readout's check
// calls it per event and adds a run of events' counts to Stats once.
void VXIhistogram_words(const std::uint32_t* words, int n, VXIhist_counts& counts);
// Adds counts to Stats.
void VXIhist_add_counts(const VXIhist_counts& counts);
// Sets entry index up on channels the caller holds (plain memory), or
// clears it (base null); the store is not asked. For benchmarks and tests.
void VXI_Attach_spectrum(int index, std::uint32_t* base, std::uint32_t length, const char* name);
// Forgets every spectrum without releasing it (the store keeps them).
void VXI_Init_spectra();
// Sets up (or sets up again) the named spectrum and zeroes it.
void VXI_Get_spectrum(const char* name);
// Releases the named spectrum.
void VXI_UnGet_spectrum(const char* name);
// Releases every spectrum that is set up.
void VXI_UnGet_spectra();
