// Reading output blocks back: validation of one block in any of the four
// formats (layouts in output/blockFormat.h) and of the transfer records that
// may wrap blocks in a file written by a tape-server sink.
//
// blockParse walks a block record by record, checks every length, tag and
// trailer against the bytes it was given (it never reads past them) and hands
// each record to a visitor. On the first fault it stops and says where and
// why. blockdump is built on it; tests call it directly to check the blocks
// the output path ships.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One record of a block. data points at the first event word (big-endian).
struct BlockRecord {
  std::size_t offset = 0;   // byte offset of the record in the block
  int type = 1;             // MBS record type (1 event, 14 start, 15 stop); 1 otherwise
  int words = 0;            // event words
  const unsigned char* data = nullptr;
  std::uint16_t numberMsw = 0, numberLsw = 0;  // EXOGAM only
};

struct BlockInfo {
  int format = 0;
  std::size_t length = 0;   // bytes of the block, trailer and pad included
  std::uint32_t sequence = 0;  // EXOGAM header
  int events = 0;           // event records (RAW: 0, its events have no frame)
  int markers = 0;          // MBS start and stop markers
  int dataWords = 0;        // event words in the block
  std::size_t errorOffset = 0;  // on failure: offset in the block of the fault
  std::string error;        // on failure: the reason
};

using BlockVisitor = std::function<void(const BlockRecord&)>;

// Guesses the format of a block from its first bytes: EXOGAM by its
// identifier, MBS by its record tag, EUROGAM by its length word, else RAW.
int blockGuessFormat(const unsigned char* data, std::size_t size);

// Validates the block at data. size is what is available; knownLength, when
// not negative, is the block's length as its transfer header gives it (the
// block must then end exactly there). Returns 0, or -1 with info->error and
// info->errorOffset set.
int blockParse(const unsigned char* data, std::size_t size, int format, long knownLength, BlockInfo* info,
               const BlockVisitor& visit = nullptr);

// Layout of a file of bare blocks (no transfer headers): 0 when the blocks
// lie back to back, each ending at its trailer; otherwise the fixed number of
// bytes each block takes (a tape-server sink writes whole slots of the block
// size, the bytes after the trailer undefined). The stride is accepted only
// when every slot of the file holds a valid block. -1 when neither fits.
long blockFindStride(const unsigned char* data, std::size_t size, int format);

// Transfer records that can wrap blocks in a file.
enum class TransferRecordKind { None, Data, Restart, Mode4Restart, Mode6Data };
struct TransferRecord {
  TransferRecordKind kind = TransferRecordKind::None;
  std::size_t recordBytes = 0;  // header and payload on the wire
  long dataLength = -1;         // valid bytes of the block (-1 unknown)
  std::uint32_t sequence = 0;
  int stream = 0;
};
constexpr std::size_t kTransferHeaderBytes = 32;
constexpr std::size_t kTransferRestartBytes = 1024;

// Recognises a transfer header by its constants at the start of data.
TransferRecord blockTransferRecord(const unsigned char* data, std::size_t size);

const char* blockFormatName(int format);

// The formats as the tools name them on their command lines: exogam, mbs,
// eurogam, raw. The format of a name in any case, else 0.
int blockFormatByName(const char* name);
// The command-line name of a format, "unknown" for others.
const char* blockFormatKeyword(int format);
