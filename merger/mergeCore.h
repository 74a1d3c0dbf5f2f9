// The time-stamp merge of tsmerger: each pass takes the items that the ASPs
// produced since the last pass (merger/mergeInput.h) and writes them to the
// event buffer in time-stamp order; every 255 items are histogrammed
// (merger/mergeHist.h) and shipped as one event of 510 words (xfer_event).
//
// The streams are first brought into step on a Sync Pulse that all of them
// carry with the same time stamp; Sync Pulses then set the time frame that
// supplies the high bits of the short time stamps of ADC Data and Pileup
// items (decodeFront reads TimeFrame).
//
// Items in the input buffers are big-endian; the event buffer holds host-order
// words, so an item is copied as its two word values, unchanged.
//
// DESIGN: runs in the Exec task's control loop only, one pass at a time; the
// producers only add items behind a queue's back. No locks.
#pragma once

#include <cstdint>

#include "merger/mergeInput.h"

// Counters of Stats this module adds to.
constexpr int MERGE_STAT_OUT_OF_ORDER = 0;  // items older than the last one output
constexpr int MERGE_STAT_ADC = 2;           // ADC Data items output
constexpr int MERGE_STAT_SYNC = 7;          // Sync Pulse items processed
constexpr int MERGE_STAT_PAUSE = 8;         // Pause items processed
constexpr int MERGE_STAT_RESUME = 9;        // Resume items processed
constexpr int MERGE_STAT_ITEMS_OUT = 10;    // items written to the event buffer
constexpr int MERGE_STAT_QUEUE_EMPTY = 11;  // passes held up by an empty input queue
constexpr int MERGE_STAT_PILEUP = 17;       // Pileup items processed
// Losses: data items (every item but Sync Pulse, Pause and Resume) the merge
// drops, by cause. Counted once per drain, not per item.
constexpr int MERGE_STAT_STOP_DISCARDED = 12;   // left in the input queues at stop, not mergeable in order
constexpr int MERGE_STAT_DROP_OUT_OF_ORDER = 13;  // drained after an item older than the last one output
constexpr int MERGE_STAT_DROP_RUN_START = 21;   // drained before a run's first common Sync Pulse
constexpr int MERGE_STAT_DROP_UNKNOWN = 22;     // drained after an Unknown item (that item included)
constexpr int MERGE_STAT_RESET_DROPPED = 25;    // waiting in the input queues when a reset emptied them

// Item type codes (MergeQueue::type).
constexpr int MERGE_TYPE_UNKNOWN = -1;
constexpr int MERGE_TYPE_ADC = 0;
constexpr int MERGE_TYPE_PILEUP = 1;
constexpr int MERGE_TYPE_PAUSE = 2;
constexpr int MERGE_TYPE_RESUME = 3;
constexpr int MERGE_TYPE_SYNC = 4;

// Merge states (data_State).
constexpr int MERGE_FIND_ANY_SYNC = 0;   // not in step: look for any common Sync Pulse
constexpr int MERGE_FIND_NEXT_SYNC = 1;  // not in step: first common Sync Pulse after LastSync
constexpr int MERGE_IN_STEP = 2;         // in step: output items

constexpr int MERGE_EVENT_ITEMS = 255;   // items per shipped event (510 words)
constexpr int MERGE_ITEM_WORDS = 2;

// The time frame set by Sync Pulses (all values are counts of the ASPs'
// time-stamp clock).
struct MergeTimeFrame {
  std::uint64_t LastSync;     // time of the last Sync Pulse (or rebuilt from a Resume)
  std::uint64_t NextSync;     // LastSync + 0x10000
  std::uint64_t HighBits;     // LastSync & 0xFFFFF0000000 (time-stamp bits 47-28)
  std::uint64_t AltHighBits;  // NextSync & 0xFFFFF0000000
  std::uint32_t SyncBits;     // LastSync & 0xFFFF, set by Sync Pulses and synchronisation
};

extern MergeTimeFrame TimeFrame;
// Time stamp of the last item selected for output (cleared by Merge_initialiseQueues).
extern std::uint64_t LastTime;
// Merge state kept between passes (0 by set-up and Merge_resetQueues).
extern int data_State;

// Item output: Output is the start of the event buffer, pOutput the next free
// word, ItemBufferLen the items waiting (0-254 between calls). Merge_initialise
// points both at EventBufferAddr and clears the count.
extern std::uint32_t* Output;
extern std::uint32_t* pOutput;
extern int ItemBufferLen;
// The time markers (Sync Pulse, Pause, Resume) among those items: a block
// lost on its way counts the data items it held, as every other loss does.
extern int ItemBufferMarkers;

// Sets every field of the time frame from the time T (Sync Pulse, synchronisation).
void Merge_setTimeFrame(std::uint64_t T);

// A run starts in step with no stream: data_State 0, and what the search
// for the first common Sync Pulse drains counts as dropped at a run's start.
// Set-up, reset and go call it.
void Merge_restartSync();
// The end of a run, after its last pass: the items still in the input
// queues go out in time order as far as the order is known (an empty queue
// no longer holds them up: the run is over), the rest is discarded and
// counted, and the partial event is shipped, all before the stop marker.
void Merge_endRun();
// A reset empties the input queues (Merge_emptyQueues: the producers start
// again at the buffers' start): every data item waiting there or announced
// by a producer is dropped, counted and reported once.
void Merge_dropQueued();
// Histograms and ships the items waiting in the event buffer as one event
// (fewer than 255 at the end of a run), then empties it.
void Merge_shipPending();

// One merge pass: data_State = Merge_mergeStreams(data_State, global_numAsps).
void Merge_interrupt();
// Takes new items, then brings the streams into step / outputs items; returns the new state.
int Merge_mergeStreams(int state, int count);
// 0 when the streams are in step (on a common Sync Pulse), 1 when not yet.
int findFirstSync(int mode);
// 0 an item was processed; -1 no ASP or Unknown oldest item; -2 a queue is
// empty; -3 the oldest item is older than LastTime.
int outputData();
// 0 with the oldest front item's queue in *selected, or -1, -2, -3 as outputData.
int oldest(MergeQueue** selected);
// Copies one 8-byte item (big-endian, as in the input buffer) to the event
// buffer; the 255th item ships the event.
void outputItem(const void* item);
// The same for a time marker (Sync Pulse, Pause, Resume).
void outputMarker(const void* item);
