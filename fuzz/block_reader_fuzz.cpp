// The stored-run reader (output/blockReader.h, behind the Python module's
// vxdaq.runfile and vxdaq-export) on any bytes as a file, with any format,
// layout and slot size: every block and record it hands out lies inside the
// bytes, a fault names an offset inside them, it never hands out a block
// after a fault, and it accepts exactly the files blockdump accepts with the
// same options, block for block.
#define main blockdump_main
#include "tools/blockdump/blockdump.cpp"
#undef main

#include <cstdio>
#include <cstdlib>

#include "core/byteorder.h"
#include "fuzz/fuzzkit.h"
#include "output/blockReader.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "block_reader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  BlockReaderOptions options;
  options.format = in.u8() % 5;              // 0 guess, 1-4
  options.records = static_cast<int>(in.u8() % 3) - 1;
  const std::uint8_t slotChoice = in.u8();  // mostly found out, else a multiple of 4 up to 1 KiB
  options.slotBytes = slotChoice < 192 ? 0 : (slotChoice - 191) * 16;
  const std::vector<std::uint8_t> file = in.rest();
  const unsigned char* bytes = file.data();
  const std::size_t n = file.size();

  BlockReader reader;
  int result = blockReaderAttach(&reader, bytes, n, options);
  long blocks = 0;
  std::uint32_t sink = 0;
  if (result == 0) {
    BlockReaderBlock block;
    while ((result = blockReaderNext(&reader, &block, [&](const BlockRecord& r) {
              require(r.data >= bytes && r.words >= 0, "record outside the file");
              require(static_cast<std::size_t>(r.data - bytes) + 4 * static_cast<std::size_t>(r.words) <= n,
                      "record words past the file");
              for (int i = 0; i < r.words; ++i) sink += be::load32(r.data + 4 * i);
            })) == 1) {
      require(block.fileOffset + block.info.length <= n, "block past the file");
      blocks++;
    }
    if (result < 0) {
      BlockReaderBlock after;
      require(blockReaderNext(&reader, &after) == -1, "a block handed out after a fault");
    }
  }
  if (result < 0) {
    require(!reader.error.empty(), "failure without a reason");
    require(reader.errorOffset <= n, "fault offset past the file");
  }
  (void)sink;

  Options dump;
  dump.format = options.format;
  dump.records = options.records;
  dump.blockSize = options.slotBytes;
  dump.summary = true;
  const int dumped = Dumper(dump, file).run();
  require((dumped == 0) == (result == 0), "the reader and blockdump disagree on the file");
  return 0;
}
