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

// xfer_event kinds.
constexpr int XFER_EVENT = 0;
constexpr int XFER_STOP_MARKER = 1;
constexpr int XFER_START_MARKER = 2;

// Counters of Stats this module adds to.
constexpr int XFER_STAT_NULL_EVENTS = 6;   // empty events dropped (or empty EUROGAM events)
constexpr int XFER_STAT_TOO_LARGE = 20;    // records that did not fit an output block, dropped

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
