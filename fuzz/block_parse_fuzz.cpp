// blockdump's block parser on any bytes: every format, with and without a
// length from a transfer header, the file-layout search and the transfer
// record recogniser; then the same bytes as a file that blockdump walks
// (records or bare blocks, any slot size). Each record handed to the visitor
// must lie inside the bytes given; its words are read so that a record
// reaching past them is a sanitizer fault.
#define main blockdump_main
#include "tools/blockdump/blockdump.cpp"
#undef main

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzkit.h"
#include "core/byteorder.h"
#include "output/blockParse.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "block_parse: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int choice = in.u8() % 6;  // 0 guess, 1-4 a format, 5 an unknown one
  const bool withLength = in.flag();
  const std::vector<std::uint8_t> block = in.rest();
  const unsigned char* bytes = block.data();
  const std::size_t n = block.size();

  const int format = choice == 0 ? blockGuessFormat(bytes, n) : choice;
  const long knownLength = withLength ? static_cast<long>(n) : -1;
  BlockInfo info;
  std::uint32_t sink = 0;
  const int rc = blockParse(bytes, n, format, knownLength, &info, [&](const BlockRecord& r) {
    require(r.data >= bytes && r.words >= 0, "record outside the block");
    require(static_cast<std::size_t>(r.data - bytes) + 4 * static_cast<std::size_t>(r.words) <= n,
            "record words past the block");
    for (int i = 0; i < r.words; ++i) sink += be::load32(r.data + 4 * i);
  });
  if (rc == 0) {
    require(info.length <= n, "block longer than its bytes");
    require(!withLength || info.length == n, "block does not end at its known length");
  } else {
    require(!info.error.empty(), "failure without a reason");
    require(info.errorOffset <= n, "fault offset past the bytes");
  }

  const long stride = blockFindStride(bytes, n, format);
  require(stride >= -1 && stride <= static_cast<long>(n), "stride beyond the file");

  blockTransferRecord(bytes, n);

  const std::string name(block.begin(), block.begin() + static_cast<long>(std::min<std::size_t>(n, 16)));
  blockFormatByName(name.c_str());
  (void)sink;

  Options options;
  options.format = choice == 5 ? 0 : choice;
  options.records = withLength ? 1 : choice % 2 - 1;
  options.blockSize = n > 0 ? bytes[0] % 8 * 64 : 0;
  options.summary = choice % 3 == 0;
  dump(options, block);
  return 0;
}
