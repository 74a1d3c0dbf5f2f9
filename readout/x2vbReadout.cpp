// Buffer readout and block check of the X2VB bridge (see x2vbReadout.h).
//
// Input words are big-endian as the module wrote them (the input buffer is a
// byte copy of the module's RAM); events are rebuilt in host order. The check
// reads at most DACQ_InputBufferLen words, never more than the input buffer
// holds, and writes at most one event buffer: an event cannot outgrow it,
// because every item identity may appear only once per event.
#include "readout/x2vbReadout.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "exec/dacqGlobals.h"
#include "output/outputBlock.h"
#include "output/xferEvent.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "core/byteorder.h"
#include "core/sysreport.h"

std::uint32_t EventBuffer[X2VB_EVENT_BUFFERS][X2VB_EVENT_WORDS];
int CurrentEventBufferNum = 0;
std::uint64_t EventTime[X2VB_EVENT_BUFFERS];
int EventLength[X2VB_EVENT_BUFFERS];
int EventsPending = 0;
std::uint64_t TitrisCurrentValue = 0;
std::uint64_t TitrisPreviousValue = 0;
std::uint64_t TitrisAcceptedValue = 0;
int X2VB_last_status = 0;
int X2VB_last_count = 0;
int X2VB_last_address = 0;

namespace {

// --- Word layout ---------------------------------------------------------------
constexpr int ITEM_IDENTITIES = 16384;  // bits 29-16 of an item word
constexpr std::uint32_t TITRIS_TAG = 0x00F7;
constexpr std::uint32_t GROUP_MAX = 0xF7;
constexpr int CRATE_LAST = 15;  // its block ends an event
constexpr int TITRIS_WORDS = 3;
constexpr int RESERVED_PLAIN = 2;   // event number words
constexpr int RESERVED_TITRIS = 5;  // three time words, then the number words

// Longest event: one word per item identity with a valid group, the reserved
// words and the time difference. It always fits an event buffer.
static_assert(64 * GROUP_MAX + RESERVED_TITRIS + 1 <= X2VB_EVENT_WORDS);

constexpr unsigned field_t(std::uint32_t w) { return w >> 30; }
constexpr unsigned field_c(std::uint32_t w) { return (w >> 24) & 0xF; }
constexpr unsigned field_m(std::uint32_t w) { return (w >> 16) & 0xFF; }
constexpr unsigned low_half(std::uint32_t w) { return w & 0xFFFF; }
constexpr bool has_shape(std::uint32_t w, unsigned kind) {
  return ((w >> 16) & 0x30F8) == kind * 0x1000 + 0x00F8;
}

constexpr int DUMP_BUDGET = 50;  // error dumps per buffer
constexpr int DUMP_BEFORE = 31;
constexpr int DUMP_AFTER = 33;

// --- Module state (exec's control loop only) ----------------------------------
// ItemsReceived as generation stamps: an identity is present in this event
// when its stamp equals item_generation, so starting an event is one
// increment rather than clearing 16384 flags. While an event's items come in
// strictly rising identity order (a crate read module by module), none can
// repeat an earlier one, and their stamps are left unwritten until an item
// breaks the order (Check::ordered, stamp_event_items).
std::array<std::uint32_t, ITEM_IDENTITIES> ItemsReceived{};
std::uint32_t item_generation = 0;
bool raw_write_failed = false;  // the raw data file's failure is told once per file

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

void items_clear() {
  if (++item_generation == 0) {
    ItemsReceived.fill(0);
    item_generation = 1;
  }
}

// Words of the input buffer the check may read.
int input_words() {
  if (!DACQ_InputBuffer || DACQ_InputBufferLen <= 0) return 0;
  return std::min(DACQ_InputBufferLen, DACQ_InputBufferSize / 4);
}

std::uint32_t input_word(int index) {
  return be::load32(reinterpret_cast<const unsigned char*>(DACQ_InputBuffer) + 4 * index);
}

// --- The block check -------------------------------------------------------
enum class CheckState { EventStart, NextCrate, Second, Third, Items, Trailer };

// The NetVar switches the check of a buffer reads, read once when it starts:
// a switch thrown while a buffer is checked takes effect at the next buffer.
// (The debug switches, read only when something is wrong, are read live.)
struct Switches {
  bool titris = false;       // TitrisPresent: events carry titris words
  int crates = 0;            // NumVXICrates
  int crate_map = 0;         // CrateMap
  bool time_filter = false;  // TimeFilter
  bool test_mode = false;    // TestMode
  bool hist_words = false;   // HistMode not 0: histogramming ahead of the check
  bool hist_events = false;  // HistMode 0 and HistEnable on: each event histogrammed
};

Switches read_switches() {
  Switches sw;
  sw.titris = DACQ_NetRead(dacq_TitrisPresent) != 0;
  sw.crates = DACQ_NetRead(dacq_NumVXICrates);
  sw.crate_map = DACQ_NetRead(dacq_CrateMap);
  sw.time_filter = DACQ_NetRead(dacq_TimeFilter) != 0;
  sw.test_mode = DACQ_NetRead(dacq_TestMode) != 0;
  sw.hist_words = DACQ_NetRead(dacq_HistMode) != 0;
  sw.hist_events = !sw.hist_words && DACQ_NetRead(dacq_HistEnable) != 0;
  return sw;
}

struct Check {
  int run_mode;
  Switches sw;
  XferEventWriter* writer = nullptr;  // formats the events handed on
  CheckState state = CheckState::EventStart;
  std::uint32_t sum = 0;
  unsigned crate = 0;
  unsigned marker = 0;
  unsigned e = 0;
  int expected = 0;
  int blocks = 0;
  unsigned mask = 0;
  bool titris = false;  // this event carries titris words (TitrisPresent at its start)
  int titris_count = 0;
  std::array<std::uint32_t, TITRIS_WORDS> titris_half{};
  int position = 0;
  int dumps = DUMP_BUDGET;
  std::uint32_t* event = nullptr;  // the event buffer being filled
  int first_item = 0;              // index of the event's first item word in it
  // True while the items taken so far rose strictly in identity (the last
  // one's in last_identity): their stamps are not yet written.
  bool ordered = true;
  int last_identity = -1;
};

// The items of the event so far (up to index `end` of its buffer) get their
// stamps, and from now on every item is tested against the stamps.
void stamp_event_items(Check& ck, int end = EventBufferLen) {
  if (!ck.ordered) return;
  ck.ordered = false;
  for (int k = ck.first_item; k < end; ++k) ItemsReceived[(ck.event[k] >> 16) & 0x3FFF] = item_generation;
}

void dump_error(Check& ck, int code, std::uint32_t word, int words) {
  if (DACQ_NetRead(dacq_DebugMode1) == 0 || ck.dumps <= 0) return;
  --ck.dumps;
  std::printf("Error %d at 0x%x in 0x%x (data length = 0x%x)\n", code, static_cast<unsigned>(ck.position),
              static_cast<unsigned>(word), static_cast<unsigned>(X2VB_last_count));
  const int at = ck.position - 1;
  const int first = ck.position <= DUMP_BEFORE ? 0 : at - DUMP_BEFORE;
  const int last = std::min(at + DUMP_AFTER, words - 1);
  for (int i = first; i <= last; ++i) std::printf("0x%lx ", static_cast<unsigned long>(input_word(i)));
  std::printf("\n");
}

void count_error(Check& ck, int code, std::uint32_t word, int words) {
  dump_error(ck, code, word, words);
  DACQ_StatsAdd(X2VB_STAT_REJECTED_WORDS);
  DACQ_StatsAdd(X2VB_STAT_ERROR_BASE + code);
  ck.state = CheckState::EventStart;
}

void start_event(Check& ck, std::uint32_t word) {
  items_clear();
  ck.event = EventBuffer[CurrentEventBufferNum];
  EventBufferAddr = ck.event;
  ck.titris = ck.sw.titris;
  EventBufferLen = ck.titris ? RESERVED_TITRIS : RESERVED_PLAIN;
  ck.first_item = EventBufferLen;
  ck.ordered = true;
  ck.last_identity = -1;
  ck.titris_count = 0;
  ck.crate = field_c(word);
  ck.mask = 1u << ck.crate;
  ck.blocks = 1;
  ck.marker = field_m(word);
  ck.e = word & 0xF;
  ck.sum = word;
}

// Each returns 0, or the error code of the first failing check.
int check_event_start(Check& ck, std::uint32_t word) {
  if (!has_shape(word, 0)) return 4;
  if (field_t(word) != 0) return 1;
  if (field_c(word) == 0) return 2;
  start_event(ck, word);
  const int n = static_cast<int>(low_half(word) >> 4);
  if (n < 4) return 3;
  ck.expected = n;
  ck.state = CheckState::Second;
  return 0;
}

int check_next_crate(Check& ck, std::uint32_t word) {
  if (!has_shape(word, 0)) return 10;
  if (field_t(word) != 0) return 5;
  if (field_m(word) != ck.marker) return 6;
  const unsigned c = field_c(word);
  // No crate has number 0; its flag would be the event's "no crate" bit.
  if (c == 0) return 2;
  if (ck.mask & (1u << c)) return 7;
  ck.mask |= 1u << c;
  ck.crate = c;
  ++ck.blocks;
  if ((word & 0xF) != ck.e) return 8;
  ck.sum = word;
  const int n = static_cast<int>(low_half(word) >> 4);
  if (n < 4) return 9;
  ck.expected = n;
  ck.state = CheckState::Second;
  return 0;
}

int check_header_fields(const Check& ck, std::uint32_t word, int t_code, int m_code, int c_code) {
  if (field_t(word) != 0) return t_code;
  if (field_m(word) != ck.marker) return m_code;
  if (field_c(word) != ck.crate) return c_code;
  return 0;
}

int check_second(Check& ck, std::uint32_t word) {
  ck.sum += word;
  if (!has_shape(word, 1)) return 17;
  if (int code = check_header_fields(ck, word, 11, 12, 13)) return code;
  if (ck.blocks == 1) {
    EventNumberLSW = static_cast<std::uint16_t>(low_half(word));
    if ((word & 0xF) != ck.e) return 14;
  } else {
    if ((word & 0xF) != ck.e) return 15;
    if (low_half(word) != EventNumberLSW) return 16;
  }
  ck.state = CheckState::Third;
  return 0;
}

int check_third(Check& ck, std::uint32_t word) {
  ck.sum += word;
  if (!has_shape(word, 2)) return 22;
  if (int code = check_header_fields(ck, word, 18, 19, 20)) return code;
  if (ck.blocks == 1) {
    EventNumberMSW = static_cast<std::uint16_t>(low_half(word));
  } else if (low_half(word) != EventNumberMSW) {
    return 21;
  }
  ck.expected -= 4;
  ck.state = ck.expected > 0 ? CheckState::Items : CheckState::Trailer;
  return 0;
}

int check_item(Check& ck, std::uint32_t word) {
  ck.sum += word;
  if (ck.expected <= 0) return 23;
  const unsigned group = field_m(word);
  if (group == 0 || group > GROUP_MAX) return 24;
  if (ck.titris && (word >> 16) == TITRIS_TAG) {
    if (ck.titris_count >= TITRIS_WORDS) return 25;
    ck.titris_half[static_cast<std::size_t>(ck.titris_count++)] = low_half(word);
  } else {
    stamp_event_items(ck);
    std::uint32_t& stamp = ItemsReceived[(word >> 16) & 0x3FFF];
    if (stamp == item_generation) {
      DACQ_StatsAdd(X2VB_STAT_REPEATED_ITEMS);
      return 35;
    }
    stamp = item_generation;
    ck.event[EventBufferLen++] = word;
  }
  if (--ck.expected == 0) ck.state = CheckState::Trailer;
  return 0;
}

// Releases the oldest of four held events when all four are in time order,
// drops all four otherwise. True when an event is ready to hand on.
bool time_filter_release() {
  const int cur = CurrentEventBufferNum;
  EventTime[cur] = TitrisCurrentValue;
  EventLength[cur] = EventBufferLen;
  if (++EventsPending < X2VB_EVENT_BUFFERS) return false;
  const int oldest = (cur + 1) & 3;
  bool in_order = TitrisAcceptedValue <= EventTime[oldest];
  for (int k = 0; k < 3; ++k) {
    if (EventTime[(oldest + k) & 3] > EventTime[(oldest + k + 1) & 3]) in_order = false;
  }
  if (!in_order) {
    if (DACQ_NetRead(dacq_DebugMode2) != 0) {
      std::printf("titris data");
      for (int k = 0; k < X2VB_EVENT_BUFFERS; ++k) std::printf(" 0x%" PRIx64 " ", EventTime[(cur - k) & 3]);
      std::printf(" 0x%" PRIx64 " 0x%" PRIx64 "\n", EventTime[oldest], TitrisAcceptedValue);
    }
    DACQ_StatsAdd(X2VB_STAT_FILTER_DROPPED, 4);
    DACQ_StatsAdd(X2VB_STAT_FILTER_DROPPED2, 4);
    EventsPending = 0;
    return false;
  }
  DACQ_StatsAdd(X2VB_STAT_EVENTS);
  --EventsPending;
  EventBufferAddr = EventBuffer[oldest];
  EventBufferLen = EventLength[oldest];
  TitrisAcceptedValue = EventTime[oldest];
  return true;
}

// Histograms the event and formats it into the output block: in run mode,
// after the check has stopped at it.
void hand_on() {
  if (DACQ_NetRead(dacq_HistMode) == 0) VXIhistogram_event();
  xfer_event(XFER_EVENT);
}

// The same within the check of a buffer, which holds xfer_blockLock and has
// read HistEnable with the other switches.
void hand_on(const Check& ck) {
  if (ck.sw.hist_events && EventBufferLen > 0) {
    VXIhist_counts hist;
    VXIhistogram_words(EventBufferAddr, EventBufferLen, hist);
    VXIhist_add_counts(hist);
  }
  ck.writer->event();
}

// The event's number as its headers give it: a number that does not follow
// the last one counts as a jump, and the count goes on from it.
void step_event_number(std::uint32_t number) {
  if (++EventNumber != number) {
    DACQ_StatsAdd(X2VB_STAT_EVENT_JUMPS);
    EventNumber = number;
  }
}

// The trailer of crate 15 has been accepted. Returns 0, the error code, or
// -1 when in run mode an event is ready (the check stops there).
int end_event(Check& ck) {
  if (ck.blocks != ck.sw.crates) return 29;
  if (static_cast<int>(ck.mask) != ck.sw.crate_map) return 30;
  const std::uint32_t number = static_cast<std::uint32_t>(EventNumberMSW) << 16 | EventNumberLSW;
  step_event_number(number);
  std::uint32_t* ev = ck.event;
  int at = 0;
  if (ck.titris) {
    if (ck.titris_count != TITRIS_WORDS) return 31;
    TitrisCurrentValue = static_cast<std::uint64_t>(ck.titris_half[2]) << 32 |
                         static_cast<std::uint64_t>(ck.titris_half[1]) << 16 | ck.titris_half[0];
    ev[EventBufferLen++] = 0x03F70000u | ((TitrisCurrentValue - TitrisPreviousValue) & 0xFFFF);
    TitrisPreviousValue = TitrisCurrentValue;
    ev[at++] = 0x00F70000u | ck.titris_half[0];
    ev[at++] = 0x01F70000u | ck.titris_half[1];
    ev[at++] = 0x02F70000u | ck.titris_half[2];
  }
  ev[at++] = 0x1FF80000u | EventNumberLSW;
  ev[at++] = 0x2FF80000u | EventNumberMSW;
  ck.state = CheckState::EventStart;

  if (ck.titris && ck.sw.time_filter) {
    const bool released = time_filter_release();
    // The next event is built in the buffer after this one: for a released
    // event the buffer it occupies, whose event is handed on first. In run
    // mode the hand-on is the caller's, so the advance happens before
    // returning, or the next event would be built in the released buffer
    // while its time and length went to this one's slot.
    CurrentEventBufferNum = (CurrentEventBufferNum + 1) & 3;
    if (released) {
      if (ck.run_mode != 0) return -1;
      hand_on(ck);
    }
    EventBufferAddr = EventBuffer[CurrentEventBufferNum];
    return 0;
  }

  const bool test_mode = ck.sw.test_mode;
  if (!test_mode) EventNumber = number;
  DACQ_StatsAdd(X2VB_STAT_EVENTS);
  if (ck.run_mode != 0) return -1;
  hand_on(ck);
  if (test_mode) ++EventNumber;
  return 0;
}

int check_trailer(Check& ck, std::uint32_t word) {
  if (!has_shape(word, 3)) return 32;
  if (int code = check_header_fields(ck, word, 26, 27, 28)) return code;
  const unsigned computed = ((ck.sum >> 16) + (ck.sum & 0xFFFF)) & 0xFFFF;
  const unsigned received = low_half(word);
  if (received != 0 && received != computed) {
    DACQ_StatsAdd(X2VB_STAT_CHECKSUM);
    if (DACQ_NetRead(dacq_DebugMode2) != 0)
      std::printf("checksum error: Expected 0x%x Received 0x%x\n", computed, received);
    return 34;
  }
  if (ck.crate != CRATE_LAST) {
    ck.state = CheckState::NextCrate;
    return 0;
  }
  return end_event(ck);
}

// The run of ordinary item words from input word i on, as check_item would
// take them one at a time: stops at the end of the crate block, at the end of
// the input, or before the first word that check_item would treat otherwise
// (a bad group, a titris word, a repeated item), which the caller then hands
// to check_word. Item blocks are most of the words of a buffer, so this loop
// keeps the event length and the checksum in registers and leaves the state
// machine alone. Returns the index of the first word not taken. This is the
// path with histogramming ahead of the check (each word counts as it is
// taken); take_items_scanned is the one without.
template <bool kTitris>
int take_items_run(Check& ck, int i, int words) {
  const auto* const in = reinterpret_cast<const unsigned char*>(DACQ_InputBuffer);
  const unsigned char* p = in + 4 * static_cast<std::size_t>(i);
  const unsigned char* const stop = p + 4 * static_cast<std::size_t>(std::min(ck.expected, words - i));
  stamp_event_items(ck);
  const std::uint32_t generation = item_generation;
  std::uint32_t* const stamps = ItemsReceived.data();
  std::uint32_t* out = ck.event + EventBufferLen;
  std::uint32_t sum = ck.sum;
  for (; p != stop; p += 4) {
    const std::uint32_t word = be::load32(p);
    if (field_m(word) - 1 >= GROUP_MAX) break;  // group 0 or above the last
    if (kTitris && (word >> 16) == TITRIS_TAG) break;
    std::uint32_t& stamp = stamps[(word >> 16) & 0x3FFF];
    if (stamp == generation) break;
    VXIhistogram_word(word);
    stamp = generation;
    sum += word;
    *out++ = word;
  }
  const int taken = static_cast<int>((p - in) / 4) - i;
  ck.sum = sum;
  EventBufferLen += taken;
  ck.expected -= taken;
  if (ck.expected == 0) ck.state = CheckState::Trailer;
  return i + taken;
}

// True for an item word check_item treats otherwise than a plain item: a
// group of 0 or above the last, or (titris_tag 0x00F7) a titris word.
// 1 or 0, computed without a branch.
constexpr std::uint32_t unusual_item(std::uint32_t word, std::uint32_t titris_tag) {
  return static_cast<std::uint32_t>(field_m(word) - 1 >= GROUP_MAX) | static_cast<std::uint32_t>((word >> 16) == titris_tag);
}

// What scan_items found: the words it took, their sum, and whether their
// identities rose strictly from `last` on (and the last of them).
struct ItemScan {
  int taken = 0;
  std::uint32_t sum = 0;
  bool rising = true;
  int last = -1;
};

// N item words in vector registers (GCC's and clang's vector types).
template <int N>
struct LaneTypes;
template <>
struct LaneTypes<4> {
  using U = std::uint32_t __attribute__((vector_size(16)));
  using S = std::int32_t __attribute__((vector_size(16)));
};
template <>
struct LaneTypes<8> {
  using U = std::uint32_t __attribute__((vector_size(32)));
  using S = std::int32_t __attribute__((vector_size(32)));
};
template <int N>
using Lanes = typename LaneTypes<N>::U;
template <int N>
using SignedLanes = typename LaneTypes<N>::S;

// What scan_blocks took: every word before k, the sum of those words, whether
// any identity among them fell, and the last identity.
struct BlockScan {
  int k;
  std::uint32_t total;
  std::uint32_t falls;
  int last;
};

// The blocks of N words from the start of the run, in vector registers, up to
// the first block that holds an unusual word. Inlined into each build of
// scan_items.
template <int N>
[[gnu::always_inline]] inline BlockScan scan_blocks(std::uint32_t* __restrict out, const unsigned char* __restrict in,
                                                    int n, std::uint32_t titris_tag, int last) {
  static_assert(N == 4 || N == 8);
  Lanes<N> totals = {}, fallen = {};
  SignedLanes<N> previous = SignedLanes<N>{} + last;  // last lane: the identity before the block
  int k = 0;
  for (; k + N <= n; k += N) {
    Lanes<N> w;
    std::memcpy(&w, in + 4 * k, sizeof w);
    // Shifts rather than a byte shuffle: the baseline build has none.
    if constexpr (std::endian::native == std::endian::little)
      w = (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
    const Lanes<N> high = w >> 16;
    // Group 0 or above the last (group - 1 wraps), or a titris word.
    const Lanes<N> unusual = reinterpret_cast<Lanes<N>>((high & 0xFFu) - 1u >= GROUP_MAX) |
                             reinterpret_cast<Lanes<N>>(high == titris_tag);
    const SignedLanes<N> identity = reinterpret_cast<SignedLanes<N>>(high & 0x3FFFu);
    Lanes<N> any;
    SignedLanes<N> before;
    if constexpr (N == 8) {
      any = unusual | __builtin_shufflevector(unusual, unusual, 4, 5, 6, 7, 0, 1, 2, 3);
      any |= __builtin_shufflevector(any, any, 2, 3, 0, 1, 2, 3, 0, 1);
      any |= __builtin_shufflevector(any, any, 1, 0, 1, 0, 1, 0, 1, 0);
      before = __builtin_shufflevector(identity, previous, 15, 0, 1, 2, 3, 4, 5, 6);
    } else {
      any = unusual | __builtin_shufflevector(unusual, unusual, 2, 3, 0, 1);
      any |= __builtin_shufflevector(any, any, 1, 0, 1, 0);
      before = __builtin_shufflevector(identity, previous, 7, 0, 1, 2);
    }
    if (any[0] != 0) break;
    std::memcpy(out + k, &w, sizeof w);
    totals += w;
    fallen |= reinterpret_cast<Lanes<N>>(identity <= before);
    previous = identity;
  }
  BlockScan r{k, 0, 0, previous[N - 1]};
  for (int j = 0; j < N; ++j) {
    r.total += totals[j];
    r.falls |= fallen[j];
  }
  return r;
}

// The first pass over a run of item words, without branches per word: copies
// them in host order to out, adds them up and compares each identity with
// the one before, a block of words at a time in vector registers, until a
// block holds an unusual word; that block is then taken word by word up to
// the unusual word (as is the tail of the run). Blocks are of eight words
// where the processor has 256-bit vectors (and this is its build for them),
// four elsewhere: eight in 128-bit registers cost more than four.
VXDAQ_VECTOR_CLONES
ItemScan scan_items(std::uint32_t* __restrict out, const unsigned char* __restrict in, int n, std::uint32_t titris_tag,
                    int last) {
#ifdef VXDAQ_HAS_VECTOR_CLONES
  static const bool wide = __builtin_cpu_supports("avx2");
#else
  constexpr bool wide = false;
#endif
  const BlockScan blocks =
      wide ? scan_blocks<8>(out, in, n, titris_tag, last) : scan_blocks<4>(out, in, n, titris_tag, last);
  int k = blocks.k;
  std::uint32_t total = blocks.total;
  std::uint32_t falls = blocks.falls;
  last = blocks.last;
  for (const int end = std::min(n, k + (wide ? 8 : 4)); k < end; ++k) {
    const std::uint32_t word = be::load32(in + 4 * k);
    if (unusual_item(word, titris_tag)) break;
    out[k] = word;
    total += word;
    const int identity = static_cast<int>((word >> 16) & 0x3FFF);
    falls |= static_cast<std::uint32_t>(identity <= last);
    last = identity;
  }
  return {k, total, falls == 0, last};
}

// take_items_run without histogramming, in two passes: scan_items, then,
// unless the identities still rise, the repeated-item test against the
// stamps, the one step that cannot be done for many words at once. The scan
// writes at most the words left in the event buffer, so even a run of
// repeated items (which the second pass then refuses) stays inside.
// The end of a run of k item words adding up to sum, taken at input word i.
int run_taken(Check& ck, int i, int k, std::uint32_t sum) {
  ck.sum += sum;
  EventBufferLen += k;
  ck.expected -= k;
  if (ck.expected == 0) ck.state = CheckState::Trailer;
  return i + k;
}

// A run too short for a block of scan_items, word by word: short crate
// blocks are common, and for them the call and set-up of the vectorised scan
// cost more than it saves.
int take_items_short(Check& ck, int i, int n) {
  const unsigned char* const in = reinterpret_cast<const unsigned char*>(DACQ_InputBuffer) + 4 * static_cast<std::size_t>(i);
  std::uint32_t* const out = ck.event + EventBufferLen;
  const std::uint32_t titris_tag = ck.titris ? TITRIS_TAG : 0xFFFFFFFFu;
  // Kept in registers: the stores into the event buffer could alias ck.
  std::uint32_t sum = 0;
  int last = ck.last_identity;
  bool ordered = ck.ordered;
  int k = 0;
  for (; k < n; ++k) {
    const std::uint32_t word = be::load32(in + 4 * k);
    if (unusual_item(word, titris_tag)) break;
    const int identity = static_cast<int>((word >> 16) & 0x3FFF);
    if (ordered && identity > last) {
      last = identity;
    } else {
      if (ordered) {
        stamp_event_items(ck, EventBufferLen + k);
        ordered = false;
      }
      std::uint32_t& stamp = ItemsReceived[static_cast<std::size_t>(identity)];
      if (stamp == item_generation) break;
      stamp = item_generation;
    }
    out[k] = word;
    sum += word;
  }
  ck.last_identity = last;
  return run_taken(ck, i, k, sum);
}

int take_items_scanned(Check& ck, int i, int words) {
  const int n = std::min({ck.expected, words - i, X2VB_EVENT_WORDS - EventBufferLen});
  if (n <= 0) return i;
  if (n < 8) return take_items_short(ck, i, n);
  std::uint32_t* const out = ck.event + EventBufferLen;
  const ItemScan scan = scan_items(out, reinterpret_cast<const unsigned char*>(DACQ_InputBuffer) + 4 * static_cast<std::size_t>(i),
                                   n, ck.titris ? TITRIS_TAG : 0xFFFFFFFFu, ck.last_identity);
  int k = scan.taken;
  std::uint32_t sum = scan.sum;
  if (ck.ordered && scan.rising) {
    ck.last_identity = scan.last;
  } else {
    stamp_event_items(ck);
    const std::uint32_t generation = item_generation;
    std::uint32_t* const stamps = ItemsReceived.data();
    for (k = 0; k < scan.taken; ++k) {
      std::uint32_t& stamp = stamps[(out[k] >> 16) & 0x3FFF];
      if (stamp == generation) break;
      stamp = generation;
    }
    if (k < scan.taken) {  // a repeated item ends the run: only the words before it count
      sum = 0;
      for (int j = 0; j < k; ++j) sum += out[j];
    }
  }
  return run_taken(ck, i, k, sum);
}

int take_items(Check& ck, int i, int words, bool hist_words) {
  if (!hist_words) return take_items_scanned(ck, i, words);
  return ck.titris ? take_items_run<true>(ck, i, words) : take_items_run<false>(ck, i, words);
}

// A whole event of one crate block (crate 15, no titris words) that lies
// entirely in the input and that the state machine would accept word by word
// with its items in rising identity order. Most events of a readout are of
// this kind, and short ones would spend most of their time in the state
// machine's dispatch.
struct PlainEvent {
  int words = 0;  // of the input: the block's four headers and its items
  std::uint32_t first = 0, second = 0, third = 0;
  std::uint32_t sum = 0;  // the checksum over all but the trailer
  int last = -1;          // the last item's identity
};

// Checks the block at input word i without touching any state but the
// event buffer, into which it rebuilds the items (nothing else reads it
// before an event starts there). True when it is a plain event.
[[gnu::always_inline]] inline bool plain_event(const unsigned char* in, int i, int words, std::uint32_t* event, PlainEvent& pe) {
  const std::uint32_t first = be::load32(in + 4 * static_cast<std::size_t>(i));
  if (!has_shape(first, 0) || field_t(first) != 0 || field_c(first) != CRATE_LAST) return false;
  const int n = static_cast<int>(low_half(first) >> 4);
  if (n < 4 || n > words - i) return false;
  const std::uint32_t second = be::load32(in + 4 * static_cast<std::size_t>(i + 1));
  const std::uint32_t third = be::load32(in + 4 * static_cast<std::size_t>(i + 2));
  const std::uint32_t trailer = be::load32(in + 4 * static_cast<std::size_t>(i + n - 1));
  // The other headers' high halves are the first's with their kind: the same
  // T (0), crate and marker, and the shape the first already showed.
  const std::uint32_t high = first >> 16;
  if ((second >> 16) != high + 0x1000 || (third >> 16) != high + 0x2000 || (trailer >> 16) != high + 0x3000 ||
      (second & 0xF) != (first & 0xF))
    return false;

  const int items = n - 4;
  static_assert(0xFFF - 4 <= X2VB_EVENT_WORDS - RESERVED_PLAIN);
  std::uint32_t sum = first + second + third;
  int last = -1;
  const unsigned char* const item_words = in + 4 * static_cast<std::size_t>(i + 3);
  if (items >= 8) {
    const ItemScan scan = scan_items(event + RESERVED_PLAIN, item_words, items, 0xFFFFFFFFu, -1);
    if (scan.taken != items || !scan.rising) return false;
    sum += scan.sum;
    last = scan.last;
  } else {
    // Too short for the vectorised scan to pay for its set-up: word by word,
    // the tests gathered and looked at once (a refused event is taken again
    // by the state machine, whatever was written to the event buffer).
    std::uint32_t bad = 0;
    for (int k = 0; k < items; ++k) {
      const std::uint32_t word = be::load32(item_words + 4 * k);
      const int identity = static_cast<int>((word >> 16) & 0x3FFF);
      bad |= unusual_item(word, 0xFFFFFFFFu) | static_cast<std::uint32_t>(identity <= last);
      last = identity;
      event[RESERVED_PLAIN + k] = word;
      sum += word;
    }
    if (bad != 0) return false;
  }
  const unsigned received = low_half(trailer);
  if (received != 0 && received != (((sum >> 16) + (sum & 0xFFFF)) & 0xFFFF)) return false;
  pe.words = n;
  pe.first = first;
  pe.second = second;
  pe.third = third;
  pe.sum = sum;
  pe.last = last;
  return true;
}

// A plain event taken in one go with the state machine's effects: what it
// leaves after the trailer (start_event, with the buffer's titris switch),
// then the event's end. Returns the index after the block, or i when it is
// not a plain event; the state machine then takes it word by word and finds
// whatever it finds, as always. *code is end_event's result.
int take_plain_event(Check& ck, const unsigned char* in, int i, int words, int* code) {
  if (ck.sw.titris) return i;
  std::uint32_t* const event = EventBuffer[CurrentEventBufferNum];
  PlainEvent pe;
  if (!plain_event(in, i, words, event, pe)) return i;
  items_clear();
  ck.event = event;
  EventBufferAddr = event;
  ck.titris = false;
  ck.first_item = RESERVED_PLAIN;
  ck.ordered = true;
  ck.titris_count = 0;
  ck.crate = CRATE_LAST;
  ck.mask = 1u << CRATE_LAST;
  ck.blocks = 1;
  ck.marker = field_m(pe.first);
  ck.e = pe.first & 0xF;
  EventNumberLSW = static_cast<std::uint16_t>(low_half(pe.second));
  EventNumberMSW = static_cast<std::uint16_t>(low_half(pe.third));
  EventBufferLen = RESERVED_PLAIN + (pe.words - 4);
  ck.expected = 0;
  ck.sum = pe.sum;
  ck.last_identity = pe.last;
  ck.position = i + pe.words;
  *code = end_event(ck);
  return i + pe.words;
}

// Whether every plain event of this buffer is a whole good event that is
// handed on at once: one crate (15) set up, no titris words, no time filter
// (it needs them), and not in run mode (which stops at the first event).
bool plain_events_go_straight(const Check& ck) {
  return ck.run_mode == 0 && !ck.sw.titris && !ck.sw.hist_words && ck.sw.crates == 1 &&
         ck.sw.crate_map == static_cast<int>(1u << CRATE_LAST);
}

// The plain events from input word i on, each checked, rebuilt and handed
// on with end_event's effects, until a block that is not one (or the end of
// the input). None of them can fail end_event's checks (plain_events_go_straight),
// and none touches the item stamps: its identities rise, and the next event
// of the state machine starts a new generation anyway. Their count, and
// what histogramming them counted, go to Stats once for the run. Returns the index of the first word not taken.
int take_plain_events(const Check& ck, const unsigned char* in, int i, int words) {
  std::uint32_t* const event = EventBuffer[CurrentEventBufferNum];
  const bool test_mode = ck.sw.test_mode;
  const bool hist_events = ck.sw.hist_events;
  int events = 0;
  VXIhist_counts hist;
  PlainEvent pe;
  while (i < words && plain_event(in, i, words, event, pe)) {
    const auto lsw = static_cast<std::uint16_t>(low_half(pe.second));
    const auto msw = static_cast<std::uint16_t>(low_half(pe.third));
    EventNumberLSW = lsw;
    EventNumberMSW = msw;
    const std::uint32_t number = static_cast<std::uint32_t>(msw) << 16 | lsw;
    step_event_number(number);
    if (!test_mode) EventNumber = number;
    event[0] = 0x1FF80000u | lsw;
    event[1] = 0x2FF80000u | msw;
    EventBufferAddr = event;
    EventBufferLen = RESERVED_PLAIN + (pe.words - 4);
    ++events;
    // hand_on's effect, with the histogram counts kept for the run
    if (hist_events) VXIhistogram_words(event, EventBufferLen, hist);
    ck.writer->event();
    if (test_mode) ++EventNumber;
    i += pe.words;
  }
  if (events != 0) DACQ_StatsAdd(X2VB_STAT_EVENTS, events);
  VXIhist_add_counts(hist);
  return i;
}

int check_word(Check& ck, std::uint32_t word) {
  switch (ck.state) {
    case CheckState::EventStart: return check_event_start(ck, word);
    case CheckState::NextCrate: return check_next_crate(ck, word);
    case CheckState::Second: return check_second(ck, word);
    case CheckState::Third: return check_third(ck, word);
    case CheckState::Items: return check_item(ck, word);
    case CheckState::Trailer: return check_trailer(ck, word);
  }
  return 33;
}

// --- The readout pass ------------------------------------------------------
bool switch_on(int* view) { return DACQ_NetRead(view) == 1; }

// The list entry and DACQ_BufferSize bytes of the input buffer, big-endian
// as the module holds them; a buffer smaller than that is padded with zeros
// so every record keeps its size.
void raw_append(int index) {
  unsigned char entry[X2VB_LIST_ENTRY_BYTES];
  for (int w = 0; w < 8; ++w) be::store16(entry + 2 * w, X2VB_read_list(index, w));
  std::size_t want = DACQ_BufferSize > 0 ? static_cast<std::size_t>(DACQ_BufferSize) : 0;
  std::size_t have = DACQ_InputBuffer ? std::min(want, static_cast<std::size_t>(std::max(DACQ_InputBufferSize, 0))) : 0;
  bool ok = std::fwrite(entry, sizeof entry, 1, RawFilehandle) == 1;
  if (ok && have > 0) ok = std::fwrite(DACQ_InputBuffer, have, 1, RawFilehandle) == 1;
  static const unsigned char zeros[1024] = {};
  for (std::size_t left = want - have; ok && left > 0;) {
    const std::size_t n = std::min(left, sizeof zeros);
    ok = std::fwrite(zeros, n, 1, RawFilehandle) == 1;
    left -= n;
  }
  if (!ok && !raw_write_failed) sys_perrorf("Raw data storage write failed");
  raw_write_failed = !ok;
}

// Entry n becomes the new end of the list, holding the buffer just read.
void requeue_buffer() {
  const int n = X2VB_last_buffer + 1 >= X2VB_Buffers ? 0 : X2VB_last_buffer + 1;
  X2VB_write_list(n, X2VB_ENTRY_START, static_cast<std::uint16_t>(X2VB_last_address));
  X2VB_write_list(n, X2VB_ENTRY_HWM, static_cast<std::uint16_t>((X2VB_BufferSize - X2VB_Hwm) / 4));
  X2VB_write_list(n, X2VB_ENTRY_LIMIT, static_cast<std::uint16_t>(X2VB_BufferSize / 4 - 16));
  X2VB_write_list(n, X2VB_ENTRY_STATUS, 0);
  X2VB_write_list(n, X2VB_ENTRY_COUNT, 0);
  X2VB_write_list(n, X2VB_ENTRY_LINK, static_cast<std::uint16_t>((X2VB_read_list(n, X2VB_ENTRY_LINK) & 0x7FFF) | X2VB_LINK_END));
  if (X2VB_Buffers > 1) {
    X2VB_write_list(X2VB_last_buffer, X2VB_ENTRY_LINK,
                    static_cast<std::uint16_t>(X2VB_read_list(X2VB_last_buffer, X2VB_ENTRY_LINK) & 0x7FFF));
  }
  X2VB_last_buffer = n;
}

// Reads list entry `index`; false when it is free (nothing more to read).
bool read_one_buffer(int index) {
  X2VB_last_status = X2VB_read_list(index, X2VB_ENTRY_STATUS);
  if (tracing()) std::printf("X2VB_interrupt: item status = 0x%x\n", static_cast<unsigned>(X2VB_last_status));
  if (X2VB_last_status == 0) return false;

  const int count = (X2VB_read_list(index, X2VB_ENTRY_COUNT) & 0x7FFF) * 4;
  X2VB_last_count = count;
  X2VB_last_address = X2VB_read_list(index, X2VB_ENTRY_START);
  const std::uint32_t vme_address = X2VB_RamBase + static_cast<std::uint32_t>(X2VB_last_address) * 32;
  if (tracing()) {
    const std::uintptr_t listaddr = reinterpret_cast<std::uintptr_t>(x2vb_list_ram) +
                                    static_cast<std::uintptr_t>(index) * X2VB_LIST_ENTRY_BYTES;
    std::printf("x2vb_int: index = %d; count = 0x%x; address = 0x%08x; status = 0x%x; listaddr = 0x%08x; ramaddr = 0x%08x\n",
                index, static_cast<unsigned>(count), static_cast<unsigned>(X2VB_last_address),
                static_cast<unsigned>(X2VB_last_status), static_cast<unsigned>(listaddr), vme_address);
  }

  DACQ_StatsAdd(X2VB_STAT_BUFFERS);
  // A buffer larger than the input buffer (a set-up that raised the size
  // after start-up) would be cut short: it counts as oversize, like one
  // above the configured size.
  const bool accepted = count <= DACQ_BufferSize && count <= DACQ_InputBufferSize;
  if (accepted) {
    DACQ_StatsAdd(X2VB_STAT_BYTES, count);
  } else {
    DACQ_StatsAdd(X2VB_STAT_OVERSIZE);
  }
  const bool tx = switch_on(dacq_TxEnable);
  const bool hist = switch_on(dacq_HistEnable);
  if (accepted && (switch_on(dacq_RdOutEnable) || tx || hist)) {
    VME_xfer(vme_address, static_cast<std::uint32_t>(count) + 4);
    DACQ_InputBufferLen = count / 4;
  }
  if (RawFilehandle) raw_append(index);
  X2VB_active_buffer = index + 1 >= X2VB_Buffers ? 0 : index + 1;
  requeue_buffer();
  if (accepted && (tx || hist)) qx4t_readblock();
  return true;
}

// The entry the module works on, from its list pointer; -1 when the pointer
// is outside the ring.
int module_entry() {
  const int entry = (X2VB_read_register(X2VB_REG_LISTPTR) & 0xFFF0) / static_cast<int>(X2VB_LIST_ENTRY_BYTES);
  return entry < X2VB_Buffers ? entry : -1;
}

}  // namespace

void X2VB_event_reset() {
  CurrentEventBufferNum = 0;
  EventBufferAddr = EventBuffer[0];
  // Held events of the last run are never handed on; the titris values start
  // again whether or not time stamps are on now, so a later switch-on finds
  // no stale state.
  TitrisPreviousValue = 0;
  TitrisAcceptedValue = 0;
  EventsPending = 0;
  EventNumber = 0xFFFFFFFFu;
}

int check_and_format_block(int run_mode) {
  Check ck{run_mode, read_switches()};
  const bool hist_words = ck.sw.hist_words;
  const bool straight = plain_events_go_straight(ck);
  const int words = input_words();
  // Every event of the buffer goes into the output block: holding the block
  // lock across the buffer makes each event's own lock a re-entry by its
  // owner instead of an atomic exchange. The heartbeat's push waits for the
  // buffer rather than for one event.
  XferBlockGuard output_guard(xfer_blockLock);
  XferEventWriter writer;
  ck.writer = &writer;
  const auto* const in = reinterpret_cast<const unsigned char*>(DACQ_InputBuffer);
  for (int i = 0; i < words; ++i) {
    if (ck.state == CheckState::EventStart && !hist_words) {
      if (straight) {
        i = take_plain_events(ck, in, i, words);
        if (i == words) break;
      }
      int code = 0;
      const int next = take_plain_event(ck, in, i, words, &code);
      if (next != i) {
        if (code < 0) return 0;
        if (code > 0) count_error(ck, code, be::load32(in + 4 * static_cast<std::size_t>(next - 1)), words);
        i = next - 1;
        continue;
      }
    }
    if (ck.state == CheckState::Items) {
      i = take_items(ck, i, words, hist_words);
      if (i == words) break;
      if (ck.state != CheckState::Items) {
        --i;
        continue;
      }
    }
    const std::uint32_t word = be::load32(in + 4 * static_cast<std::size_t>(i));
    if (hist_words) VXIhistogram_word(word);
    const int code = check_word(ck, word);
    if (code < 0) return 0;
    if (code > 0) {
      ck.position = i + 1;
      count_error(ck, code, word, words);
    }
  }
  if (ck.state != CheckState::EventStart) {
    DACQ_StatsAdd(X2VB_STAT_REJECTED_WORDS, EventBufferLen);
    DACQ_StatsAdd(X2VB_STAT_CUT_EVENTS);
  }
  return run_mode;
}

void qx4t_readblock() {
  EventBufferLen = 0;
  const int r = check_and_format_block(X2VB_RunMode);
  if (X2VB_RunMode != 0 && r == 0) hand_on();
}

void X2VB_take_in() {
  for (int pass = 0; pass < X2VB_Buffers; ++pass)
    if (!read_one_buffer(X2VB_active_buffer)) break;
  X2VB_write_register(X2VB_REG_LISTPTR,
                      static_cast<std::uint16_t>(X2VB_active_buffer * static_cast<int>(X2VB_LIST_ENTRY_BYTES)));
}

void X2VB_interrupt() {
  const std::uint16_t status = X2VB_read_register(X2VB_REG_STATUS);
  if (tracing()) std::printf("X2VB_interrupt: board status = 0x%x\n", static_cast<unsigned>(status));
  const bool going = DACQ_State.load(std::memory_order_relaxed) == 2;
  int local = (status & 1) ? 1 : DACQ_State.load(std::memory_order_relaxed);
  if (going && local == 2) X2VB_rearm(status);

  const int test_mode = DACQ_NetRead(dacq_TestMode);
  if (test_mode == 0 && (status & 7) == 0) return;
  if (test_mode == 1) X2VB_active_buffer = 0;

  for (int pass = 0; pass < X2VB_Buffers; ++pass) {
    if (!read_one_buffer(X2VB_active_buffer)) {
      if (going && local == 1) X2VB_rearm(status);
      return;
    }
    if (X2VB_read_register(X2VB_REG_STATUS) & 1) local = 1;
    if (going && local == 1) {
      const int entry = module_entry();
      if (entry >= 0 && X2VB_read_list(entry, X2VB_ENTRY_STATUS) == 0) {
        X2VB_rearm(status);
        local = 2;
      }
    }
  }
}
