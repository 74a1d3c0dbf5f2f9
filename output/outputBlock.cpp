// Output blocks: buffers, block header and trailer; see outputBlock.h.
#include "output/outputBlock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "output/outputSettings.h"
#include "output/blockFormat.h"
#include "core/byteorder.h"

// Block state: written by the exec's control loop and by the readout's
// heartbeat push, always under xfer_blockLock.
alignas(8) unsigned char OutputBuffer[2 * XFER_BUFFER_BYTES + XFER_BUFFER_SLACK];
// Until xfer_initBuffers runs, each block starts at the beginning of its own half of OutputBuffer.
// xfer_initBuffers moves both starts by the same offset.
unsigned char* OutputBufferAddr[2] = {OutputBuffer, OutputBuffer + XFER_BUFFER_BYTES};
int CurrentOutputBufferNum = 0;
unsigned char* CurrentOutputBuffer = OutputBuffer;
int OutputBufferLen = 0;
int ExogamOutputBufferLen = 0;
int Block_Event_Count = 0;
int Block_Unit_Count = 0;
int Event_Loss_Units = -1;
int Block_Marker_Count = 0;
int Block_Sequence_Number = 0;

XferBlockLock xfer_blockLock;

void XferBlockLock::lock() {
  const auto me = std::this_thread::get_id();
  // Only the holding thread ever stores its own id, so a match means this thread already holds the
  // mutex. In that case the depth just grows and nothing blocks.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool XferBlockLock::try_lock() {
  const auto me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  // If another thread holds the mutex, this fails at once instead of waiting, and it leaves the
  // owner and depth unchanged.
  if (!mutex_.try_lock()) return false;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void XferBlockLock::unlock() {
  // Nested sections release in layers. Lock, lock, unlock leaves the depth at 1 and the lock still
  // held. Only the last unlock clears the owner, before releasing the mutex.
  if (--depth_ > 0) return;
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
}

bool XferBlockLock::release_abandoned() {
  if (!held_here()) return false;
  // The guards skipped by the jump never unlock, so the depth they left (say 3) is dropped to 0 in
  // one step and the mutex is released once.
  depth_ = 0;
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
  return true;
}

bool XferBlockLock::held_here() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

namespace {

constexpr const char* kSizeRule = "it must be 0 (16384 bytes), 1 to 64 (kilobytes) or 65 to 65536 (bytes)";

// Bytes of each buffer in front of the block (set by xfer_initBuffers).
int blockOffset = 0;

// The index counts 16-bit words from the block start, so index n writes bytes 2n and 2n+1,
// big-endian.
void store16At(int shortIndex, std::uint16_t value) {
  be::store16(CurrentOutputBuffer + 2 * shortIndex, value);
}

}  // namespace

void insert_block_header() {
  XferBlockGuard guard(xfer_blockLock);
  Block_Event_Count = 0;
  Block_Unit_Count = 0;
  Block_Marker_Count = 0;
  OutputBufferLen = 0;
  // Formats other than EXOGAM start with an empty block and no header. Only EXOGAM consumes a
  // sequence number.
  if (Format_Option != blockfmt::EXOGAM) return;

  unsigned char* h = CurrentOutputBuffer;
  std::memcpy(h, blockfmt::kExogamId.data(), blockfmt::kExogamId.size());
  be::store32(h + blockfmt::kExogamSeqOffset, static_cast<std::uint32_t>(Block_Sequence_Number));
  be::store32(h + blockfmt::kExogamConstOffset, blockfmt::kExogamConstant);
  be::store32(h + 16, 0);
  be::store32(h + blockfmt::kExogamCountOffset, 0);
  be::store32(h + 24, 0);
  be::store32(h + blockfmt::kExogamLengthOffset, 0);
  Block_Sequence_Number++;
  // OutputBufferLen counts 32-bit words, so it is half of the header's 16-bit word count.
  OutputBufferLen = blockfmt::kExogamHeaderShorts / 2;
  ExogamOutputBufferLen = blockfmt::kExogamHeaderShorts;
}

void insert_block_trailer() {
  XferBlockGuard guard(xfer_blockLock);
  switch (Format_Option) {
    case blockfmt::EXOGAM: {
      store16At(ExogamOutputBufferLen, blockfmt::kExogamTrailer0);
      store16At(ExogamOutputBufferLen + 1, blockfmt::kExogamTrailer1);
      ExogamOutputBufferLen += 2;
      // This rounds up to whole 32-bit words. For example, 13 shorts give 7 words, and the pad
      // short is counted in them.
      OutputBufferLen = (ExogamOutputBufferLen + 1) / 2;
      unsigned char* h = CurrentOutputBuffer;
      be::store32(h + blockfmt::kExogamCountOffset, static_cast<std::uint32_t>(Block_Event_Count));
      be::store32(h + 24, 0);
      // The length field covers the shorts after the header, trailer included.
      be::store32(h + blockfmt::kExogamLengthOffset,
                  static_cast<std::uint32_t>(ExogamOutputBufferLen - blockfmt::kExogamHeaderShorts));
      break;
    }
    case blockfmt::MBS:
    case blockfmt::RAW:
      // The trailer goes in the next free word. A RAW block of 2 event words gets it at bytes 8 to
      // 11 and ends at 3 words, or 12 bytes.
      be::store32(CurrentOutputBuffer + 4 * OutputBufferLen, blockfmt::kTrailerAllOnes);
      OutputBufferLen++;
      break;
    case blockfmt::EUROGAM:
      be::store32(CurrentOutputBuffer + 4 * OutputBufferLen, blockfmt::kTrailerEurogam);
      OutputBufferLen++;
      break;
    default:
      break;
  }
  // The whole slot goes on the wire and into the sink's files: what lies
  // after the trailer (the EXOGAM pad short included) would otherwise be the
  // events of an older block.
  const int used = Format_Option == blockfmt::EXOGAM ? 2 * ExogamOutputBufferLen : 4 * OutputBufferLen;
  const int capacity = xfer_capacity();
  // For example, a RAW block of 12 used bytes with a capacity of 992 has bytes 12 to 991 zeroed.
  if (used < capacity) std::memset(CurrentOutputBuffer + used, 0, static_cast<std::size_t>(capacity - used));
}

int xfer_decodeBufferSize(int value) {
  if (value == 0) return 16384;
  // For example, 8 decodes to 8192. Values from 65 up are kept as bytes, and negatives pass
  // through unchanged for the caller to reject.
  if (value >= 1 && value <= 64) return value * 1024;
  return value;
}

int xfer_checkBufferSize(int value, char* message, std::size_t size) {
  if (value < 0) {
    std::snprintf(message, size, "Output_BufferSize %d is negative: %s", value, kSizeRule);
    return -1;
  }
  // 64 decodes to 65536 and passes, as does 65536 itself. 65537 is rejected.
  if (xfer_decodeBufferSize(value) > XFER_BUFFER_BYTES) {
    std::snprintf(message, size, "Output_BufferSize %d exceeds the %d-byte output buffer: %s", value,
                  XFER_BUFFER_BYTES, kSizeRule);
    return -1;
  }
  if (size > 0) message[0] = '\0';
  return 0;
}

void xfer_initBuffers() {
  XferBlockGuard guard(xfer_blockLock);
  // The offset is clamped to the buffer and rounded down to a multiple of 4 so blocks stay
  // word-aligned. For example, 34 becomes 32 and -5 becomes 0.
  blockOffset = std::clamp(Buffer_Offset, 0, XFER_BUFFER_BYTES) & ~3;
  OutputBufferAddr[0] = OutputBuffer + blockOffset;
  OutputBufferAddr[1] = OutputBuffer + XFER_BUFFER_BYTES + blockOffset;
  CurrentOutputBufferNum = 0;
  CurrentOutputBuffer = OutputBufferAddr[0];
  OutputBufferLen = 0;
  ExogamOutputBufferLen = 0;
  Block_Event_Count = 0;
  Block_Unit_Count = 0;
}

// For example, a length of 16352 with a 32-byte offset gives min(16352, 65504) = 16352.
int xfer_capacity() { return std::min(Output_Buffer_Length, XFER_BUFFER_BYTES - blockOffset); }

void xfer_alternate() {
  CurrentOutputBufferNum = (CurrentOutputBufferNum + 1) % 2;
  CurrentOutputBuffer = OutputBufferAddr[CurrentOutputBufferNum];
  OutputBufferLen = 0;
  // The buffer just left stays untouched, and the header lock is taken again recursively inside
  // the caller's section.
  insert_block_header();
}
