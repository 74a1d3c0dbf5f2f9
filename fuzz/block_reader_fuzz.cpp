// The stored-run reader (output/blockReader.h: blockdump's walk, behind the
// Python module's vxdaq.runfile and vxdaq-export) on any bytes as a file,
// with any format, layout and slot size: every block and record it hands out
// lies inside the bytes, blocks come in file order without overlapping, a
// fault names an offset inside the bytes, and no block is handed out after
// a fault.
#include <cstdio>
#include <cstdlib>
#include <vector>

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
  const std::uint8_t slotChoice = in.u8();  // mostly found out, else a multiple of 16 up to 1 KiB
  options.slotBytes = slotChoice < 192 ? 0 : (slotChoice - 191) * 16;
  options.slotOption = slotChoice % 2 ? "-b" : nullptr;
  const std::vector<std::uint8_t> file = in.rest();
  const unsigned char* bytes = file.data();
  const std::size_t n = file.size();

  BlockReader reader;
  int result = blockReaderAttach(&reader, bytes, n, options);
  std::uint32_t sink = 0;
  std::size_t end = 0;  // of the last block handed out
  if (result == 0) {
    BlockReaderBlock block;
    while ((result = blockReaderNext(&reader, &block, [&](const BlockRecord& r) {
              require(r.data >= bytes && r.words >= 0, "record outside the file");
              require(static_cast<std::size_t>(r.data - bytes) + 4 * static_cast<std::size_t>(r.words) <= n,
                      "record words past the file");
              for (int i = 0; i < r.words; ++i) sink += be::load32(r.data + 4 * i);
            })) == 1) {
      require(block.fileOffset >= end, "blocks overlap or go back");
      require(block.fileOffset + block.info.length <= n, "block past the file");
      end = block.fileOffset + block.info.length;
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
  return 0;
}
