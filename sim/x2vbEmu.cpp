// X2VB module emulator; see x2vbEmu.h for the behaviour it gives the module.
//
// The module's own state is what it keeps in its registers and list RAM (the
// list pointer, each entry's count and status), so a readout that rewrites
// them (initialise, stop, giving buffers back) steers it exactly as it would
// steer the board. The only process-local state is what a real module keeps
// inside: the event counter, the events in the current buffer, the list
// pointer it wrote last (to see a rewrite) and the control word seen last.
#include "sim/x2vbEmu.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "sim/simNode.h"
#include "sim/vxiCrateData.h"
#include "core/byteorder.h"

namespace {

// Layout of the module (the readout's readout/x2vb.h describes the same).
constexpr std::uint32_t REG_STATUS = 0x0;
constexpr std::uint32_t REG_CONTROL = 0x2;
constexpr std::uint32_t REG_INTENABLE = 0x6;
constexpr std::uint32_t REG_VECTOR = 0x8;
constexpr std::uint32_t REG_LISTPTR = 0xA;
constexpr std::uint32_t REG_RAMBASE = 0xC;
constexpr std::uint32_t LIST_RAM = 0x800;
constexpr std::uint32_t LIST_RAM_SIZE = 0x8000;  // 2048 entries: all a 15-bit link reaches
constexpr std::uint32_t RAM_SIZE = 0x200000;
constexpr int W_START = 0, W_HWM = 1, W_LIMIT = 2, W_STATUS = 3, W_COUNT = 4, W_LINK = 5;

constexpr std::uint16_t CONTROL_ENABLE = 0x0100;
constexpr std::uint16_t CONTROL_FLUSH = 0x0800;
constexpr std::uint16_t CONTROL_RESET = 0x0200;
// The count word has 15 bits: a buffer never takes more words than this,
// whatever limit and high-water mark a large buffer size gives its entry.
constexpr std::uint32_t COUNT_MAX = 0x7FFF;
constexpr std::uint16_t STATUS_HALTED = 0x0001;
constexpr std::uint16_t STATUS_READY = 0x0002;
constexpr std::uint16_t ENTRY_COMPLETE = 1;
constexpr std::uint16_t COUNT_CLOSED_EARLY = 0x8000;
constexpr std::uint16_t LINK_END = 0x8000;
constexpr int DEFAULT_VECTOR = 0xF0;
constexpr int TOP_CRATE = 15;
constexpr int MAX_ITEMS = 64;

// --- Module state (one driving thread) ---------------------------------------
bool g_attached = false;
X2vbEmuConfig g_config;
unsigned char* g_regs = nullptr;     // registers + list RAM (A24)
unsigned char* g_ram = nullptr;      // buffer RAM (A32)
VxiEvent g_event;                    // the event as configured (number 0, values 0)
std::vector<std::uint32_t> g_words;  // words of the event being written
// The template's words, laid out once; each event patches only what changes
// with its number and time (see build_event).
struct BlockLayout {
  std::size_t start;       // its first header word in g_words
  std::size_t items;       // its first item word (after any titris words)
  std::size_t item_count;
  std::size_t titris;      // its first titris word, or npos
  std::size_t trailer;
};
std::vector<BlockLayout> g_layout;
std::uint64_t g_next_time = 0;
std::uint16_t g_listptr = 0;         // list pointer as this module last wrote it
std::uint16_t g_control = 0;         // control word seen last (a push is a change to one)
int g_in_buffer = 0;                 // events in the buffer being filled
// The entry this module completed last in the current run. The readout gives
// buffers back in the order they were completed, so while this one is still
// marked complete the module holds at least one buffer not yet read.
bool g_closed_any = false;
std::uint16_t g_last_closed = 0;
// Since when the status register has hidden what the module holds (0: it
// shows it); the level comes back only once it has stayed hidden this long.
std::uint64_t g_hidden_since_ns = 0;
X2vbEmuStats g_stats{};
std::vector<X2vbEmuRun> g_runs;      // events taken per run, the current one last

std::uint16_t reg(std::uint32_t offset) {
  return be::from16(*reinterpret_cast<const volatile std::uint16_t*>(g_regs + offset));
}
void set_reg(std::uint32_t offset, std::uint16_t value) {
  *reinterpret_cast<volatile std::uint16_t*>(g_regs + offset) = be::to16(value);
}
std::uint32_t entry_offset(std::uint16_t listptr, int word) {
  return LIST_RAM + (listptr & 0x7FF0u) + static_cast<std::uint32_t>(word) * 2;
}
std::uint16_t entry(std::uint16_t listptr, int word) { return reg(entry_offset(listptr, word)); }
void set_entry(std::uint16_t listptr, int word, std::uint16_t value) { set_reg(entry_offset(listptr, word), value); }

void build_template() {
  g_event = VxiEvent{};
  g_event.marker = 0xF8;
  std::uint32_t map = g_config.crate_map | (1u << TOP_CRATE);
  for (int crate = 1; crate <= TOP_CRATE; ++crate) {
    if ((map & (1u << crate)) == 0) continue;
    VxiCrateBlock block;
    block.crate = crate;
    // Group = crate number keeps every item identity unique in the event.
    for (int k = 0; k < g_config.items_per_crate; ++k)
      block.items.push_back(vxi_item(0, static_cast<unsigned>(k), static_cast<unsigned>(crate), 0));
    g_event.blocks.push_back(block);
  }
  if (g_config.titris) g_event.titris_time = 0;
  if (g_config.tag_runs && g_config.items_per_crate == 0) g_config.tag_runs = false;

  // Lay the words out once from the crate-data builder; per event only the
  // event number, the titris time, the item values and the checksums change.
  std::vector<std::size_t> starts;
  g_words.clear();
  vxi_event_words(g_event, g_words, &starts);
  g_layout.clear();
  for (std::size_t b = 0; b < starts.size(); ++b) {
    const std::size_t end = b + 1 < starts.size() ? starts[b + 1] : g_words.size();
    const std::size_t titris_words = (g_event.titris_time && b == 0) ? 3 : 0;
    g_layout.push_back(BlockLayout{starts[b], starts[b] + 3 + titris_words, g_event.blocks[b].items.size(),
                                   titris_words ? starts[b] + 3 : std::string::npos, end - 1});
  }
}

std::uint32_t with_low(std::uint32_t word, std::uint32_t low) { return (word & 0xFFFF0000u) | (low & 0xFFFFu); }

// The next event's words into g_words (values follow the event number, so
// successive events differ): the words vxi_event_words gives for the event,
// made by patching the template rather than building it again, which would
// cost the emulator more than the readout spends on the event.
void build_event() {
  const std::uint32_t number = g_stats.next_event;
  const std::uint64_t time = g_next_time & 0xFFFFFFFFFFFFull;
  std::uint32_t* const w = g_words.data();
  for (std::size_t b = 0; b < g_layout.size(); ++b) {
    const BlockLayout& block = g_layout[b];
    w[block.start] = (w[block.start] & ~0xFu) | (number & 0xFu);
    w[block.start + 1] = with_low(w[block.start + 1], number);
    w[block.start + 2] = with_low(w[block.start + 2], number >> 16);
    if (block.titris != std::string::npos) {
      for (std::size_t t = 0; t < 3; ++t)
        w[block.titris + t] = with_low(w[block.titris + t], static_cast<std::uint32_t>(time >> (16 * t)));
    }
    for (std::size_t k = 0; k < block.item_count; ++k)
      w[block.items + k] = with_low(w[block.items + k], number * 7u + static_cast<std::uint32_t>(k) * 131u);
    if (b == 0 && g_config.tag_runs) w[block.items] = with_low(w[block.items], g_stats.run);
    w[block.trailer] = with_low(w[block.trailer], vxi_checksum(w + block.start, block.trailer - block.start));
  }
}

void raise_interrupt() {
  if (reg(REG_INTENABLE) == 0) return;
  int vector = reg(REG_VECTOR) & 0xFF;
  if (sim_raise_interrupt(vector == 0 ? DEFAULT_VECTOR : vector) >= 0) ++g_stats.interrupts;
}

// A list pointer that differs from the one written last was rewritten by the
// readout (initialise or stop): the module works on that entry from now on.
void observe_listptr() {
  std::uint16_t now = reg(REG_LISTPTR);
  if (now == g_listptr) return;
  g_listptr = now;
  g_in_buffer = 0;
  g_closed_any = false;
}

// While it acquires, the module keeps the complement of the RAM base in the
// RAM base register. The readout writes that register only in its initialise
// and stop sequences, so a run latch found cleared means the module was
// stopped, even where the control word alone cannot tell a stop (0x2000)
// from the periodic push (X2VB_EnableFlags & 0xF000, also 0x2000).
std::uint16_t run_latch() { return static_cast<std::uint16_t>(~(g_config.ram_base >> 16)); }
bool latched() { return reg(REG_RAMBASE) == run_latch(); }

bool enable_word(std::uint16_t control) {
  return (control & CONTROL_ENABLE) != 0 && (control & (CONTROL_FLUSH | CONTROL_RESET)) == 0;
}
// The push leaves the enable bit out; a flush or reset is no push, nor is 0
// (the middle of the quiet sequence).
bool push_word(std::uint16_t control) {
  return control != 0 && (control & (CONTROL_ENABLE | CONTROL_FLUSH | CONTROL_RESET)) == 0;
}

void start_run() {
  g_stats.next_event = 0;
  g_next_time = 0;
  g_stats.run = g_runs.empty() ? g_config.first_run : g_stats.run + 1;
  g_runs.push_back(X2vbEmuRun{g_stats.run, 0});
  g_closed_any = false;
  set_reg(REG_RAMBASE, run_latch());
  // Halted by the stop before (see x2vbemu_poll); the readout has read the
  // ring empty since.
  set_reg(REG_STATUS, static_cast<std::uint16_t>(reg(REG_STATUS) & ~STATUS_HALTED));
}

bool halted() { return (reg(REG_STATUS) & STATUS_HALTED) != 0; }

// Enabled by the readout, or pushed while running: a push asks for the data
// so far, it does not stop the module (a push that found the buffer empty
// would otherwise leave it stopped for good: no buffer closes, so nothing
// re-arms it).
bool acquiring() {
  std::uint16_t control = reg(REG_CONTROL);
  if (enable_word(control)) {
    if (!latched()) start_run();
    return true;
  }
  return push_word(control) && latched();
}

// Completes the entry at the list pointer and moves to the next one; halts
// after the end mark or before a buffer the readout has not given back.
void close_buffer(bool early) {
  std::uint16_t at = g_listptr;
  std::uint16_t count = entry(at, W_COUNT) & COUNT_MAX;
  if (early) count |= COUNT_CLOSED_EARLY;
  set_entry(at, W_COUNT, count);
  set_entry(at, W_STATUS, ENTRY_COMPLETE);  // last: the readout trusts the count once this is set
  std::uint16_t link = entry(at, W_LINK);
  g_listptr = static_cast<std::uint16_t>(link & 0x7FF0);
  set_reg(REG_LISTPTR, g_listptr);
  g_in_buffer = 0;
  g_closed_any = true;
  g_last_closed = at;
  ++g_stats.buffers;
  std::uint16_t status = static_cast<std::uint16_t>(reg(REG_STATUS) | STATUS_READY);
  if ((link & LINK_END) != 0 || entry(g_listptr, W_STATUS) != 0) status |= STATUS_HALTED;
  set_reg(REG_STATUS, status);
  raise_interrupt();
}

std::uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// True while a buffer this module completed in the current run is still
// marked complete (not yet given back).
bool holds_complete_buffer() { return g_closed_any && latched() && entry(g_last_closed, W_STATUS) != 0; }

// The board's ready and halted status are levels, not edges: the readout
// re-arms by clearing the status register, and a buffer completed between
// its read of that register and the clearing would otherwise lose its ready
// bit, leaving it unread until some later buffer sets the bit again (never,
// after the last buffer of a run; and a full ring whose halted bit is lost
// waits for ever). So while the module holds a completed buffer, or is held
// at an entry not yet free, and the register has stayed without the
// matching bit for relevel_us, the bits are set again and the vector raised
// again. Only a clearing brings it back, so a readout that leaves the bits
// standing is not signalled twice.
void keep_level() {
  if (!holds_complete_buffer()) {
    g_hidden_since_ns = 0;
    return;
  }
  const std::uint16_t status = reg(REG_STATUS);
  std::uint16_t missing = (status & STATUS_READY) ? 0 : STATUS_READY;
  if (entry(g_listptr, W_STATUS) != 0 && (status & STATUS_HALTED) == 0)
    missing = static_cast<std::uint16_t>(missing | STATUS_HALTED | STATUS_READY);
  if (missing == 0) {
    g_hidden_since_ns = 0;
    return;
  }
  if (g_config.relevel_us > 0) {
    const std::uint64_t now = monotonic_ns();
    if (g_hidden_since_ns == 0) {
      g_hidden_since_ns = now;
      return;
    }
    if (now - g_hidden_since_ns < std::uint64_t{g_config.relevel_us} * 1000u) return;
  }
  g_hidden_since_ns = 0;
  set_reg(REG_STATUS, static_cast<std::uint16_t>(status | missing));
  ++g_stats.relevels;
  raise_interrupt();
}

// Where the entry at the list pointer takes the next n words: the RAM
// offset, or -1 when its buffer has no room for them under the limit or the
// entry points outside the RAM.
long room_for(std::size_t n) {
  std::uint32_t start = std::uint32_t{entry(g_listptr, W_START)} * 32;
  std::uint32_t count = entry(g_listptr, W_COUNT) & COUNT_MAX;
  std::uint32_t limit = std::min<std::uint32_t>(entry(g_listptr, W_LIMIT), COUNT_MAX);
  if (count + n > limit) return -1;
  std::uint64_t at = std::uint64_t{start} + std::uint64_t{count} * 4;
  if (at + n * 4 > RAM_SIZE) return -1;
  return static_cast<long>(at);
}

bool module_ready() {
  observe_listptr();
  return acquiring() && !halted() && entry(g_listptr, W_STATUS) == 0;
}

// Offers one event: true when the module took it.
bool offer_event() {
  if (!module_ready()) {
    ++g_stats.refused;
    return false;
  }
  build_event();
  long at = room_for(g_words.size());
  if (at < 0 && (entry(g_listptr, W_COUNT) & COUNT_MAX) != 0) {
    close_buffer(false);
    if (halted() || entry(g_listptr, W_STATUS) != 0) {
      ++g_stats.refused;
      return false;
    }
    at = room_for(g_words.size());
  }
  if (at < 0) {  // larger than a whole buffer, or a list entry outside the RAM
    ++g_stats.refused;
    return false;
  }
  vxi_store_words(g_ram + at, g_words.size() * 4, g_words.data(), g_words.size());
  std::uint32_t count = (entry(g_listptr, W_COUNT) & COUNT_MAX) + static_cast<std::uint32_t>(g_words.size());
  set_entry(g_listptr, W_COUNT, static_cast<std::uint16_t>(count));
  ++g_stats.events;
  ++g_runs.back().events;
  ++g_stats.next_event;
  g_next_time += g_config.time_step;
  ++g_in_buffer;
  bool full = count >= std::min<std::uint32_t>(entry(g_listptr, W_HWM), COUNT_MAX);
  bool enough = g_config.events_per_buffer > 0 && g_in_buffer >= g_config.events_per_buffer;
  if (full || enough) close_buffer(false);
  return true;
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

constexpr long kFreeRunWaitUs = 50;
void sleep_us(long us) {
  timespec t{0, us * 1000L};
  nanosleep(&t, nullptr);
}

// Entries marked complete, following the links once round from the list
// pointer (the ring the readout laid out; at most the whole list RAM).
int complete_entries() {
  int complete = 0;
  std::uint16_t at = g_listptr;
  for (std::uint32_t step = 0; step < LIST_RAM_SIZE / 16; ++step) {
    if (entry(at, W_STATUS) != 0) ++complete;
    at = static_cast<std::uint16_t>(entry(at, W_LINK) & 0x7FF0);
    if (at == g_listptr) break;
  }
  return complete;
}

// After its last buffer the module stays on the bus until the readout has
// taken every buffer it completed, keeping its ready level (an emulator that
// ended at once would leave a buffer whose ready bit a re-arm wiped unread
// for good). It ends sooner when asked to, when the readout stops or sets it
// up again, when no interrupt is enabled (nobody to signal), or when the
// readout has taken nothing for kHoldPatienceS.
constexpr long kHoldWaitMs = 1;
constexpr std::uint64_t kHoldPatienceS = 10;
void hold_until_read(const volatile std::sig_atomic_t* stop) {
  int left = -1;
  std::uint64_t since = monotonic_ns();
  while (!(stop && *stop)) {
    x2vbemu_poll();
    if (!holds_complete_buffer() || reg(REG_INTENABLE) == 0) return;
    const int now_left = complete_entries();
    const std::uint64_t now = monotonic_ns();
    if (now_left != left) {
      left = now_left;
      since = now;
    } else if (now - since >= kHoldPatienceS * 1000000000u) {
      return;
    }
    sleep_ms(kHoldWaitMs);
  }
}

}  // namespace

int x2vbemu_attach(const X2vbEmuConfig& config) {
  if ((config.crate_map & 1u) != 0 || config.crate_map > 0xFFFF || config.items_per_crate < 0 ||
      config.items_per_crate > MAX_ITEMS || config.events_per_buffer < 0) {
    errno = EINVAL;
    return -1;
  }
  auto* regs = static_cast<unsigned char*>(sim_vme_map(SIM_A24, config.reg_base, LIST_RAM + LIST_RAM_SIZE));
  if (!regs) return -1;
  auto* ram = static_cast<unsigned char*>(sim_vme_map(SIM_A32, config.ram_base, RAM_SIZE));
  if (!ram) return -1;
  g_config = config;
  g_regs = regs;
  g_ram = ram;
  g_stats = X2vbEmuStats{};
  g_stats.run = config.first_run;
  g_runs.clear();
  g_next_time = 0;
  g_in_buffer = 0;
  g_closed_any = false;
  g_hidden_since_ns = 0;
  build_template();
  g_listptr = reg(REG_LISTPTR);
  g_control = reg(REG_CONTROL);
  // A latch left by an earlier emulator is not this one's: its first run
  // starts at the next enable it sees (at once when the readout runs already).
  if (latched()) set_reg(REG_RAMBASE, static_cast<std::uint16_t>(~run_latch()));
  g_attached = true;
  return 0;
}

int x2vbemu_fill(int events) {
  if (!g_attached) return -1;
  int taken = 0;
  for (int i = 0; i < events; ++i)
    if (offer_event()) ++taken;
  return taken;
}

int x2vbemu_poll() {
  if (!g_attached) return -1;
  observe_listptr();
  std::uint16_t control = reg(REG_CONTROL);
  bool pushed = push_word(control) && control != g_control && latched();
  g_control = control;
  const bool closes = !(acquiring() && !pushed) && !halted() && entry(g_listptr, W_STATUS) == 0 &&
                      (entry(g_listptr, W_COUNT) & COUNT_MAX) != 0;
  if (closes) close_buffer(true);
  keep_level();
  // Stopped: the halted bit tells the readout that the buffer being filled
  // is closed and no event will follow, so that its stop can read the ring
  // to the end. (Written at every poll: the stop sequence clears the status
  // register, possibly after this module's first look.)
  if (!latched()) set_reg(REG_STATUS, static_cast<std::uint16_t>(reg(REG_STATUS) | STATUS_HALTED));
  return closes ? 1 : 0;
}

const std::vector<X2vbEmuRun>& x2vbemu_runs() { return g_runs; }

bool x2vbemu_started() { return g_attached && enable_word(reg(REG_CONTROL)); }

X2vbEmuStats x2vbemu_stats() { return g_stats; }

bool x2vbemu_halted() { return g_attached && halted(); }

int x2vbemu_run(double rate, std::uint64_t max_buffers, const volatile std::sig_atomic_t* stop) {
  if (!g_attached) return -1;
  // Events offered per 1 ms tick when free-running: enough to fill a buffer
  // quickly without starving the poll of the control word.
  constexpr int burst = 1000;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::uint64_t offered = 0;
  while (!(stop && *stop) && !(max_buffers > 0 && g_stats.buffers >= max_buffers)) {
    x2vbemu_poll();
    if (rate > 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      double elapsed = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
      auto due = static_cast<std::uint64_t>(std::floor(rate * elapsed));
      int n = static_cast<int>(std::min<std::uint64_t>(due > offered ? due - offered : 0, burst));
      for (int i = 0; i < n && !(max_buffers > 0 && g_stats.buffers >= max_buffers); ++i) offer_event();
      offered += static_cast<std::uint64_t>(n);
      // Behind by more than a burst: drop the backlog rather than race.
      if (due > offered + burst) offered = due;
      sleep_ms(1);
    } else {
      int taken = 0;
      while (taken < burst && !(max_buffers > 0 && g_stats.buffers >= max_buffers) && module_ready() && offer_event())
        ++taken;
      // Free-running, the module waits only for the readout to give a buffer
      // back, which at full rate happens every few tens of microseconds: a
      // millisecond's sleep would make the emulator, not the readout, set
      // the rate. A burst cut short by a full ring sleeps briefly; a whole
      // burst taken goes straight on after the poll.
      if (taken < burst) sleep_us(kFreeRunWaitUs);
    }
  }
  hold_until_read(stop);
  return 0;
}
