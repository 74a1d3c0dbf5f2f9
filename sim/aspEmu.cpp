// ASP producer emulator: the producer side of the merger's input protocol on
// the simulated node (see sim/aspEmu.h for the item layout and the pattern).
#include "sim/aspEmu.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "sim/simNode.h"
#include "core/byteorder.h"

namespace {

constexpr std::uint32_t CAPACITY_ITEMS = ASP_EMU_BUFFER_BYTES / ASP_EMU_ITEM_BYTES;
constexpr std::uint32_t CAPACITY_UNITS = CAPACITY_ITEMS / ASP_EMU_UNIT_ITEMS;
constexpr std::uint64_t TIME_MASK = 0xFFFFFFFFFFFFull;  // 48-bit time stamps
constexpr std::uint64_t PAUSE_TICKS = 2;                // Pause and Resume sit at the period's end

struct Producer {
  std::uint8_t* buffer = nullptr;
  std::uint32_t* pair = nullptr;
  std::uint32_t position = 0;  // next item index in the ring
  std::uint32_t produced = 0;  // units announced
  AspEmuPattern pattern;
  std::uint64_t frame = 0;     // Sync Pulses emitted so far
  std::uint32_t in_frame = 0;  // items of the pattern after the current pulse (0: pulse next)
  std::uint32_t random = 1;
  std::uint32_t next_item = 0;  // number of the next tagged data item
  bool awaiting_room = false;   // restarted: no room until the merger zeroes Consumed
  AspEmuStats stats{};
};

Producer producers[ASP_EMU_ASPS];

bool valid_asp(int asp) { return asp >= 0 && asp < ASP_EMU_ASPS; }

Producer* attached(int asp) { return valid_asp(asp) && producers[asp].buffer ? &producers[asp] : nullptr; }

std::uint32_t next_random(Producer& p) {
  std::uint32_t x = p.random;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return p.random = x;
}

std::uint32_t load_counter(std::uint32_t* word) {
  return be::from32(std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire));
}

// The merger zeroes Produced at each set-up and reset: a producer that finds
// its count gone starts again at the buffer's start, as the merger expects.
void follow_reset(Producer& p) {
  if (p.produced != 0 && load_counter(p.pair) == 0) {
    p.produced = 0;
    p.position = 0;
    p.awaiting_room = true;
    ++p.stats.restarts;
  }
}

// After a restart the buffer is the producer's again only once Consumed
// reads 0: until then the merger may still be reading what was there.
std::uint32_t room_units(Producer& p) {
  follow_reset(p);
  if (p.awaiting_room) {
    if (load_counter(p.pair + 1) != 0) return 0;
    p.awaiting_room = false;
  }
  std::uint32_t outstanding = p.produced - load_counter(p.pair + 1);
  return outstanding >= CAPACITY_UNITS ? 0 : CAPACITY_UNITS - outstanding;
}

bool pause_frame(const Producer& p) {
  return p.pattern.pause_every != 0 && p.frame % p.pattern.pause_every == 0;
}

// Items of the pattern after the pulse of the current frame.
std::uint32_t frame_items(const Producer& p) { return p.pattern.per_sync + (pause_frame(p) ? 2 : 0); }

// Time of the k-th item after a pulse at `sync`: strictly inside the period,
// rising with k. The ASP's shift and the jitter stay inside one step.
std::uint64_t item_time(Producer& p, std::uint64_t sync, std::uint32_t k) {
  const AspEmuPattern& a = p.pattern;
  std::uint32_t room = a.period - 1 - (pause_frame(p) ? PAUSE_TICKS : 0);
  std::uint32_t step = room / (a.per_sync + 1);
  if (step == 0) step = 1;
  std::uint32_t shift = static_cast<std::uint32_t>(a.index) * a.interleave;
  if (a.jitter != 0) shift += next_random(p) % (a.jitter + 1);
  if (step > 1) shift %= step;
  else shift = 0;
  return (sync + 1 + std::uint64_t{k} * step + shift) & TIME_MASK;
}

}  // namespace

void aspEmu_encode(std::uint8_t* item, int type, std::uint64_t time, std::uint32_t data) {
  std::uint32_t high = static_cast<std::uint32_t>((time >> 28) & 0xFFFFF);
  std::uint32_t word0 = 0;
  switch (type) {
    case ASP_ITEM_ADC: word0 = 0xC0000000u | (data & 0x0FFFFFFFu); break;
    case ASP_ITEM_PILEUP: word0 = 0x80100000u | (data & 0x3F0FFFFFu); break;
    case ASP_ITEM_PAUSE: word0 = 0x80200000u | high; break;
    case ASP_ITEM_RESUME: word0 = 0x80300000u | high; break;
    default: word0 = 0x80400000u | high; break;
  }
  be::store32(item, word0);
  be::store32(item + 4, static_cast<std::uint32_t>(time & 0x0FFFFFFFu));
}

int aspEmu_attach(int asp, std::uint32_t buffer_bus, std::uint32_t pair_bus, const AspEmuPattern& pattern) {
  if (!valid_asp(asp) || pattern.period < 2 || pattern.period > ASP_EMU_DEFAULT_PERIOD ||
      pattern.per_sync >= pattern.period - (pattern.pause_every ? PAUSE_TICKS + 1 : 1)) {
    errno = EINVAL;
    return -1;
  }
  void* buffer = sim_bus_map(buffer_bus, ASP_EMU_BUFFER_BYTES);
  if (!buffer) return -1;
  void* pair = sim_bus_map(pair_bus, 2 * sizeof(std::uint32_t));
  if (!pair) return -1;
  Producer& p = producers[asp];
  p = Producer{};
  p.buffer = static_cast<std::uint8_t*>(buffer);
  p.pair = static_cast<std::uint32_t*>(pair);
  p.pattern = pattern;
  p.random = pattern.seed * 2654435761u + static_cast<std::uint32_t>(asp) + 1;
  if (p.random == 0) p.random = 1;
  p.next_item = pattern.first_item;
  p.produced = load_counter(p.pair);
  p.position = static_cast<std::uint32_t>((std::uint64_t{p.produced} * ASP_EMU_UNIT_ITEMS) % CAPACITY_ITEMS);
  return 0;
}

void aspEmu_detach(int asp) {
  if (valid_asp(asp)) producers[asp] = Producer{};
}

int aspEmu_next(int asp, std::uint8_t* item) {
  Producer* p = attached(asp);
  if (!p) return -1;
  const AspEmuPattern& a = p->pattern;
  std::uint64_t sync = (a.start + p->frame * a.period) & TIME_MASK;
  if (p->in_frame == 0) {
    aspEmu_encode(item, ASP_ITEM_SYNC, sync, 0);
    p->in_frame = 1;
    return ASP_ITEM_SYNC;
  }
  std::uint32_t k = p->in_frame - 1;
  int type = ASP_ITEM_ADC;
  std::uint64_t time = 0;
  std::uint32_t data = 0;
  if (k >= a.per_sync) {  // the Pause/Resume pair closing a pause frame
    type = k == a.per_sync ? ASP_ITEM_PAUSE : ASP_ITEM_RESUME;
    time = (sync + a.period - PAUSE_TICKS + (k - a.per_sync)) & TIME_MASK;
  } else {
    time = item_time(*p, sync, k);
    std::uint32_t channel = static_cast<std::uint32_t>(asp) * 16 + k % 16;
    data = channel << 16 | (next_random(*p) & 0x0FFF);
    if (a.tag_items) {
      data = aspEmu_tagData(asp, p->next_item++);
    } else if (a.pileup_every != 0 && (k + 1) % a.pileup_every == 0) {
      type = ASP_ITEM_PILEUP;
      data = static_cast<std::uint32_t>(asp) << 24 | (k & 0x1F);
    }
  }
  if (++p->in_frame > frame_items(*p)) {
    p->in_frame = 0;
    ++p->frame;
  }
  aspEmu_encode(item, type, time, data);
  return type;
}

int aspEmu_room(int asp) {
  Producer* p = attached(asp);
  return p ? static_cast<int>(room_units(*p)) : -1;
}

namespace {

// Writes the unit where the count puts it and raises the count, but only
// from the value last written: a reset zeroes it at any moment, and a plain
// store would put back a count the merger no longer holds (it would then
// read slots from the buffer's start that nobody wrote). false when the
// reset came first: the unit went with the rest of the buffer.
bool announce_unit(Producer& p, const std::uint8_t* items) {
  std::uint8_t* at = p.buffer + std::size_t{p.position} * ASP_EMU_ITEM_BYTES;
  for (int i = 0; i < ASP_EMU_UNIT_ITEMS * ASP_EMU_ITEM_BYTES; ++i) at[i] = items[i];
  std::uint32_t expected = be::to32(p.produced);
  if (!std::atomic_ref<std::uint32_t>(*p.pair).compare_exchange_strong(
          expected, be::to32(p.produced + 1), std::memory_order_release, std::memory_order_relaxed))
    return false;
  p.position = (p.position + ASP_EMU_UNIT_ITEMS) % CAPACITY_ITEMS;
  ++p.produced;
  return true;
}

// A reset hands the whole buffer back within moments of zeroing Produced
// (it empties the queues in between): the unit in hand waits that long.
constexpr int RESET_ROOM_TRIES = 50000;
constexpr long RESET_ROOM_PAUSE_NS = 100000;  // 5 s at least

}  // namespace

// A reset found here, when the room is looked at again or when the count is
// raised, does not lose the unit in hand: it is written at the buffer's
// start once the merger hands the room back.
int aspEmu_putUnit(int asp, const std::uint8_t* items) {
  Producer* p = attached(asp);
  if (!p) return -1;
  const std::uint64_t restarts = p->stats.restarts;
  if (room_units(*p) == 0 && p->stats.restarts == restarts) return -1;
  for (int tries = 0;; ++tries) {
    if (room_units(*p) != 0) {
      if (announce_unit(*p, items)) break;
      follow_reset(*p);
    }
    if (tries == RESET_ROOM_TRIES) return -1;
    timespec pause{0, RESET_ROOM_PAUSE_NS};
    nanosleep(&pause, nullptr);
  }
  p->stats.items += ASP_EMU_UNIT_ITEMS;
  return 0;
}

int aspEmu_step(int asp, int units) {
  Producer* p = attached(asp);
  if (!p) return -1;
  int written = 0;
  std::uint8_t unit[ASP_EMU_UNIT_ITEMS * ASP_EMU_ITEM_BYTES];
  while (written < units) {
    if (room_units(*p) == 0) {
      ++p->stats.waits;
      break;
    }
    for (int i = 0; i < ASP_EMU_UNIT_ITEMS; ++i) aspEmu_next(asp, unit + i * ASP_EMU_ITEM_BYTES);
    aspEmu_putUnit(asp, unit);
    ++written;
  }
  return written;
}

AspEmuStats aspEmu_stats(int asp) { return valid_asp(asp) ? producers[asp].stats : AspEmuStats{}; }

std::uint32_t aspEmu_nextItem(int asp) { return valid_asp(asp) ? producers[asp].next_item : 0; }

namespace {
// The period whose Sync Pulse the ASP writes next, were it to leave its own.
std::uint64_t next_period(const Producer& p) { return p.frame + (p.in_frame != 0 ? 1 : 0); }
}  // namespace

std::uint64_t aspEmu_nextSync(int asp) {
  Producer* p = attached(asp);
  if (!p) return 0;
  return (p->pattern.start + next_period(*p) * p->pattern.period) & TIME_MASK;
}

void aspEmu_newPeriod(const int* asps, int count) {
  std::uint64_t frame = 0;
  for (int i = 0; i < count; ++i)
    if (Producer* p = attached(asps[i])) frame = std::max(frame, next_period(*p));
  for (int i = 0; i < count; ++i) {
    if (Producer* p = attached(asps[i])) {
      p->frame = frame;
      p->in_frame = 0;
    }
  }
}

void aspEmu_run(const int* asps, int count, double items_per_second, std::uint64_t stop_after,
                const volatile std::sig_atomic_t* stop) {
  constexpr long PACE_NS = 2000000;  // 2 ms between rounds
  timespec begin{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  // The pace counts from this call: a producer that was held meanwhile does
  // not owe the items of the time it waited.
  std::uint64_t base[ASP_EMU_ASPS] = {};
  for (int i = 0; i < count; ++i)
    if (Producer* p = attached(asps[i])) base[asps[i]] = p->stats.items;
  while (!(stop && *stop)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    double elapsed = static_cast<double>(now.tv_sec - begin.tv_sec) + (now.tv_nsec - begin.tv_nsec) * 1e-9;
    bool all_done = true;
    for (int i = 0; i < count; ++i) {
      Producer* p = attached(asps[i]);
      if (!p) continue;
      std::uint64_t target = stop_after ? stop_after : UINT64_MAX;
      if (items_per_second > 0) {
        double due = static_cast<double>(base[asps[i]]) + items_per_second * elapsed + ASP_EMU_UNIT_ITEMS;
        if (due < static_cast<double>(target)) target = static_cast<std::uint64_t>(due);
      }
      if (stop_after == 0 || p->stats.items < stop_after) all_done = false;
      if (p->stats.items >= target) continue;
      // Rounded up without overflow: with neither rate nor limit the target
      // is the largest count, and adding to it gave no unit at all.
      const std::uint64_t wanted = target - p->stats.items;
      std::uint64_t units = wanted / ASP_EMU_UNIT_ITEMS + (wanted % ASP_EMU_UNIT_ITEMS != 0 ? 1 : 0);
      aspEmu_step(asps[i], static_cast<int>(units < CAPACITY_UNITS ? units : CAPACITY_UNITS));
    }
    if (all_done) return;
    timespec pause{0, PACE_NS};
    nanosleep(&pause, nullptr);
  }
}
