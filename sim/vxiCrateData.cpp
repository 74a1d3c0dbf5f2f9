// Builder of X2VB buffer contents (VXI crate blocks); see vxiCrateData.h for
// the wire layout.
#include "sim/vxiCrateData.h"

#include "core/byteorder.h"

namespace {

// Kinds 0 to 2 are the three headers and kind 3 the trailer; vxi_header puts the kind in bits
// 29-28.
constexpr unsigned header_kind_first = 0;
constexpr unsigned header_kind_second = 1;
constexpr unsigned header_kind_third = 2;
constexpr unsigned header_kind_trailer = 3;

// Indexes 0, 1 and 2 take bits 15-0, 31-16 and 47-32: for time 0x123456789, index 1 gives 0x2345
// and index 2 gives 0x0001.
std::uint16_t titris_part(std::uint64_t time, int index) {
  // The fourth (surplus) word repeats the low part.
  const int shift = 16 * (index % 3);
  return static_cast<std::uint16_t>(time >> shift);
}

void append_block(const VxiEvent& event, int index, std::vector<std::uint32_t>& out) {
  const VxiCrateBlock& block = event.blocks[static_cast<std::size_t>(index)];
  // Block-relative offset: the checksum and the flips count from here, not from the start of out.
  const std::size_t start = out.size();
  const std::uint32_t number = block.event_number.value_or(event.event_number);
  const unsigned marker = static_cast<unsigned>(block.marker >= 0 ? block.marker : event.marker);
  const unsigned crate = static_cast<unsigned>(block.crate);

  std::vector<std::uint32_t> items;
  // Titris words go only into block titris_block, and only when the event carries a time.
  if (event.titris_time && index == event.titris_block) {
    for (int t = 0; t < event.titris_words; ++t) items.push_back(vxi_titris(titris_part(*event.titris_time, t)));
  }
  items.insert(items.end(), block.items.begin(), block.items.end());

  // Three headers plus the trailer: four items give 8 words, the size the emulator tests expect.
  const unsigned true_count = static_cast<unsigned>(items.size() + 4);
  const unsigned count = block.word_count > 0 ? static_cast<unsigned>(block.word_count) : true_count;
  // The count fills bits 15-4 and the event number's low four bits fill 3-0: count 8 and event 3
  // give 0x83.
  out.push_back(vxi_header(header_kind_first, crate, marker, ((count & 0xFFFu) << 4) | (number & 0xFu)));
  out.push_back(vxi_header(header_kind_second, crate, marker, number & 0xFFFFu));
  out.push_back(vxi_header(header_kind_third, crate, marker, number >> 16));
  out.insert(out.end(), items.begin(), items.end());

  // Taken before the trailer is appended, so the sum covers only the headers and items.
  std::uint16_t sum = vxi_checksum(out.data() + start, out.size() - start);
  switch (block.checksum) {
    case VxiChecksum::Computed: break;
    case VxiChecksum::None: sum = 0; break;
    case VxiChecksum::Wrong:
      sum = static_cast<std::uint16_t>(sum + 1);
      // Zero would read as no checksum, so a sum that wraps from 0xFFFF becomes 1.
      if (sum == 0) sum = 1;
      break;
  }
  out.push_back(vxi_header(header_kind_trailer, crate, marker, sum));

  // Applied after the checksum, so each flip leaves the block with a checksum that no longer
  // matches.
  for (const auto& [position, mask] : block.flips) {
    const std::size_t at = start + static_cast<std::size_t>(position);
    if (position >= 0 && at < out.size()) out[at] ^= mask;
  }
}

}  // namespace

std::uint16_t vxi_checksum(const std::uint32_t* words, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += words[i];
  // Folds the carry half into the low half: a sum of 0x00030005 gives 0x0008.
  return static_cast<std::uint16_t>((sum >> 16) + (sum & 0xFFFFu));
}

void vxi_event_words(const VxiEvent& event, std::vector<std::uint32_t>& out,
                     std::vector<std::size_t>* block_starts) {
  for (int i = 0; i < static_cast<int>(event.blocks.size()); ++i) {
    // The start is taken before appending, so it indexes out as a whole, including words already
    // in it.
    if (block_starts) block_starts->push_back(out.size());
    append_block(event, i, out);
  }
}

long vxi_store_words(void* dest, std::size_t capacity, const std::uint32_t* words, std::size_t count) {
  // Either every word is stored or none is.
  if (count > capacity / 4) return -1;
  auto* bytes = static_cast<unsigned char*>(dest);
  for (std::size_t i = 0; i < count; ++i) be::store32(bytes + 4 * i, words[i]);
  return static_cast<long>(count);
}

std::size_t vxi_fill_buffer(void* dest, std::size_t capacity, VxiEventStream& stream) {
  std::size_t used = 0;
  std::vector<std::uint32_t> words;
  for (;;) {
    VxiEvent event = stream.templ;
    event.event_number = stream.next_number;
    if (event.titris_time) event.titris_time = stream.next_time & 0xFFFFFFFFFFFFull;
    words.clear();
    vxi_event_words(event, words);
    // An event with no blocks has no words; returning here keeps the loop from running without
    // end.
    if (words.empty()) return used;
    const long stored = vxi_store_words(static_cast<unsigned char*>(dest) + used, capacity - used,
                                        words.data(), words.size());
    // The stream is not advanced for an event that does not fit, so the next call begins with it.
    if (stored < 0) return used;
    used += static_cast<std::size_t>(stored) * 4;
    ++stream.next_number;
    stream.next_time += stream.time_step;
  }
}
