// Block validation; see blockParse.h.
#include "output/blockParse.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "output/blockFormat.h"
#include "core/byteorder.h"

namespace {

using namespace blockfmt;

// Matched by blockTransferRecord: the two header constants as big-endian words 6 and 7 of a Data
// header, the Mode6 words as little-endian words 1 and 6.
constexpr std::uint32_t kHeaderConst1 = 0x19062002;
constexpr std::uint32_t kHeaderConst2 = 0x09592400;
constexpr std::uint32_t kMode6Word1 = 0xFF00E00F;
constexpr std::uint32_t kMode6Word6 = 0x01000017;

// Walks one block; every read is bounds-checked against size.
class Walker {
 public:
  // Keeps pointers and a reference only, so the data, info and visitor must outlive the walk;
  // blockParse builds one Walker per call on its stack.
  Walker(const unsigned char* data, std::size_t size, BlockInfo* info, const BlockVisitor& visit)
      : data_(data), size_(size), info_(info), visit_(visit) {}

  // Tests offset <= size_ first and then compares bytes with size_ - offset, so offset + bytes is
  // never formed and cannot overflow; with size 40 and offset 32, 8 bytes pass and 9 fail.
  bool has(std::size_t offset, std::size_t bytes) const { return offset <= size_ && bytes <= size_ - offset; }
  // Unchecked loads: each caller proves the range with has() first.
  std::uint32_t word(std::size_t offset) const { return be::load32(data_ + offset); }
  std::uint16_t half(std::size_t offset) const { return be::load16(data_ + offset); }

  // Formats into a 160-byte buffer, which vsnprintf cuts if the text is longer, stores offset and
  // text in info and returns -1, so a caller can return fail(...) directly.
  int fail(std::size_t offset, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    info_->errorOffset = offset;
    info_->error = text;
    return -1;
  }
  // A length word can point far beyond the data; the fault is then named
  // where the data ends, so that its offset always lies inside the input.
  int truncated(std::size_t offset, const char* what) {
    // With a 100-byte input and a length word that puts the end at 4000, the fault is reported at
    // offset 100.
    return fail(std::min(offset, size_), "%s runs past the end of the data (%zu bytes)", what, size_);
  }

  // Counts the record into info (an event and its words for type 1, a marker otherwise) before the
  // visitor sees it; dataOffset is relative to the block start.
  void record(std::size_t offset, int type, int words, std::size_t dataOffset, std::uint16_t msw = 0,
              std::uint16_t lsw = 0) {
    if (type == kMbsEvent) {
      info_->events++;
      info_->dataWords += words;
    } else {
      info_->markers++;
    }
    if (visit_) visit_(BlockRecord{offset, type, words, data_ + dataOffset, msw, lsw});
  }

  int exogam();
  int mbs();
  int eurogam();
  int raw(long knownLength);

 private:
  const unsigned char* data_;
  std::size_t size_;
  BlockInfo* info_;
  const BlockVisitor& visit_;
};

// Checks the fixed header, then walks records from byte 32 up to a trailer whose place comes from
// the data-length word, not from the records; the event-count word can only be compared once the
// walk has counted them.
int Walker::exogam() {
  if (!has(0, kExogamHeaderBytes)) return truncated(0, "EXOGAM block header");
  if (std::memcmp(data_, kExogamId.data(), kExogamId.size()) != 0) return fail(0, "no \" EBYEDAT\" identifier");
  if (word(kExogamConstOffset) != kExogamConstant) {
    return fail(kExogamConstOffset, "header constant is 0x%08X, not 0x%08X", word(kExogamConstOffset),
                kExogamConstant);
  }
  // Words 16 and 24 are the reserved zeros; the first nonzero one is named.
  if (word(16) != 0 || word(24) != 0) return fail(word(16) != 0 ? 16 : 24, "reserved header word is not 0");
  info_->sequence = word(kExogamSeqOffset);
  // Counts the 16-bit words after the header, the two trailer shorts included, so at least 2 is
  // needed.
  const std::uint32_t dataShorts = word(kExogamLengthOffset);
  if (dataShorts < 2) return fail(kExogamLengthOffset, "data length %u is shorter than the trailer", dataShorts);
  // With dataShorts 20 the data spans bytes 32 to 71 and the trailer starts at 32 + 2 * 18 = 68.
  const std::size_t trailer = kExogamHeaderBytes + 2 * (static_cast<std::size_t>(dataShorts) - 2);
  // Covering all dataShorts here makes every record read and the trailer read below lie inside the
  // input.
  if (!has(kExogamHeaderBytes, 2 * static_cast<std::size_t>(dataShorts))) {
    return fail(kExogamLengthOffset, "data length %u shorts runs past the end of the data (%zu bytes)", dataShorts,
                size_);
  }
  std::size_t at = kExogamHeaderBytes;
  while (at < trailer) {
    // Fewer than 14 bytes before the trailer cannot hold the 7-short record header.
    if (trailer - at < 2 * kExogamRecordShorts) return fail(at, "record header runs into the trailer");
    if (half(at) != kExogamRecordTag) return fail(at, "record tag is 0x%04X, not 0xFF60", half(at));
    const unsigned shorts = half(at + 2);
    // A record is 7 header shorts plus 2N event shorts: 11 gives N = 2, while 6 or 10 are refused.
    if (shorts < kExogamRecordShorts || (shorts - kExogamRecordShorts) % 2 != 0) {
      return fail(at + 2, "record length %u shorts is not 7 plus an even number", shorts);
    }
    // Shorts 6 and 8 (the event number halves) are free; only the constants at 4 and 10 are
    // checked.
    if (half(at + 4) != 0 || half(at + 10) != 1) return fail(at, "record header constants are wrong");
    // The sub-length is 2N+2, which equals shorts - 5: for 11 shorts it must be 6.
    if (half(at + 12) != static_cast<std::uint16_t>(shorts - 5)) {
      return fail(at + 12, "record sub-length %u does not match the record length %u", half(at + 12), shorts);
    }
    // Because every record must end at or before the trailer, the loop leaves at exactly on the
    // trailer.
    if (2 * static_cast<std::size_t>(shorts) > trailer - at) return fail(at, "record of %u shorts runs into the trailer", shorts);
    // The event words start 14 bytes into the record; the two event-number halves go to the
    // visitor.
    record(at, kMbsEvent, static_cast<int>((shorts - kExogamRecordShorts) / 2), at + 2 * kExogamRecordShorts,
           half(at + 6), half(at + 8));
    at += 2 * static_cast<std::size_t>(shorts);
  }
  // Both trailer shorts lie inside the range checked against dataShorts.
  if (half(trailer) != kExogamTrailer0 || half(trailer + 2) != kExogamTrailer1) {
    return fail(trailer, "trailer is 0x%04X 0x%04X, not 0xFF00 0x0000", half(trailer), half(trailer + 2));
  }
  // Events were counted by record(), so this catches a header count that disagrees with the
  // records actually walked.
  const std::uint32_t count = word(kExogamCountOffset);
  if (count != static_cast<std::uint32_t>(info_->events)) {
    return fail(kExogamCountOffset, "event count %u, but the block holds %d records", count, info_->events);
  }
  // An odd number of shorts is padded to a whole word.
  info_->length = (trailer + 4 + 3) / 4 * 4;
  // Trailer at 68 gives length 72 and needs no pad; trailer at 66 gives 70, rounded up to 72, so
  // the pad short must also be present.
  if (info_->length > size_) return truncated(trailer + 4, "pad short after the trailer");
  return 0;
}

// Walks records from byte 0 until an all-ones word stands where a length would be; word 0 counts
// the shorts after word 1, so a record takes 8 + 2 * shorts bytes and a block holding only the
// trailer has length 4.
int Walker::mbs() {
  std::size_t at = 0;
  for (;;) {
    if (!has(at, 4)) return truncated(at, "MBS block without trailer");
    const std::uint32_t shorts = word(at);
    if (shorts == kTrailerAllOnes) break;
    if (!has(at, 12)) return truncated(at, "MBS record header");
    if (word(at + 4) != kMbsWord1) return fail(at + 4, "record word 1 is 0x%08X, not 0x0001000A", word(at + 4));
    const std::uint32_t w2 = word(at + 8);
    const int type = static_cast<int>(w2 & 0xFFFF);
    // The upper half must be 0x2500: the tag in its high byte and zero below it.
    if ((w2 >> 16) != static_cast<std::uint32_t>(kMbsTag) << 8) {
      return fail(at + 8, "record word 2 is 0x%08X, not 0x2500 and a type", w2);
    }
    // A marker has length 2, which makes it 12 bytes. A start marker must open its block, and a
    // stop marker must be followed directly by the trailer.
    if (type == kMbsStart || type == kMbsStop) {
      if (shorts != 2) return fail(at, "marker of type %d has length %u, not 2", type, shorts);
      if (type == kMbsStart && at != 0) return fail(at, "start marker is not the first record of its block");
      if (type == kMbsStop && !has(at + 12, 4)) return truncated(at + 12, "MBS block without trailer");
      if (type == kMbsStop && word(at + 12) != kTrailerAllOnes) {
        return fail(at, "stop marker is not the last record of its block");
      }
      record(at, type, 0, at + 12);
      at += 12;
      continue;
    }
    if (type != kMbsEvent) return fail(at + 8, "record type %d is not 1, 14 or 15", type);
    // Length 2N+4: 10 shorts means 3 event words in a 28-byte record. Length 4 or more also keeps
    // word 3 inside the bytes that has() checks next.
    if (shorts < 4 || shorts % 2 != 0) return fail(at, "event record length %u shorts is not 4 plus an even number", shorts);
    const std::size_t bytes = 8 + 2 * static_cast<std::size_t>(shorts);
    if (!has(at, bytes)) return truncated(at, "MBS event record");
    if (word(at + 12) != kMbsEventWord3) return fail(at + 12, "record word 3 is 0x%08X, not 0x00000100", word(at + 12));
    record(at, kMbsEvent, static_cast<int>((shorts - 4) / 2), at + 16);
    at += bytes;
  }
  // The block length includes the 4-byte trailer.
  info_->length = at + 4;
  return 0;
}

// The low half of each record word is the record's byte length, the word itself included:
// 0xFFFF000C is 12 bytes, holding 2 event words. The minimum of 8 requires at least one event
// word.
int Walker::eurogam() {
  std::size_t at = 0;
  for (;;) {
    if (!has(at, 4)) return truncated(at, "EUROGAM block without trailer");
    const std::uint32_t w = word(at);
    // The trailer also carries 0xFFFF in its upper half, so it must be matched before the tag
    // test, or it would read as a record of length 0.
    if (w == kTrailerEurogam) break;
    if ((w & 0xFFFF0000) != kEurogamTag) return fail(at, "record word 0x%08X has no 0xFFFF tag", w);
    const std::uint32_t bytes = w & 0xFFFF;
    if (bytes < 8 || bytes % 4 != 0) return fail(at, "record length %u bytes is not 4 plus a whole number of words", bytes);
    if (!has(at, bytes)) return truncated(at, "EUROGAM record");
    record(at, kMbsEvent, static_cast<int>(bytes / 4 - 1), at + 4);
    at += bytes;
  }
  info_->length = at + 4;
  return 0;
}

// With a known length the block's last word must be the trailer. Without one the block ends at the
// first all-ones word found scanning word by word. events stays 0 either way.
int Walker::raw(long knownLength) {
  std::size_t end = 0;
  if (knownLength >= 0) {
    if (knownLength < 4 || knownLength % 4 != 0) return fail(0, "RAW block length %ld is not a whole number of words", knownLength);
    end = static_cast<std::size_t>(knownLength) - 4;
    if (!has(end, 4)) return truncated(end, "RAW block");
    if (word(end) != kTrailerAllOnes) return fail(end, "trailer is 0x%08X, not 0xFFFFFFFF", word(end));
  } else {
    while (true) {
      if (!has(end, 4)) return truncated(end, "RAW block without trailer");
      if (word(end) == kTrailerAllOnes) break;
      end += 4;
    }
  }
  // Every word before the trailer is data, and it goes to the visitor as one record at offset 0; a
  // block that is only its trailer calls no visitor.
  info_->dataWords = static_cast<int>(end / 4);
  if (visit_ && end > 0) visit_(BlockRecord{0, kMbsEvent, info_->dataWords, data_, 0, 0});
  info_->length = end + 4;
  return 0;
}

}  // namespace

const char* blockFormatName(int format) {
  switch (format) {
    case EXOGAM: return "EXOGAM";
    case MBS: return "MBS";
    case EUROGAM: return "EUROGAM";
    case RAW: return "RAW";
    default: return "unknown";
  }
}

namespace {

// Indexed by format - 1 (EXOGAM .. RAW).
constexpr const char* kFormatKeywords[] = {"exogam", "mbs", "eurogam", "raw"};

}  // namespace

// Case-insensitive; the keyword's index plus 1 is its format number, and 0 means no match.
int blockFormatByName(const char* name) {
  for (int i = 0; i < 4; i++) {
    if (strcasecmp(name, kFormatKeywords[i]) == 0) return i + 1;
  }
  return 0;
}

const char* blockFormatKeyword(int format) {
  return format >= EXOGAM && format <= RAW ? kFormatKeywords[format - 1] : "unknown";
}

// Tried in order: the EXOGAM identifier, then MBS word 1 with the tag byte at offset 8, then a
// 0xFFFF upper half that is not all ones (all ones being the MBS and RAW trailer); anything else
// is RAW.
int blockGuessFormat(const unsigned char* data, std::size_t size) {
  if (size >= kExogamId.size() && std::memcmp(data, kExogamId.data(), kExogamId.size()) == 0) return EXOGAM;
  if (size >= 12 && be::load32(data + 4) == kMbsWord1 && data[8] == kMbsTag) return MBS;
  if (size >= 4 && (be::load32(data) & 0xFFFF0000) == kEurogamTag && be::load32(data) != kTrailerAllOnes) return EUROGAM;
  return RAW;
}

// Resets info, so nothing from an earlier call survives, then dispatches on format. With
// knownLength not negative, a valid block must also end exactly there.
int blockParse(const unsigned char* data, std::size_t size, int format, long knownLength, BlockInfo* info,
               const BlockVisitor& visit) {
  *info = BlockInfo{};
  info->format = format;
  Walker walker(data, size, info, visit);
  int result;
  switch (format) {
    case EXOGAM: result = walker.exogam(); break;
    case MBS: result = walker.mbs(); break;
    case EUROGAM: result = walker.eurogam(); break;
    case RAW: result = walker.raw(knownLength); break;
    // An unknown format is reported through info like any other fault.
    default: return walker.fail(0, "format %d is not 1 to 4", format);
  }
  // The fault is placed where the parsed block ended.
  if (result == 0 && knownLength >= 0 && info->length != static_cast<std::size_t>(knownLength)) {
    return walker.fail(info->length, "block ends after %zu bytes, but its transfer header says %ld", info->length,
                       knownLength);
  }
  return result;
}

namespace {

// True when the file is a sequence of valid blocks, each taking `stride`
// bytes (0: each ending at its trailer).
bool blocksTile(const unsigned char* data, std::size_t size, int format, std::size_t stride) {
  // Without a stride, each parse gets the rest of the file and the walk steps by the parsed
  // length. With one, each parse sees only its slot, so a short last slot (22 bytes left with
  // stride 64) is refused.
  std::size_t at = 0;
  BlockInfo info;
  while (at < size) {
    const std::size_t avail = stride ? std::min(stride, size - at) : size - at;
    if (stride && avail < stride) return false;
    if (blockParse(data + at, avail, format, -1, &info) != 0) return false;
    at += stride ? stride : info.length;
  }
  return true;
}

// RAW is whatever the guesser does not recognise, so for RAW nearly any position passes.
bool startsBlock(const unsigned char* data, std::size_t size, int format) {
  return blockGuessFormat(data, size) == format;
}

// True when slots of `stride` bytes would step over a block: one starts in
// the padding of a slot, at a boundary of a shorter slot size (a whole
// fraction of stride, at least `shortest`). This happens when the second
// block's own start is damaged and the first intact start lies further on.
bool skipsBlocks(const unsigned char* data, std::size_t size, int format, std::size_t stride, std::size_t shortest) {
  // Shorter slot sizes are the divisors of stride that are whole words and at least shortest:
  // stride 96 with shortest 20 gives 48, 32 and 24, and the loop stops at 5 parts, since 96 / 5 =
  // 19.
  std::vector<std::size_t> shorter;
  for (std::size_t parts = 2; stride / parts >= shortest; parts++) {
    if (stride % parts == 0 && stride / parts % 4 == 0) shorter.push_back(stride / parts);
  }
  BlockInfo info;
  for (std::size_t at = 0; !shorter.empty() && at + stride <= size; at += stride) {
    if (blockParse(data + at, stride, format, -1, &info) != 0) return true;  // cannot happen: the slots tiled
    for (const std::size_t slot : shorter) {
      // Checks each boundary of a shorter slot at or after the end of the slot's block: block
      // length 40, slot 32 and stride 96 check only relative offset 64.
      for (std::size_t rel = (info.length + slot - 1) / slot * slot; rel < stride; rel += slot) {
        if (startsBlock(data + at + rel, size - at - rel, format)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Tries three layouts in turn: blocks back to back (0), then fixed strides in whole words from the
// first block's rounded length upward, then the whole file as a single slot.
long blockFindStride(const unsigned char* data, std::size_t size, int format) {
  if (blocksTile(data, size, format, 0)) return 0;
  BlockInfo first;
  if (blockParse(data, size, format, -1, &first) != 0) return -1;
  // At least two slots: one block followed by undefined bytes proves nothing.
  const std::size_t firstLength = first.length;
  const std::size_t shortest = (first.length + 3) / 4 * 4;
  // size / 2 keeps at least two slots in the file; strides are capped at 65536 bytes.
  for (std::size_t stride = shortest; stride <= size / 2 && stride <= 65536; stride += 4) {
    if (format == blockfmt::RAW) {
      // Any bytes read as RAW up to the next trailer: only slot sizes that
      // divide the file are worth a parse.
      if (size % stride == 0 && blocksTile(data, size, format, stride)) return static_cast<long>(stride);
      continue;
    }
    // In a framed format the second block starts at the first place that
    // looks like a block start (a slot's padding never does). When that
    // stride does not tile, a block further on is damaged or the file is cut
    // short; a multiple of it might tile by taking the blocks between for
    // padding, dropping them unread.
    if (startsBlock(data + stride, size - stride, format)) {
      // The first stride where a block start appears decides the outcome: it is accepted only if
      // it divides the file, every slot parses and no shorter slot finds a block in the padding.
      // Otherwise the result is -1 and no larger stride is tried.
      return size % stride == 0 && blocksTile(data, size, format, stride) &&
                     !skipsBlocks(data, size, format, stride, shortest)
                 ? static_cast<long>(stride)
                 : -1;
    }
  }
  // One slot: a single block followed by nothing but zero padding (a run too
  // short to fill a second block).
  const bool zeroTail = std::all_of(data + firstLength, data + size, [](unsigned char b) { return b == 0; });
  // The same 65536-byte cap applies to the single slot.
  if (size <= 65536 && zeroTail && blocksTile(data, size, format, size)) return static_cast<long>(size);
  return -1;
}

// Returns kind None with its defaults when fewer than 32 bytes remain or no pattern matches. Data
// and Restart both need a first short of 0 or 2 followed by shorts 1 and 0; Mode4Restart and then
// Mode6Data are tried after them.
TransferRecord blockTransferRecord(const unsigned char* data, std::size_t size) {
  TransferRecord r;
  if (size < kTransferHeaderBytes) return r;
  auto w = [&](int i) { return be::load32(data + 4 * i); };
  // Reads a little-endian word whatever the host order.
  auto le = [&](int i) {
    std::uint32_t v;
    std::memcpy(&v, data + 4 * i, 4);
    return std::endian::native == std::endian::little ? v : be::swap32(v);
  };
  const std::uint16_t type = be::load16(data);
  const bool typed = (type == 0 || type == 2) && be::load16(data + 4) == 1 && be::load16(data + 6) == 0;
  if (typed && w(6) == kHeaderConst1 && w(7) == kHeaderConst2) {
    r.kind = TransferRecordKind::Data;
    // recordBytes includes the 32 header bytes, which readRecord subtracts to get the payload.
    r.recordBytes = w(3);
    r.dataLength = static_cast<long>(w(4));
    r.sequence = w(2);
    r.stream = be::load16(data + 2);
  } else if (typed && w(2) == 0 && w(4) == kTrailerAllOnes && w(5) == 0 && w(6) == 0 && w(7) == 0) {
    r.kind = TransferRecordKind::Restart;
    r.recordBytes = kTransferRestartBytes;
    r.stream = be::load16(data + 2);
  } else if (w(0) == 1 && w(2) == 0 && w(1) == w(3) && w(4) == kTrailerAllOnes && w(5) == 0 && w(6) == 0 &&
             w(7) == 0) {
    r.kind = TransferRecordKind::Mode4Restart;
    r.recordBytes = kTransferRestartBytes;
    r.dataLength = static_cast<long>(w(1));  // the block size that follows, headerless
  } else if (le(1) == kMode6Word1 && le(6) == kMode6Word6 && (le(0) & 0xFFFF) == 0) {
    r.kind = TransferRecordKind::Mode6Data;
    // The upper half of word 0 counts 32-bit words: 0x01000000 gives 256 words, 1024 bytes.
    r.recordBytes = static_cast<std::size_t>(le(0) >> 16) * 4;
    r.sequence = le(7);
  }
  return r;
}
