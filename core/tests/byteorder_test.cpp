// be::copy32 against the word-at-a-time swap: every length around the block
// sizes of its vectorised loop, at every byte misalignment of either side,
// and nothing written outside the destination range.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/byteorder.h"

namespace {

TEST(ByteOrderCopy, MatchesWordSwapAtEveryLengthAndAlignment) {
  constexpr std::size_t kMaxWords = 41;  // five blocks of eight and every tail
  constexpr std::size_t kGuard = 8;
  std::vector<unsigned char> src(4 * kMaxWords + 8);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(0x11 * i + 7);
  for (std::size_t words = 0; words <= kMaxWords; ++words) {
    for (std::size_t from = 0; from < 4; ++from) {
      for (std::size_t to = 0; to < 4; ++to) {
        std::vector<unsigned char> dst(4 * kMaxWords + 2 * kGuard + 4, 0xEE);
        be::copy32(dst.data() + kGuard + to, src.data() + from, words);
        for (std::size_t w = 0; w < words; ++w)
          for (int b = 0; b < 4; ++b)
            ASSERT_EQ(dst[kGuard + to + 4 * w + static_cast<std::size_t>(b)], src[from + 4 * w + static_cast<std::size_t>(3 - b)])
                << "words " << words << ", source offset " << from << ", destination offset " << to << ", word " << w;
        for (std::size_t k = 0; k < dst.size(); ++k) {
          if (k < kGuard + to || k >= kGuard + to + 4 * words) {
            ASSERT_EQ(dst[k], 0xEE) << "written outside: byte " << k << ", words " << words;
          }
        }
      }
    }
  }
}

TEST(ByteOrderCopy, IsTheHostToBigEndianStore) {
  const std::uint32_t host[3] = {0x01020304u, 0xA0B0C0D0u, 0u};
  unsigned char out[12];
  be::copy32(out, host, 3);
  for (int w = 0; w < 3; ++w) EXPECT_EQ(be::load32(out + 4 * w), host[w]) << w;
}

}  // namespace
