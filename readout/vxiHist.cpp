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

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exec/dacqGlobals.h"
#include "exec/dacqLife.h"
#include "readout/x2vb.h"
#include "spectra/getspecmem.h"
#include "spectra/histindex.h"

namespace {

// --- Module state (the exec's control loop only) -------------------------------
// entries: the spectrum table as set up (hist_table is its read-only view).
// slots: the fill path's copy of it, changed only by set_entry, so the two
// never differ: where a word counts in "Stat" (a private cell when Stat is
// absent or too short for it), and its spectrum's channels and length. An
// identity without a spectrum (none set up, or group 0, which never counts in
// one) has length 0, so the one test "value within the spectrum" sends both
// it and an overflow off the common path. Three arrays rather than one of
// records, so none needs its index scaled first. They are indexed in Stat's
// order, group then q and item (slot_key): in the table's own order the items
// of a group, which an event carries together, lie 256 entries apart and
// fall into a few cache sets that they keep evicting from each other.
struct HistSlots {
  std::uint32_t* stat[VXI_HIST_ENTRIES];
  std::uint32_t* base[VXI_HIST_ENTRIES];
  std::uint32_t length[VXI_HIST_ENTRIES];
};
VXIhist_entry entries[VXI_HIST_ENTRIES];
HistSlots slots;
std::uint32_t stat_sink;  // counts of words beyond "Stat", never read

constexpr int STAT_INDEX = 0;
constexpr int TIME_INDEX = 0x3F7;

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

constexpr int entry_index(unsigned g, unsigned i, unsigned q) { return static_cast<int>(g | i << 8 | q << 14); }

// The slot of a table index g | i << 8 | q << 14: g * 256 + q * 64 + i, the
// channel the identity counts in in "Stat" (the index with its bytes swapped).
constexpr std::uint32_t slot_key(std::uint32_t index) { return (index & 0xFF) << 8 | index >> 8; }

// Points every identity's "Stat" cell at its channel, or at the sink where
// Stat does not reach.
void point_stat_cells() {
  const VXIhist_entry& stat = entries[STAT_INDEX];
  const std::uint32_t length = stat.base ? stat.length : 0;
  for (std::uint32_t key = 0; key < VXI_HIST_ENTRIES; ++key) slots.stat[key] = key < length ? stat.base + key : &stat_sink;
}
[[maybe_unused]] const bool stat_cells_pointed = (point_stat_cells(), true);

// The one place an entry's channels change.
void set_entry(int index, std::uint32_t* base, std::uint32_t length) {
  entries[index].base = base;
  entries[index].length = length;
  if ((index & 0xFF) != 0) {
    const std::uint32_t key = slot_key(static_cast<std::uint32_t>(index));
    slots.base[key] = base;
    slots.length[key] = base ? length : 0;
  }
  if (index == STAT_INDEX) point_stat_cells();
}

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
  for (int index = 0; index < VXI_HIST_ENTRIES; ++index) {
    const VXIhist_entry& entry = entries[index];
    if (entry.base && std::strcmp(entry.name, name) == 0) set_entry(index, nullptr, entry.length);
  }
}

}  // namespace

const VXIhist_entry (&hist_table)[VXI_HIST_ENTRIES] = entries;

namespace {

// The two halves of a host-order word, each loaded on its own (one
// instruction apiece instead of a load, a copy, a shift and a mask).
constexpr std::size_t HIGH_HALF = std::endian::native == std::endian::little ? 2 : 0;
constexpr std::size_t LOW_HALF = 2 - HIGH_HALF;
std::uint32_t half(const std::uint32_t* word, std::size_t offset) {
  std::uint16_t h;
  std::memcpy(&h, reinterpret_cast<const unsigned char*>(word) + offset, sizeof h);
  return h;
}

// One word; false when it has no spectrum (it still counts in "Stat").
[[gnu::always_inline]] inline bool fill_word(const std::uint32_t* word, int& overflows) {
  const std::uint32_t key = __builtin_bswap16(static_cast<std::uint16_t>(half(word, HIGH_HALF)));
  ++*slots.stat[key];
  std::uint32_t v = half(word, LOW_HALF);
  if (v >= slots.length[key]) [[unlikely]] {
    if (!slots.base[key]) return false;
    v = 0;
    ++overflows;
  }
  ++slots.base[key][v];
  return true;
}

}  // namespace

void VXIhistogram_words(const std::uint32_t* words, int n, VXIhist_counts& counts) {
  if (n <= 0) return;
  int counted = n;  // less the words without a spectrum, found off the common path
  int overflows = 0;
  int k = 0;
  // Eight words a step: the loop's own count and test are then a small part
  // of the eleven or so instructions of each word.
  for (; k + 8 <= n; k += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) counted -= !fill_word(words + k + j, overflows);
  }
  for (; k < n; ++k) counted -= !fill_word(words + k, overflows);
  counts.words += counted;
  counts.overflows += overflows;
}

void VXIhist_add_counts(const VXIhist_counts& counts) {
  if (counts.overflows != 0) DACQ_StatsAdd(VXI_STAT_HIST_OVERFLOW, counts.overflows);
  if (counts.words != 0) DACQ_StatsAdd(VXI_STAT_HIST_WORDS, counts.words);
}

void VXIhistogram_word(std::uint32_t word) {
  if (DACQ_NetRead(dacq_HistEnable) == 0) return;
  VXIhist_counts counts;
  VXIhistogram_words(&word, 1, counts);
  VXIhist_add_counts(counts);
}

void VXIhistogram_event() {
  if (DACQ_NetRead(dacq_HistEnable) == 0 || EventBufferLen <= 0 || !EventBufferAddr) return;
  VXIhist_counts counts;
  VXIhistogram_words(EventBufferAddr, EventBufferLen, counts);
  VXIhist_add_counts(counts);
}

void VXI_Attach_spectrum(int index, std::uint32_t* base, std::uint32_t length, const char* name) {
  if (index < 0 || index >= VXI_HIST_ENTRIES) return;
  if (length == 0) base = nullptr;  // no channel to take an overflow
  std::snprintf(entries[index].name, VXI_NAME_BYTES, "%s", name ? name : "");
  set_entry(index, base, length);
}

void VXI_Init_spectra() {
  for (int index = 0; index < VXI_HIST_ENTRIES; ++index) set_entry(index, nullptr, entries[index].length);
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
  VXIhist_entry& entry = entries[index];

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
  const auto length = static_cast<std::uint32_t>(bytes / 4);
  std::memset(base, 0, length * sizeof(std::uint32_t));
  set_entry(index, base, length);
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
  const VXIhist_entry& entry = entries[index];
  if (!entry.base) {
    if (tracing()) std::printf("Spectrum %s not released because not allocated\n", name);
    return;
  }
  std::uint32_t* base = entry.base;
  set_entry(index, nullptr, entry.length);
  sasReleaseSpecMem(entry.name, base);
  if (tracing()) std::printf("Spectrum %s now released\n", name);
}

void VXI_UnGet_spectra() {
  for (unsigned g = 0; g < 256; ++g) {
    for (unsigned i = 0; i < 64; ++i) {
      for (unsigned q = 0; q < 4; ++q) {
        const int index = entry_index(g, i, q);
        const VXIhist_entry& entry = entries[index];
        if (!entry.base) continue;
        std::uint32_t* base = entry.base;
        set_entry(index, nullptr, entry.length);
        sasReleaseSpecMem(entry.name, base);
      }
    }
  }
  if (tracing()) std::printf("All spectra now released\n");
}
