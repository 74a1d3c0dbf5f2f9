// Bulk byte-order conversion (see byteorder.h).
#include "core/byteorder.h"

namespace be {
namespace {

// One word, swapped once: read as it lies, written in the other order.
inline void copyOne(unsigned char* to, const unsigned char* from) {
  std::uint32_t v;
  std::memcpy(&v, from, sizeof v);
  store32(to, v);
}

}  // namespace

// Blocks with a fixed trip count are what g++ vectorises at -O2 (its
// cheapest cost model wants no remainder loop), and only with the two ranges
// declared apart on the parameters themselves; clang does too.
VXDAQ_VECTOR_CLONES
void copy32(void* __restrict dst, const void* __restrict src, std::size_t words) {
  auto* to = static_cast<unsigned char*>(dst);
  const auto* from = static_cast<const unsigned char*>(src);
  std::size_t i = 0;
  for (; i + 8 <= words; i += 8)
    for (std::size_t k = 0; k < 8; ++k) copyOne(to + 4 * (i + k), from + 4 * (i + k));
  // Short events are common: one block of four, then single words.
  if (i + 4 <= words) {
    for (std::size_t k = 0; k < 4; ++k) copyOne(to + 4 * (i + k), from + 4 * (i + k));
    i += 4;
  }
  for (; i < words; ++i) copyOne(to + 4 * i, from + 4 * i);
}

}  // namespace be
