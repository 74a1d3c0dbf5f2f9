// Output blocks: the pair of alternating output buffers, the block being
// filled, its EXOGAM header and its trailer (layouts in output/blockFormat.h).
//
// Both acquisition programs pack formatted events (output/xferEvent.h) into
// the current block; the dispatch (output/xferBlock.h) closes it, hands it to
// the output streams and switches to the other buffer, so the block just
// shipped stays untouched while a send thread may still be reading it.
//
// DESIGN: the block bookkeeping below is changed by the exec's control loop
// (event writers, dispatch, run start) and, in the readout, by the heartbeat
// thread's periodic push. Every entry point that changes it holds
// xfer_blockLock for the whole change, so a push never closes a block while
// an event is being appended. The lock is recursive because a writer that
// runs out of room ships the block from inside its own locked section.
// A bus error or segmentation fault in the exec's loop jumps back to its
// recovery point without unwinding, past every guard on the way: the lock
// knows which thread holds it and how deep, so the recovery can give it back
// (XferBlockLock::release_abandoned, run by xfer_recover).
// Readers outside the output modules (tools, tests) look at these globals
// only while no other thread writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

constexpr int XFER_BUFFER_BYTES = 65536;  // each of the two output buffers
// Zero bytes after the second buffer. In transfer modes 2 and 4 the client
// sends BlockSize bytes from the block's start; in mode 2 the block starts 32
// bytes in, so a 65536-byte block size reads 32 bytes past the buffer's end.
constexpr int XFER_BUFFER_SLACK = 32;

// Two buffers of 65536 bytes; a block starts Buffer_Offset bytes into one.
extern unsigned char OutputBuffer[2 * XFER_BUFFER_BYTES + XFER_BUFFER_SLACK];
extern unsigned char* OutputBufferAddr[2];
extern int CurrentOutputBufferNum;          // 0 or 1: the buffer being filled
extern unsigned char* CurrentOutputBuffer;  // start of the block being filled
extern int OutputBufferLen;                 // 32-bit words written, header included
extern int ExogamOutputBufferLen;           // EXOGAM: 16-bit words written, header included
extern int Block_Event_Count;               // events in the block (markers not counted)
// What the block's events count for in the loss counters should the block
// not be delivered: events for the readout, data items for the merger.
extern int Block_Unit_Count;
// What the next event counts for in Block_Unit_Count: negative counts one
// event (the readout); the merger sets the data items it holds before each
// xfer_event. Every xfer_event takes it and sets it back to -1.
extern int Event_Loss_Units;

// Takes Event_Loss_Units for the event being formatted, setting it back.
inline int xfer_takeLossUnits() {
  const int units = Event_Loss_Units;
  Event_Loss_Units = -1;
  return units;
}
// Counts an event written into the block, with what it was given to count for.
inline void xfer_countEvent(int units) {
  ++Block_Event_Count;
  Block_Unit_Count += units < 0 ? 1 : units;
}
extern int Block_Marker_Count;              // run start and stop markers in the block (MBS)
extern int Block_Sequence_Number;           // carried by the next EXOGAM header

// A recursive lock that can be given back by its holder after a fault has
// jumped over the sections that took it.
class XferBlockLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // When the calling thread holds the lock (at any depth), releases it
  // completely and returns true; otherwise changes nothing.
  bool release_abandoned();
  // Whether the calling thread holds it.
  bool held_here() const;

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's alone
};
using XferBlockGuard = std::lock_guard<XferBlockLock>;

extern XferBlockLock xfer_blockLock;

// Starts a new block in CurrentOutputBuffer (EXOGAM: writes the header and
// takes the next sequence number).
void insert_block_header();
// Closes the current block with the trailer of Format_Option.
void insert_block_trailer();

// Decodes the NetVar Output_BufferSize: 0 is 16384 bytes, 1 to 64 are
// kilobytes, anything else bytes.
int xfer_decodeBufferSize(int value);
// Start-up check of the NetVar value Output_BufferSize: 0 when its decoded
// size fits an output buffer; otherwise -1 with the reason in message.
int xfer_checkBufferSize(int value, char* message, std::size_t size);
// Points OutputBufferAddr at the block starts (Buffer_Offset, rounded down to
// a multiple of 4, into each buffer) and selects buffer 0. Start-up calls it
// after decoding the transfer options.
void xfer_initBuffers();

// Bytes a block may use: Output_Buffer_Length, never more than its buffer holds.
int xfer_capacity();
// After a block has been handed over: switch buffers and start the next block.
// Called with xfer_blockLock held.
void xfer_alternate();
