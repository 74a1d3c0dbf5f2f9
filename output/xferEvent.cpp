// Event formatters; see xferEvent.h (record layouts in blockFormat.h).
#include "output/xferEvent.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "output/outputSettings.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "core/byteorder.h"

namespace {

using Guard = XferBlockGuard;

// Bytes a record needs besides its event words: its own header and the block
// trailer (EXOGAM also the odd short that may pad the block).
constexpr int kExogamOverhead = 18;
constexpr int kMbsOverhead = 24;
constexpr int kEurogamOverhead = 8;
constexpr int kRawOverhead = XFER_RAW_OVERHEAD;

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

long long bytesWith(long long words, int overhead) {
  return 4LL * OutputBufferLen + 4LL * words + overhead;
}

void countTooLarge(long long words) {
  if (Stats[XFER_STAT_TOO_LARGE].load(std::memory_order_relaxed) == 0 || tracing()) {
    std::printf("xfer_event: record of %lld words does not fit an output block of %d bytes - dropped\n",
                words, xfer_capacity());
  }
  DACQ_StatsAdd(XFER_STAT_TOO_LARGE);
}

// The room check: ships the current block first when the record (checkWords
// event words, as the format's rule counts them) leaves no room, then says
// whether the record of recordWords really fits.
bool makeRoom(long long checkWords, long long recordWords, int overhead) {
  const int capacity = xfer_capacity();  // shipping a block does not change it
  if (bytesWith(checkWords, overhead) >= capacity) xfer_block();
  if (recordWords < 0 || bytesWith(recordWords, overhead) >= capacity) {
    countTooLarge(recordWords);
    return false;
  }
  return true;
}

// Copies the current event in big-endian order to dst (the event never
// overlaps the output buffers).
void copyEvent(unsigned char* dst) {
  if (EventBufferLen > 0) be::copy32(dst, EventBufferAddr, static_cast<std::size_t>(EventBufferLen));
}

bool writeExogam() {
  if (!makeRoom(EventBufferLen, EventBufferLen, kExogamOverhead)) return false;
  unsigned char* p = CurrentOutputBuffer + 2 * ExogamOutputBufferLen;
  const auto shorts = static_cast<std::uint16_t>(2 * EventBufferLen);
  const std::uint16_t header[blockfmt::kExogamRecordShorts] = {
      blockfmt::kExogamRecordTag, static_cast<std::uint16_t>(shorts + 7), 0, EventNumberMSW, EventNumberLSW, 1,
      static_cast<std::uint16_t>(shorts + 2)};
  for (int i = 0; i < blockfmt::kExogamRecordShorts; i++) be::store16(p + 2 * i, header[i]);
  copyEvent(p + 2 * blockfmt::kExogamRecordShorts);
  ExogamOutputBufferLen += 2 * EventBufferLen + blockfmt::kExogamRecordShorts;
  OutputBufferLen = (ExogamOutputBufferLen + 1) / 2;
  return true;
}

bool writeMbs(int type) {
  const bool event = type == blockfmt::kMbsEvent;
  // Markers are checked with whatever EventBufferLen holds, as events are.
  if (!makeRoom(EventBufferLen, event ? EventBufferLen : 0, kMbsOverhead)) return false;
  unsigned char* p = CurrentOutputBuffer + 4 * OutputBufferLen;
  be::store32(p, event ? static_cast<std::uint32_t>(2 * EventBufferLen + 4) : 2u);
  be::store32(p + 4, blockfmt::kMbsWord1);
  be::store32(p + 8, static_cast<std::uint32_t>(blockfmt::kMbsTag) << 24 | static_cast<std::uint16_t>(type));
  if (!event) {
    OutputBufferLen += 3;
    return true;
  }
  be::store32(p + 12, blockfmt::kMbsEventWord3);
  // The block grows only once the record is whole: a fault while the event
  // is copied (a bad event pointer) leaves the block as it was.
  if (EventBufferLen > 0) copyEvent(p + 16);
  OutputBufferLen += 4 + EventBufferLen;
  return true;
}

bool writeEurogam() {
  if (!makeRoom(EventBufferLen, EventBufferLen, kEurogamOverhead)) return false;
  if (EventBufferLen == 0) {
    DACQ_StatsAdd(XFER_STAT_NULL_EVENTS);
    return true;
  }
  unsigned char* p = CurrentOutputBuffer + 4 * OutputBufferLen;
  be::store32(p, blockfmt::kEurogamTag + 4u * static_cast<std::uint32_t>(EventBufferLen + 1));
  copyEvent(p + 4);
  OutputBufferLen += EventBufferLen + 1;
  return true;
}

bool writeRaw() {
  if (!makeRoom(EventBufferLen, EventBufferLen, kRawOverhead)) return false;
  copyEvent(CurrentOutputBuffer + 4 * OutputBufferLen);
  OutputBufferLen += EventBufferLen;
  return true;
}

// Writes the current event in Format_Option; false when it was dropped.
bool writeEvent() {
  switch (Format_Option) {
    case blockfmt::EXOGAM: return writeExogam();
    case blockfmt::MBS: return writeMbs(blockfmt::kMbsEvent);
    case blockfmt::EUROGAM: return writeEurogam();
    case blockfmt::RAW: return writeRaw();
    default: return true;  // no format: nothing written, the event still counts
  }
}

void writeMarker(int kind) {
  if (Format_Option == blockfmt::MBS && writeMbs(kind == XFER_STOP_MARKER ? blockfmt::kMbsStop : blockfmt::kMbsStart))
    Block_Marker_Count++;
  Block_Sequence_Number = 0;
}

bool streamsOff() { return DACQ_NetRead(dacq_TxEnable) == 0 && DACQ_NetRead(dacq_EBTxEnable) == 0; }

void append(int kind, int units) {
  if (tracing()) {
    std::printf("xfer_event for event of length %d - output buffer contains %d\n", EventBufferLen, OutputBufferLen);
  }
  if (kind != XFER_EVENT) {
    writeMarker(kind);
    return;
  }
  if (EventBufferLen == 0 && DACQ_NetRead(dacq_IgnoreNullEvents) == 1) {
    DACQ_StatsAdd(XFER_STAT_NULL_EVENTS);
    return;
  }
  if (writeEvent()) xfer_countEvent(units);
}

}  // namespace

void xfer_event(int kind) {
  const int units = xfer_takeLossUnits();
  if (streamsOff()) return;
  Guard guard(xfer_blockLock);
  append(kind, units);
}

void xfer_eventLocked(int kind) {
  const int units = xfer_takeLossUnits();
  if (!streamsOff()) append(kind, units);
}

void XferEventWriter::general() {
  xfer_eventLocked(XFER_EVENT);
  reread();
}

void XferEventWriter::reread() {
  raw_ = Format_Option == blockfmt::RAW && !streamsOff() && !tracing();
  capacity_ = xfer_capacity();
  out_ = CurrentOutputBuffer;
}

void xfer_EXOGAM_event() {
  Guard guard(xfer_blockLock);
  writeExogam();
}

void xfer_MBS_event(int type) {
  Guard guard(xfer_blockLock);
  writeMbs(type);
}

void xfer_EUROGAM_event() {
  Guard guard(xfer_blockLock);
  writeEurogam();
}

void xfer_RAW_event() {
  Guard guard(xfer_blockLock);
  writeRaw();
}
