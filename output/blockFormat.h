// Output block layouts: the constants shared by the writers that build blocks
// and the tools that read them back. All fields are big-endian.
//
// Format_Option: 1 EXOGAM, 2 MBS, 3 EUROGAM, 4 RAW.
//
// EXOGAM block (offsets in bytes):
//   0   8 bytes  identifier " EBYEDAT" (20 45 42 59 45 44 41 54)
//   8   32 bits  block sequence number
//   12  32 bits  0x22061999
//   16  32 bits  0
//   20  32 bits  event count (set when the block is closed)
//   24  32 bits  0
//   28  32 bits  data length: 16-bit words after the header, trailer included
//   32  records, 16-bit aligned:
//         FF60, 2N+7 (record length in shorts), 0, event number MSW,
//         event number LSW, 1, 2N+2, then the N event words as 2N shorts
//   then the trailer FF00 0000, and one pad short when the count of shorts
//   is odd (content undefined) so the block is a whole number of words.
//
// MBS block: records, then 0xFFFFFFFF. A record:
//   word 0  shorts that follow word 1 (2N+4 for an event, 2 for a marker)
//   word 1  0x0001000A
//   word 2  0x25, 0x00, then the record type (1 event, 14 start, 15 stop)
//   word 3  0x00000100 (events only), then the N event words.
//
// EUROGAM block: records, then 0xFFFF0000. A record is the word
//   0xFFFF0000 + 4 * (N + 1) (length in bytes in the lower half), then N words.
//
// RAW block: the event words as they are, then 0xFFFFFFFF.
#pragma once

#include <array>
#include <cstdint>

namespace blockfmt {

enum Format : int { EXOGAM = 1, MBS = 2, EUROGAM = 3, RAW = 4 };

constexpr std::array<std::uint8_t, 8> kExogamId{0x20, 0x45, 0x42, 0x59, 0x45, 0x44, 0x41, 0x54};
constexpr std::uint32_t kExogamConstant = 0x22061999;
constexpr int kExogamHeaderBytes = 32;
constexpr int kExogamHeaderShorts = 16;
constexpr int kExogamSeqOffset = 8;
constexpr int kExogamConstOffset = 12;
constexpr int kExogamCountOffset = 20;
constexpr int kExogamLengthOffset = 28;
constexpr std::uint16_t kExogamRecordTag = 0xFF60;
constexpr int kExogamRecordShorts = 7;  // record header, before the event
constexpr std::uint16_t kExogamTrailer0 = 0xFF00;
constexpr std::uint16_t kExogamTrailer1 = 0x0000;

constexpr std::uint32_t kMbsWord1 = 0x0001000A;
constexpr std::uint8_t kMbsTag = 0x25;
constexpr std::uint32_t kMbsEventWord3 = 0x00000100;
constexpr int kMbsEvent = 1;
constexpr int kMbsStart = 14;
constexpr int kMbsStop = 15;

constexpr std::uint32_t kEurogamTag = 0xFFFF0000;

constexpr std::uint32_t kTrailerAllOnes = 0xFFFFFFFF;  // MBS and RAW
constexpr std::uint32_t kTrailerEurogam = 0xFFFF0000;

}  // namespace blockfmt
