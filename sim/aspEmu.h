// ASP producer emulator: plays up to eight ASP front ends on the simulated
// node, each writing time-stamped 8-byte items into the merger's input buffer
// and announcing them in its counter pair, as the real ASP does over the VME
// slave window.
//
// The merger publishes each input buffer and counter pair by bus address;
// the emulator reaches them with sim_bus_map. Items and counters are
// big-endian. Item layout (word 0, word 1):
//   ADC Data    0xC0000000 | channel << 16 | value   time & 0x0FFFFFFF
//   Pileup      0x80100000 | data (bits 29-24, 19-0) time & 0x0FFFFFFF
//   Pause       0x80200000 | time bits 47-28         time & 0x0FFFFFFF
//   Resume      0x80300000 | time bits 47-28         time & 0x0FFFFFFF
//   Sync Pulse  0x80400000 | time bits 47-28         time & 0x0FFFFFFF
// ADC Data and Pileup carry only the low 28 bits: the merger supplies the
// rest from the last Sync Pulse, so they must fall inside its period.
//
// Counter pair: word 0 Produced (written here), word 1 Consumed (written by
// the merger), both in units of 8 items. The producer writes whole units,
// raises Produced only after their items are in memory, and never has more
// than the buffer's capacity outstanding (Produced - Consumed). It raises
// Produced by compare and swap from the value it last wrote: a set-up or
// reset zeroes the count at any moment, and the unit in hand is then
// written again at the buffer's start once the merger hands the buffer back
// (Consumed reads 0; until then the merger may still be reading it).
//
// Pattern: every ASP emits the same Sync Pulses (start, start + period, ...)
// and, between two of them, `per_sync` items at times rising strictly within
// the period, shifted by `interleave` ticks per ASP index and a deterministic
// jitter; so every stream is monotonic and the streams interleave.
//
// DESIGN: one emulator process (or test) drives its ASPs from one thread;
// the module state is that thread's. The merger runs in another process and
// shares only the buffers and counter words, ordered by Produced (release
// store here, acquire load there).
#pragma once

#include <csignal>
#include <cstdint>

constexpr int ASP_EMU_ASPS = 8;                        // ASP numbers 0-7
constexpr std::uint32_t ASP_EMU_BUFFER_BYTES = 0x3C0000;
constexpr int ASP_EMU_ITEM_BYTES = 8;
constexpr int ASP_EMU_UNIT_ITEMS = 8;                  // items per counted unit
constexpr std::uint32_t ASP_EMU_DEFAULT_PERIOD = 0x10000;

// Item types, as the merger codes them.
constexpr int ASP_ITEM_ADC = 0;
constexpr int ASP_ITEM_PILEUP = 1;
constexpr int ASP_ITEM_PAUSE = 2;
constexpr int ASP_ITEM_RESUME = 3;
constexpr int ASP_ITEM_SYNC = 4;

struct AspEmuPattern {
  std::uint64_t start = 0x10000000;   // time of the first Sync Pulse (bits 47-0)
  std::uint32_t period = ASP_EMU_DEFAULT_PERIOD;  // ticks between Sync Pulses (2 to 0x10000)
  std::uint32_t per_sync = 100;       // items between two Sync Pulses (< period)
  std::uint32_t interleave = 0;       // ticks added per ASP index (streams interleave)
  std::uint32_t jitter = 0;           // up to this many ticks added at random per item
  std::uint32_t pileup_every = 0;     // every n-th item between pulses is Pileup (0 never)
  std::uint32_t pause_every = 0;      // every n-th period ends with Pause, Resume (0 never)
  std::uint32_t seed = 1;             // jitter and ADC values
  int index = 0;                      // the ASP's position among those emulated
  // Every ADC Data item names itself (ASP and item number, see
  // aspEmu_identity); no Pileup items then. Items numbered from first_item.
  bool tag_items = false;
  std::uint32_t first_item = 0;
};

struct AspEmuStats {
  std::uint64_t items;     // items written since attach
  std::uint64_t waits;     // steps that found no room (the merger is behind)
  std::uint64_t restarts;  // times the merger zeroed the counters under us
};

// Identity of a tagged ADC Data item: the ASP in channel bits 11-9, the
// item's number (25 bits) in channel bits 8-0 and the value.
constexpr std::uint32_t ASP_EMU_ITEM_NUMBERS = 1u << 25;
inline std::uint32_t aspEmu_tagData(int asp, std::uint32_t number) {
  return (static_cast<std::uint32_t>(asp) << 25) | (number & (ASP_EMU_ITEM_NUMBERS - 1));
}
// The ASP and item number of word 0 of a tagged item; false when it is not
// an ADC Data item.
inline bool aspEmu_identity(std::uint32_t word0, int* asp, std::uint32_t* number) {
  if ((word0 & 0xF0000000u) != 0xC0000000u) return false;
  *asp = static_cast<int>((word0 >> 25) & 0x7);
  *number = word0 & (ASP_EMU_ITEM_NUMBERS - 1);
  return true;
}

// Writes one item with the layout above (data: channel << 16 | value for ADC
// Data, the Pileup bits for Pileup, unused otherwise).
void aspEmu_encode(std::uint8_t* item, int type, std::uint64_t time, std::uint32_t data);

// Attaches ASP `asp` to the input buffer and counter pair at these bus
// addresses and starts its pattern from the beginning at the buffer's start.
// 0, or -1 with errno (EINVAL bad ASP or pattern, or the error of sim_bus_map).
int aspEmu_attach(int asp, std::uint32_t buffer_bus, std::uint32_t pair_bus, const AspEmuPattern& pattern);
void aspEmu_detach(int asp);

// The next item of the ASP's pattern (not written anywhere); its type.
int aspEmu_next(int asp, std::uint8_t* item);

// Whole units the buffer can take now (0 when the merger is behind); -1 not attached.
int aspEmu_room(int asp);

// Writes one unit of 8 given items and raises Produced: 0, or -1 (no room,
// or not attached).
int aspEmu_putUnit(int asp, const std::uint8_t* items);

// Writes up to `units` units of the pattern while there is room: the units
// written, or -1 when the ASP is not attached.
int aspEmu_step(int asp, int units);

AspEmuStats aspEmu_stats(int asp);

// Number the next tagged data item of the ASP will carry.
std::uint32_t aspEmu_nextItem(int asp);
// Time of the next Sync Pulse the ASP writes once it starts a new period.
std::uint64_t aspEmu_nextSync(int asp);
// The listed ASPs leave the periods they are in and go on together at the
// first Sync Pulse after all of them (a new run starts in step).
void aspEmu_newPeriod(const int* asps, int count);

// Free-running: drives the attached ASPs in `asps` at `items_per_second`
// each (0: as fast as the merger frees room) until each has written
// `stop_after` items (0: no limit; rounded up to whole units) or *stop turns
// true. Waits for room without losing an item. Returns when done.
void aspEmu_run(const int* asps, int count, double items_per_second, std::uint64_t stop_after,
                const volatile std::sig_atomic_t* stop);
