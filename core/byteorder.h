// Byte-order helpers: the one place where host order meets wire order.
//
// NetVars and spectra are host order (shared only by processes on one node).
// Everything on a wire, in a file, or in (simulated) device memory is
// big-endian, the order of the original PowerPC target. Loads and stores go
// through memcpy so unaligned wire offsets are safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Functions marked with this are built twice on x86-64, for AVX2 and for the
// baseline, and the loader picks one by the processor it runs on: the
// baseline instruction set has no byte shuffle, so a byte-swapping loop is
// only vectorised in the AVX2 copy. Elsewhere, and in sanitizer builds
// (VXDAQ_NO_FUNCTION_CLONES), there is one plain build.
#if defined(__x86_64__) && defined(__ELF__) && !defined(VXDAQ_NO_FUNCTION_CLONES)
#define VXDAQ_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define VXDAQ_HAS_VECTOR_CLONES 1
#else
#define VXDAQ_VECTOR_CLONES
#endif

namespace be {

constexpr std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
constexpr std::uint32_t swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Host value <-> big-endian representation (an involution).
constexpr std::uint16_t to16(std::uint16_t v) {
  return std::endian::native == std::endian::big ? v : swap16(v);
}
constexpr std::uint32_t to32(std::uint32_t v) {
  return std::endian::native == std::endian::big ? v : swap32(v);
}
constexpr std::uint16_t from16(std::uint16_t v) { return to16(v); }
constexpr std::uint32_t from32(std::uint32_t v) { return to32(v); }

inline std::uint16_t load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return from16(v);
}
inline std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return from32(v);
}
inline void store16(void* p, std::uint16_t v) {
  v = to16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store32(void* p, std::uint32_t v) {
  v = to32(v);
  std::memcpy(p, &v, sizeof v);
}

// Copies `words` 32-bit words from src to dst, each byte-swapped between host
// and big-endian order (either way: the swap is its own inverse). Any
// alignment; the two ranges must not overlap.
void copy32(void* __restrict dst, const void* __restrict src, std::size_t words);

// copy32 inline, for a few words: two at a time as one 64-bit swap with its
// halves put back in place. Below about 16 words the call to the vectorised
// copy costs more than this.
inline void copy32_short(void* __restrict dst, const void* __restrict src, std::size_t words) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 2 <= words; k += 2) {
      std::uint64_t v;
      std::memcpy(&v, s + 4 * k, sizeof v);
      v = std::rotl(__builtin_bswap64(v), 32);
      std::memcpy(d + 4 * k, &v, sizeof v);
    }
  }
  for (; k < words; ++k) {
    std::uint32_t v;
    std::memcpy(&v, s + 4 * k, sizeof v);
    v = to32(v);
    std::memcpy(d + 4 * k, &v, sizeof v);
  }
}

}  // namespace be
