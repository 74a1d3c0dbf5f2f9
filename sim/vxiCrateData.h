// Builder of the data an X2VB module writes into one of its buffers: events
// made of VXI crate blocks, as 32-bit big-endian words. The X2VB emulator
// fills its buffer RAM with it, and the readout's tests build the buffers the
// block check reads. Every fault the block check detects can be produced
// through the knobs below; anything more exotic is a patch of the returned
// words (vxi_event_words gives the position of every word).
//
// Wire layout of one crate block (T = bits 31-30, K = 29-28, C = 27-24,
// M = 23-16, low half = 15-0):
//   word 1      T=0 K=0 C M  low = N * 16 + e   (N words in the block, e =
//                                                event number bits 3-0)
//   word 2      T=0 K=1 C M  low = event number bits 15-0
//   word 3      T=0 K=2 C M  low = event number bits 31-16
//   words 4..N-1             item words (q:2 item:6 group:8 value:16), and
//                            with titris the three time words 0x00F7xxxx
//   word N      T=0 K=3 C M  low = checksum (0 = none)
// checksum: S = sum of words 1..N-1 modulo 2^32, ((S >> 16) + (S & 0xFFFF)) & 0xFFFF.
// The block of crate 15 ends the event; M (0xF8-0xFF) is shared by all
// header and trailer words of an event.
//
// Stands on core/byteorder.h only, so the emulators need none of the
// programs' libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// --- Words -------------------------------------------------------------------
constexpr std::uint32_t vxi_item(unsigned q, unsigned item, unsigned group, unsigned value) {
  return (q & 3u) << 30 | (item & 0x3Fu) << 24 | (group & 0xFFu) << 16 | (value & 0xFFFFu);
}
// A titris time word carrying one 16-bit part of the time stamp.
constexpr std::uint32_t vxi_titris(unsigned half) { return 0x00F70000u | (half & 0xFFFFu); }
// Header word of kind 0-3 (3 = trailer) of crate c with marker m and low half.
constexpr std::uint32_t vxi_header(unsigned kind, unsigned crate, unsigned marker, unsigned low) {
  return (kind & 3u) << 28 | (crate & 0xFu) << 24 | (marker & 0xFFu) << 16 | (low & 0xFFFFu);
}
// The folded checksum of words (the block without its trailer).
std::uint16_t vxi_checksum(const std::uint32_t* words, std::size_t count);

// --- Events ------------------------------------------------------------------
enum class VxiChecksum {
  Computed,  // the trailer carries the right checksum
  None,      // the trailer carries 0 (no checksum)
  Wrong,     // the right checksum plus one (never 0)
};

// One crate block. The defaults give a good block; each knob makes one fault.
struct VxiCrateBlock {
  int crate = 15;                       // C of every header and trailer word (0-15)
  std::vector<std::uint32_t> items;     // item words in arrival order
  VxiChecksum checksum = VxiChecksum::Computed;
  int word_count = 0;                   // N in the first header; 0 = the true count
  int marker = -1;                      // M of this block; -1 = the event's
  std::optional<std::uint32_t> event_number;  // number in this block's headers (e, low, high)
  // Words of the finished block XORed with a mask (index 0 = first header),
  // applied after the checksum: flips the T bits, the shape, a crate number...
  std::vector<std::pair<int, std::uint32_t>> flips;
};

// One event: its crate blocks in order (crate 15 last for a good event).
struct VxiEvent {
  std::uint32_t event_number = 0;
  int marker = 0xF8;
  std::vector<VxiCrateBlock> blocks;
  // Titris time stamp (48 bits): its words lead the items of block
  // titris_block, low part first; titris_words of them (3 in a good event,
  // up to 4: the fourth repeats the low part).
  std::optional<std::uint64_t> titris_time;
  int titris_words = 3;
  int titris_block = 0;
};

// The event's words in host order, appended to out. The position of the
// first word of each block is appended to block_starts when given.
void vxi_event_words(const VxiEvent& event, std::vector<std::uint32_t>& out,
                     std::vector<std::size_t>* block_starts = nullptr);

// Stores host-order words big-endian at dest (room for capacity bytes).
// Words stored, or -1 (nothing stored) when they do not fit.
long vxi_store_words(void* dest, std::size_t capacity, const std::uint32_t* words, std::size_t count);

// --- Streams of good events (the emulator's generator) ----------------------
// A template event whose number and time advance with every event written:
// number + 1, titris time + time_step. The template's titris_time only says
// whether events carry a time stamp; the stamp itself is next_time.
struct VxiEventStream {
  VxiEvent templ;
  std::uint32_t next_number = 0;
  std::uint64_t next_time = 0;
  std::uint64_t time_step = 100;
};

// Writes whole events of the stream big-endian at dest until the next one
// would not fit in capacity bytes; returns the bytes written (a multiple of
// 4, possibly 0). The stream's number and time advance past them.
std::size_t vxi_fill_buffer(void* dest, std::size_t capacity, VxiEventStream& stream);
