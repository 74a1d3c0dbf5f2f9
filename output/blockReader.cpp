// The walk over a file of blocks; see blockReader.h.
#include "output/blockReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Resident pages of the mapping are given back once this many bytes lie
// behind the walk.
constexpr std::size_t kReleaseBytes = 8u << 20;

// The declaration carries the attribute, so printf-style arguments are checked at each call.
int readerFail(BlockReader* r, std::size_t offset, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Setting error here makes every later blockReaderNext call return -1.
int readerFail(BlockReader* r, std::size_t offset, const char* format, ...) {
  char text[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  r->error = text;
  r->errorOffset = offset;
  return -1;
}

// A malformed block or record, worded as blockdump words it.
int blockFault(BlockReader* r, std::size_t offset, const std::string& why) {
  // The hint is offered only for bare blocks when no slot size was given and the layout search
  // found none (slot -1).
  std::string hint;
  if (!r->useRecords && r->options.slotBytes == 0 && r->slot < 0) {
    hint = " (for bare blocks in fixed slots, give the slot size";
    if (r->options.slotOption) hint.append(" with ").append(r->options.slotOption);
    hint += ")";
  }
  // Block numbers count from 1: blocks counts only those already handed out.
  return readerFail(r, offset, "block %ld at offset %zu: %s%s", r->blocks + 1, offset, why.c_str(), hint.c_str());
}

// Rounds down to whole pages and acts only once at least 8 MiB lie beyond what was released (any
// page with all). With 4096-byte pages and pos 10,000,000, upTo is 9,998,336, which is at least
// 8,388,608, so those pages are advised away.
void releaseBehind(BlockReader* r, bool all) {
  if (!r->mapping) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t upTo = (all ? r->mappingBytes : r->pos) / page * page;
  if (upTo < r->released + (all ? 1 : kReleaseBytes)) return;
  // Advice only: the pages come back from the file if touched again.
  madvise(static_cast<unsigned char*>(r->mapping) + r->released, upTo - r->released, MADV_DONTNEED);
  r->released = upTo;
}

// Checks and hands out the block at pos (size bytes available).
int readBlock(BlockReader* r, std::size_t pos, std::size_t size, long knownLength, BlockReaderBlock* block,
              const BlockVisitor& visit) {
  const unsigned char* at = r->data + pos;
  // The first block fixes the format, from the option or by guessing, and every later block is
  // parsed as that format.
  if (r->format == 0) r->format = r->options.format ? r->options.format : blockGuessFormat(at, size);
  if (blockParse(at, size, r->format, knownLength, &block->info, visit) != 0)
    return blockFault(r, pos + block->info.errorOffset, block->info.error);
  block->fileOffset = pos;
  return 1;
}

// One transfer record at r->pos: 1 a block was handed out, 0 a restart
// record was skipped, -1 a fault.
int readRecord(BlockReader* r, BlockReaderBlock* block, const BlockVisitor& visit) {
  // A data record's block is the payload after its 32-byte header, parsed with the header's data
  // length as known length (-1 for Mode6, which gives none).
  const std::size_t left = r->size - r->pos;
  const TransferRecord rec = blockTransferRecord(r->data + r->pos, left);
  switch (rec.kind) {
    case TransferRecordKind::None:
      return blockFault(r, r->pos, "no transfer header where a record should start");
    case TransferRecordKind::Restart:
    case TransferRecordKind::Mode4Restart:
      if (left < rec.recordBytes) return blockFault(r, r->pos, "restart record cut short by the end of the file");
      r->pos += rec.recordBytes;
      // Mode 4 sends bare blocks of the size its restart record announces.
      if (rec.kind == TransferRecordKind::Mode4Restart) r->slot = rec.dataLength;
      return 0;
    case TransferRecordKind::Data:
    case TransferRecordKind::Mode6Data:
      break;
  }
  // Offset 12 is the header word that holds the record size.
  if (rec.recordBytes < kTransferHeaderBytes) return blockFault(r, r->pos + 12, "transfer header block size below 32");
  if (left < rec.recordBytes) return blockFault(r, r->pos, "record cut short by the end of the file");
  const int result =
      readBlock(r, r->pos + kTransferHeaderBytes, rec.recordBytes - kTransferHeaderBytes, rec.dataLength, block, visit);
  // The whole record is stepped over even when its block failed, but error is already set, so the
  // walk stops there.
  r->pos += rec.recordBytes;
  return result;
}

int readBare(BlockReader* r, BlockReaderBlock* block, const BlockVisitor& visit) {
  const std::size_t left = r->size - r->pos;
  // In slot mode a parse sees at most one slot (less at the end of the file); otherwise it sees
  // everything that is left.
  const std::size_t slot = r->slot > 0 ? std::min(left, static_cast<std::size_t>(r->slot)) : left;
  if (readBlock(r, r->pos, slot, -1, block, visit) < 0) return -1;
  if (r->options.slotBytes > 0 && !r->useRecords) {
    // A slot size given by the caller is checked whole: a wrong one would
    // otherwise pass with every block after the first left unread.
    const unsigned char* tail = r->data + r->pos + block->info.length;
    const unsigned char* end = r->data + r->pos + slot;
    const unsigned char* stray = std::find_if(tail, end, [](unsigned char b) { return b != 0; });
    if (stray != end) {
      return readerFail(r, static_cast<std::size_t>(stray - r->data),
                        "block %ld at offset %zu: byte %zu after the block's trailer is not zero (slots of %ld bytes: "
                        "is %s the slot size?)",
                        r->blocks + 1, static_cast<std::size_t>(stray - r->data), static_cast<std::size_t>(stray - tail),
                        r->options.slotBytes, r->options.slotOption ? r->options.slotOption : "that");
    }
  }
  // Steps by the slot even though the block may end earlier, so the padding is skipped.
  r->pos += r->slot > 0 ? slot : block->info.length;
  return 1;
}

}  // namespace

int blockReaderAttach(BlockReader* reader, const unsigned char* data, std::size_t size,
                      const BlockReaderOptions& options) {
  // The mapping is kept across the reset so that a mapping made by blockReaderOpen stays owned and
  // is unmapped by Close.
  void* mapping = reader->mapping;
  const std::size_t mappingBytes = reader->mappingBytes;
  *reader = BlockReader{};
  reader->mapping = mapping;
  reader->mappingBytes = mappingBytes;
  reader->data = data;
  reader->size = size;
  reader->options = options;
  if (options.format < 0 || options.format > 4) return readerFail(reader, 0, "format %d is not 1 to 4", options.format);
  if (options.slotBytes < 0) return readerFail(reader, 0, "slot size %ld is negative", options.slotBytes);
  // records 1 forces transfer records; -1 detects them from the file's first bytes.
  reader->useRecords = options.records == 1 ||
                       (options.records == -1 && blockTransferRecord(data, size).kind != TransferRecordKind::None);
  reader->slot = options.slotBytes;
  // Searches for a layout only for bare blocks with no slot given, which also fixes the format
  // before the first block.
  if (!reader->useRecords && reader->slot == 0 && size > 0) {
    reader->format = options.format ? options.format : blockGuessFormat(data, size);
    reader->slot = blockFindStride(data, size, reader->format);  // -1: none fits, read back to back
  }
  // A file of 1000 bytes with slots of 300: last is 900, so slot 4 is reported, cut short 100
  // bytes into it.
  if (options.slotBytes > 0 && !reader->useRecords && size % static_cast<std::size_t>(options.slotBytes) != 0) {
    const std::size_t last = size / static_cast<std::size_t>(options.slotBytes) * options.slotBytes;
    const std::string slots = options.slotOption ? std::string(options.slotOption) + " " +
                                                       std::to_string(options.slotBytes) + " does"
                                                 : "slots of " + std::to_string(options.slotBytes) + " bytes do";
    return readerFail(reader, last, "slot %zu at offset %zu: the file of %zu bytes ends %zu bytes into it; %s not "
                      "divide the file",
                      last / static_cast<std::size_t>(options.slotBytes) + 1, last, size, size - last, slots.c_str());
  }
  // The layout search touched the whole file.
  releaseBehind(reader, true);
  // Starting again from 0 lets the walk's own releases begin at the start of the file.
  reader->released = 0;
  return 0;
}

int blockReaderOpen(BlockReader* reader, const char* path, const BlockReaderOptions& options) {
  // Unmaps any earlier mapping and clears the reader, so one reader can open files in turn.
  blockReaderClose(reader);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readerFail(reader, 0, "open(%s) failed: %s", path, std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    return readerFail(reader, 0, "fstat(%s) failed: %s", path, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return readerFail(reader, 0, "cannot read %s: %s", path, S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapping = nullptr;
  // An empty file is not mapped: data stays null, size 0, and the first blockReaderNext returns 0.
  if (size > 0) {
    mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      const int e = errno;
      close(fd);
      return readerFail(reader, 0, "mmap(%s, %zu) failed: %s", path, size, std::strerror(e));
    }
    madvise(mapping, size, MADV_SEQUENTIAL);
  }
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  reader->mapping = mapping;
  reader->mappingBytes = size;
  return blockReaderAttach(reader, static_cast<const unsigned char*>(mapping), size, options);
}

// The loop continues only when a restart record was skipped; readRecord is used only until a Mode4
// restart sets a slot.
int blockReaderNext(BlockReader* reader, BlockReaderBlock* block, const BlockVisitor& visit) {
  if (!reader->error.empty()) return -1;
  while (reader->pos < reader->size) {
    int result;
    if (reader->useRecords && reader->slot <= 0) {
      result = readRecord(reader, block, visit);
      if (result == 0) continue;
    } else {
      result = readBare(reader, block, visit);
    }
    if (result < 0) return -1;
    reader->blocks++;
    releaseBehind(reader, false);
    return 1;
  }
  return 0;
}

void blockReaderClose(BlockReader* reader) {
  // Unmaps only a mapping the reader owns, then resets every field.
  if (reader->mapping) munmap(reader->mapping, reader->mappingBytes);
  *reader = BlockReader{};
}
