// Buffer readout and block check of the X2VB bridge: the readout's data path.
//
// On every data-ready signal the control loop calls X2VB_interrupt, which
// walks the bridge's list RAM from the next unread entry, copies each
// completed hardware buffer into the input buffer (VME_xfer), appends it to
// the raw data file when one is open, gives the buffer back to the module and
// has qx4t_readblock check it. check_and_format_block checks the VXI crate
// blocks word by word (a six-state machine) and rebuilds each good event in
// one of four event buffers (EventBufferAddr / EventBufferLen), which goes to
// histogramming (readout/vxiHist.h) and to xfer_event(0). With titris time
// stamps and the time filter on, an event is released only when the four
// newest are in time order.
//
// DESIGN: everything here runs in the exec's control loop, one signal at a
// time; the module (or the test data generator, another process) writes the
// list RAM and its buffers concurrently, and the readout only touches entries
// whose status is non-zero and the entry it appends as the new end of the
// list. Counters go to Stats with DACQ_StatsAdd (single writer). The check of
// one buffer holds xfer_blockLock (output/outputBlock.h) from start to end, so
// the heartbeat's push waits for the whole buffer, never for part of it.
#pragma once

#include <cstdint>

// Counters of Stats this module adds to.
constexpr int X2VB_STAT_BUFFERS = 0;          // buffers read from the module
constexpr int X2VB_STAT_BYTES = 1;            // bytes of accepted buffers
constexpr int X2VB_STAT_EVENTS = 2;           // events handed on (or released by the time filter)
constexpr int X2VB_STAT_EVENT_JUMPS = 7;      // events whose number is not the previous one + 1
constexpr int X2VB_STAT_FILTER_DROPPED = 8;   // + 4 when the time filter drops its events
constexpr int X2VB_STAT_FILTER_DROPPED2 = 10; // + 4 likewise (kept as a second count)
constexpr int X2VB_STAT_REJECTED_WORDS = 11;  // + 1 per error, + stored words of a cut-off event
constexpr int X2VB_STAT_CUT_EVENTS = 12;      // events cut off by the end of a buffer
constexpr int X2VB_STAT_OVERSIZE = 13;        // buffers whose byte count exceeds DACQ_BufferSize
constexpr int X2VB_STAT_CHECKSUM = 16;        // checksum errors
constexpr int X2VB_STAT_REPEATED_ITEMS = 17;  // items seen twice in one event
constexpr int X2VB_STAT_ERROR_BASE = 24;      // + code: errors of code 1-35 (25-59)
constexpr int X2VB_ERROR_CODES = 35;

// Event buffers: four of 16384 words. CurrentEventBufferNum (0-3) selects
// the one being filled; EventBufferAddr (exec/dacqGlobals.h) points at it.
constexpr int X2VB_EVENT_BUFFERS = 4;
constexpr int X2VB_EVENT_WORDS = 16384;
extern std::uint32_t EventBuffer[X2VB_EVENT_BUFFERS][X2VB_EVENT_WORDS];
extern int CurrentEventBufferNum;

// Time filter and titris state (64-bit time stamps), kept across buffers.
extern std::uint64_t EventTime[X2VB_EVENT_BUFFERS];  // time of the event held in each buffer
extern int EventLength[X2VB_EVENT_BUFFERS];          // its length in words
extern int EventsPending;                            // events held back by the filter (0-4)
extern std::uint64_t TitrisCurrentValue;             // this event
extern std::uint64_t TitrisPreviousValue;            // previous complete event
extern std::uint64_t TitrisAcceptedValue;            // last event released by the filter

// The list entry being read: status, byte count and start (32-byte units).
extern int X2VB_last_status;
extern int X2VB_last_count;
extern int X2VB_last_address;

// Reads every completed buffer of the module (the data-ready handling).
void X2VB_interrupt();
// At stop, after X2VB_stop: reads every buffer the module has completed (also
// those whose data-ready signal is still pending), whatever the pause state,
// and points the module's list pointer at the entry read next, so that no
// event of this run is left for the next one.
void X2VB_take_in();
// Checks the input buffer; in run mode hands on its first good event.
void qx4t_readblock();
// Checks DACQ_InputBufferLen words of DACQ_InputBuffer, handing on each good
// event unless run_mode is not 0; then it stops at the first good event and
// returns 0 with the event in EventBufferAddr / EventBufferLen. Otherwise
// returns run_mode after the whole buffer.
int check_and_format_block(int run_mode);

// The event state reset by the bridge's go: event buffer 0, no event pending,
// titris values 0 (when TitrisPresent is set), EventNumber -1.
void X2VB_event_reset();
