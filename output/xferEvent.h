// Event formatters: every event of either acquisition program enters the
// current output block through xfer_event, in the format of Format_Option.
//
// The producer puts the event in EventBufferAddr / EventBufferLen
// (output/outputSettings.h) and calls xfer_event(XFER_EVENT). When the record would
// leave no room for the block trailer, the writer first has the block shipped
// (xfer_block) and writes into the fresh one. A record that does not fit even
// then (an event too large for an empty block, or a block that could not be
// shipped) is dropped and counted in Stats[XFER_STAT_TOO_LARGE]; nothing is
// ever written past the block's capacity.
//
// DESIGN: runs in the exec's control loop; each call holds xfer_blockLock
// (output/outputBlock.h) while it touches the block, which keeps the
// readout's heartbeat push out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/byteorder.h"
#include "output/outputBlock.h"
#include "output/outputSettings.h"

// xfer_event kinds.
constexpr int XFER_EVENT = 0;
constexpr int XFER_STOP_MARKER = 1;
constexpr int XFER_START_MARKER = 2;

// Counters of Stats this module adds to.
constexpr int XFER_STAT_NULL_EVENTS = 6;   // empty events dropped (or empty EUROGAM events)
constexpr int XFER_STAT_TOO_LARGE = 20;    // records that did not fit an output block, dropped

// Bytes a RAW record needs besides its event words: the block trailer.
constexpr int XFER_RAW_OVERHEAD = 4;

// Appends the current event (kind 0) or formats the stop (1) or start (2) marker.
void xfer_event(int kind);
// The same for a caller that already holds xfer_blockLock (the readout holds
// it across a whole buffer): re-entering the recursive lock once per event
// costs more than formatting a short event.
void xfer_eventLocked(int kind);

// The writers, one per format; each appends the current event.
void xfer_EXOGAM_event();
void xfer_MBS_event(int type);  // 1 event, 14 start marker, 15 stop marker
void xfer_EUROGAM_event();
void xfer_RAW_event();

// Formats the events of a producer's loop that holds xfer_blockLock (the
// readout across an input buffer): event() has exactly the effect of
// xfer_eventLocked(XFER_EVENT) on the current event. A RAW event that fits
// the current block is written inline; anything else (another format, a block
// to ship, an empty or too large event, tracing, streams off) goes through
// xfer_eventLocked.
// The stream switches and the trace switch are read when the writer is made
// and again after every event that took the general way (which is where a
// block is shipped, and a lost connection can switch its stream off): a
// switch thrown by the run control meanwhile takes effect from the next
// block or the next writer, i.e. the readout's next input buffer.
class XferEventWriter {
 public:
  XferEventWriter() { reread(); }

  void event() {
    const int words = EventBufferLen;
    // The room check of the RAW writer: the record and the block trailer.
    if (raw_ && words > 0 && 4LL * OutputBufferLen + 4LL * words + XFER_RAW_OVERHEAD < capacity_) {
      unsigned char* const dst = out_ + 4 * static_cast<std::size_t>(OutputBufferLen);
      const std::uint32_t* const src = EventBufferAddr;
      // Short events are the common case of small crates.
      if (words <= kInlineWords) {
        be::copy32_short(dst, src, static_cast<std::size_t>(words));
      } else {
        be::copy32(dst, src, static_cast<std::size_t>(words));
      }
      OutputBufferLen += words;
      xfer_countEvent(xfer_takeLossUnits());
      return;
    }
    general();
  }

 private:
  static constexpr int kInlineWords = 16;

  void general();
  void reread();

  bool raw_ = false;  // RAW format, a stream on, no tracing
  long long capacity_ = 0;
  unsigned char* out_ = nullptr;  // the block being filled
};
