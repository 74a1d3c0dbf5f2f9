// Readout histogramming (see vxiHist.h): the spectrum table, filling it from
// words and events, and setting spectra up and releasing them through the
// spectrum store.
//
// The table is indexed directly by a word's identity, so histogramming a
// word is two look-ups and at most two increments. An entry's base is valid
// exactly while this process holds the store's mapping of its name: every
// path that may lose that mapping (a new get of the same name, a release)
// clears the base first.
#include "readout/vxiHist.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exec/dacqGlobals.h"
#include "exec/dacqLife.h"
#include "readout/x2vb.h"
#include "spectra/getspecmem.h"
#include "spectra/histindex.h"

VXIhist_entry hist_table[VXI_HIST_ENTRIES];

namespace {

constexpr int STAT_INDEX = 0;
constexpr int TIME_INDEX = 0x3F7;

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

constexpr int entry_index(unsigned g, unsigned i, unsigned q) { return static_cast<int>(g | i << 8 | q << 14); }

// Spectrum index of a name: the two special spectra, else the name scheme.
int spectrum_index(const char* name) {
  if (std::strcmp(name, "Stat") == 0) return STAT_INDEX;
  if (std::strcmp(name, "Time") == 0 && DACQ_NetRead(dacq_TitrisPresent) != 0) return TIME_INDEX;
  return sasHistIndex(name);
}

// Clears every entry holding the store's mapping of name: a new get of that
// name unmaps it whichever entry it was taken for ("Time" moves between its
// own entry and the name scheme's with TitrisPresent).
void forget_name(const char* name) {
  for (VXIhist_entry& entry : hist_table) {
    if (entry.base && std::strcmp(entry.name, name) == 0) entry.base = nullptr;
  }
}

// What histogramming some words added to the two counters of Stats; an
// event's words are counted here and added to Stats once.
struct HistCounts {
  int words = 0;
  int overflows = 0;
};

// The "Stat" entry, copied out of the table once per event: the counts the
// words add are 32-bit stores the compiler must otherwise assume change the
// entry's length.
struct StatSpectrum {
  std::uint32_t* base;
  std::uint32_t length;
};

StatSpectrum stat_spectrum() {
  const VXIhist_entry& stat = hist_table[STAT_INDEX];
  return {stat.base, stat.base ? stat.length : 0};
}

void histogram_word(std::uint32_t w, const StatSpectrum& stat, HistCounts& counts) {
  const unsigned g = (w >> 16) & 0xFF;
  const unsigned i = (w >> 24) & 0x3F;
  const unsigned q = w >> 30;
  std::uint32_t v = w & 0xFFFF;

  const std::uint32_t hit = g * 256 + q * 64 + i;
  if (hit < stat.length) ++stat.base[hit];
  if (g == 0) return;

  const VXIhist_entry& entry = hist_table[entry_index(g, i, q)];
  if (!entry.base) return;
  if (v >= entry.length) {
    v = 0;
    ++counts.overflows;
  }
  ++entry.base[v];
  ++counts.words;
}

void add_counts(const HistCounts& counts) {
  if (counts.overflows != 0) DACQ_StatsAdd(VXI_STAT_HIST_OVERFLOW, counts.overflows);
  if (counts.words != 0) DACQ_StatsAdd(VXI_STAT_HIST_WORDS, counts.words);
}

}  // namespace

void VXIhistogram_word(std::uint32_t word) {
  if (DACQ_NetRead(dacq_HistEnable) == 0) return;
  HistCounts counts;
  histogram_word(word, stat_spectrum(), counts);
  add_counts(counts);
}

void VXIhistogram_event() {
  if (DACQ_NetRead(dacq_HistEnable) == 0 || EventBufferLen <= 0 || !EventBufferAddr) return;
  HistCounts counts;
  const StatSpectrum stat = stat_spectrum();
  const std::uint32_t* const words = EventBufferAddr;
  const int length = EventBufferLen;
  for (int k = 0; k < length; ++k) histogram_word(words[k], stat, counts);
  add_counts(counts);
}

void VXI_Init_spectra() {
  for (VXIhist_entry& entry : hist_table) entry.base = nullptr;
}

void VXI_Get_spectrum(const char* name) {
  if (!name) return;
  const int index = spectrum_index(name);
  if (index < 0) {
    dacq_refuse("Spectrum %s is not known", name);
    return;
  }
  // The name is kept to release the spectrum by; a longer one would be cut
  // and could no longer be found in the store.
  if (std::strlen(name) >= VXI_NAME_BYTES) {
    dacq_refuse("Spectrum %s not set up: name longer than %d characters", name, VXI_NAME_BYTES - 1);
    return;
  }
  const unsigned g = static_cast<unsigned>(index) & 0xFF;
  const unsigned i = (static_cast<unsigned>(index) >> 8) & 0x3F;
  const unsigned q = (static_cast<unsigned>(index) >> 14) & 0x3;
  VXIhist_entry& entry = hist_table[index];

  forget_name(name);
  auto* base = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  const int bytes = base ? sasGetSpecLen(name) : -1;
  // A spectrum without a whole channel cannot take the overflow count of
  // channel 0.
  if (base && bytes < 4) {
    sasReleaseSpecMem(name, base);
    base = nullptr;
  }
  if (!base) {
    dacq_refuse("%s Failed to allocate space for spectrum %s", "QX4T", name);
    return;
  }
  std::memcpy(entry.name, name, std::strlen(name) + 1);
  entry.length = static_cast<std::uint32_t>(bytes / 4);
  std::memset(base, 0, entry.length * sizeof(std::uint32_t));
  entry.base = base;
  if (tracing()) {
    std::printf("Spectrum %s (g=%d i=%d q=%d) address 0x%x length %d setup and zeroed\n", name, g, i, q,
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(base)), static_cast<int>(entry.length));
  }
}

void VXI_UnGet_spectrum(const char* name) {
  if (!name) return;
  const int index = spectrum_index(name);
  if (index < 0) {
    if (tracing()) std::printf("Spectrum %s is not known\n", name);
    return;
  }
  VXIhist_entry& entry = hist_table[index];
  if (!entry.base) {
    if (tracing()) std::printf("Spectrum %s not released because not allocated\n", name);
    return;
  }
  std::uint32_t* base = entry.base;
  entry.base = nullptr;
  sasReleaseSpecMem(entry.name, base);
  if (tracing()) std::printf("Spectrum %s now released\n", name);
}

void VXI_UnGet_spectra() {
  for (unsigned g = 0; g < 256; ++g) {
    for (unsigned i = 0; i < 64; ++i) {
      for (unsigned q = 0; q < 4; ++q) {
        VXIhist_entry& entry = hist_table[entry_index(g, i, q)];
        if (!entry.base) continue;
        std::uint32_t* base = entry.base;
        entry.base = nullptr;
        sasReleaseSpecMem(entry.name, base);
      }
    }
  }
  if (tracing()) std::printf("All spectra now released\n");
}
