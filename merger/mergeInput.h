// Merger inputs: the ASP input buffers and their data counters, and the
// per-input queues that lie over those buffers.
//
// Each ASP in use writes 8-byte time-stamped items into an input buffer in
// this process's memory (a locked shared-memory object published by bus
// address) and announces its progress, in units of 8 items, in the Produced
// word of its counter pair; the merger hands space back through the Consumed
// word. Merge_addItems takes what was produced into the slot's queue once per
// merge pass; the merge reads items in place through decodeFront and steps
// past them with advanceQueue.
//
// Device memory (items, counters) is big-endian. Every other value here is
// host order.
//
// DESIGN: the producers run in other processes (other processors on the
// board) and write the input buffers and the Produced words at any time;
// everything else is written only by the Exec task, one merge pass at a
// time, so nothing is locked. Produced is read whole, with acquire ordering,
// at every read; the producer raises it only after the items are in memory.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------- sizes ---
constexpr int MERGE_MAX_SLOTS = 6;              // ASPs in use at once
constexpr int MERGE_ASP_NUMBERS = 8;            // ASP numbers 0-7
constexpr int MERGE_QUEUE_CAPACITY = 0x78000;   // items in one input buffer (491520)
constexpr int MERGE_ITEM_BYTES = 8;             // word 0 data/header, word 1 time stamp
constexpr int MERGE_UNIT_ITEMS = 8;             // Produced/Consumed count units of 8 items
constexpr std::uint32_t MERGE_INPUT_BYTES = 0x3C0000;  // one input buffer
constexpr std::uint32_t MERGE_COUNTER_BYTES = 64;      // the counter block: 8 pairs
static_assert(MERGE_INPUT_BYTES == std::uint32_t(MERGE_QUEUE_CAPACITY) * MERGE_ITEM_BYTES);
constexpr std::uint32_t MERGE_BUFFER_MARK = 0x12345678;  // first word of a fresh input buffer
constexpr std::uint32_t MERGE_CMEM_MARK = 0xFACEF00D;    // first word of a fresh mapping

// ------------------------------------------------ statistics (Stats[]) ---
constexpr int MERGE_STAT_ITEMS_ADDED = 1;   // items taken into the input queues
constexpr int MERGE_STAT_QUEUE_FULL = 16;   // times an input queue became full
constexpr int MERGE_STAT_QUEUE_DROPPED = 23;  // loss: items dropped with a queue whose producer overran it
constexpr int MERGE_STAT_SILENT_INPUT = 24;   // times an input stayed empty while the others filled

// An input that stays empty while the others take in this many items is
// reported (once, until it holds items again): its ASP has stopped.
constexpr std::uint32_t MERGE_SILENT_ITEMS = 65536;

// ----------------------------------------------------------- the queue ---
struct MergeQueue {
  std::uint8_t* start;      // first item of the input buffer
  std::uint8_t* end;        // start + capacity * 8
  std::uint8_t* front;      // next item to be merged
  std::uint8_t* back;       // after the last item taken into the queue
  std::uint64_t time;       // full time stamp of the front item
  int asp;                  // ASP number
  int full;                 // 1: adding made back reach front
  int empty;                // 1: taking made front reach back
  int capacity;             // items in the buffer
  int type;                 // type code of the front item (MERGE_TYPE_* of mergeCore.h)
  int taken;                // items stepped past since set-up or reset
  int* drained;             // the slot's element of aspDrained
};

extern MergeQueue Queues[MERGE_MAX_SLOTS];  // element i for slot i

// --------------------------------------------------- per-slot tables ---
extern const char* aspDevice;                          // "asp": names of buffers and counters
extern std::uint8_t* aspData[MERGE_MAX_SLOTS];         // mapped input buffer, or null
extern std::uint32_t* aspProduced[MERGE_MAX_SLOTS];    // the slot's Produced word (big-endian)
extern std::uint32_t* aspConsumed[MERGE_MAX_SLOTS];    // the slot's Consumed word (big-endian)
extern int aspRegistered[MERGE_MAX_SLOTS];             // units already taken into the queue
extern int aspDrained[MERGE_MAX_SLOTS];                // units consumed by the merge
extern std::uint8_t* DataCounters;                     // mapped counter block, null until created
extern int VMEDataCounters;                            // its bus address
extern int lastto_be_added[MERGE_ASP_NUMBERS];         // items found by the last Merge_addItems (debug)

// ------------------------------------------------------------ operations ---
// Programs the VME slave window through "/dev/uvme0": 1 on success, 0 on failure.
int enable_VME_slave();

// Creates or attaches the shared-memory object `name` of `size` bytes, maps
// and locks it and publishes it by bus address: 0, or -1 (*mapped null).
int get_cmem(const char* name, std::uint32_t size, int flag, int* busAddress, void** mapped);

// The input buffer of ASP `asp`, its bus address published in the int
// NetVar "<device><asp>_Data": the mapped buffer, or null.
std::uint8_t* Merge_initInput_Buffer(const char* device, int asp);

// Points slot `slot` at the counter pair of ASP `asp` (creating the block on
// first use), publishes the pair's bus address and zeroes the counts: 0 or -1.
int Merge_initDataCounters(const char* device, int asp, int slot);

// Lays the first `count` queues over `buffers` (capacity items each), all
// empty; clears LastSync and LastTime: 0, or -1 when a buffer is missing.
int Merge_initialiseQueues(std::uint8_t* const* buffers, int count, int capacity);

// Empties the first `count` queues and sets data_State to 0.
void Merge_resetQueues(int count);

// Takes the items produced since the last call into the first `count` queues
// and hands consumed space back to the producers. The result carries nothing.
int Merge_addItems(int count);

// Steps past every item in slot `slot`'s queue and hands their space back
// to the producer at once: the data items (all but Sync Pulse, Pause and
// Resume) among them.
int Merge_discardQueue(int slot);

// A reset: takes in what each producer announced, zeroing its Produced word
// in the same step, drops everything queued, and hands the whole buffer back
// (Consumed 0), the queues empty at the buffers' start. The data items
// dropped.
int Merge_emptyQueues(int count);

// Forgets how long each input has been empty (a new run, a set-up).
void Merge_watchInputsAgain();

// Sets `type` and `time` of the queue from the item at `front`.
void decodeFront(MergeQueue* queue);

// Steps past the front item (nothing to do on an empty queue): 0, or -1 when the cache invalidation of the page
// just finished failed (reported; the queue is still left consistent, and
// the caller ends its merge step).
int advanceQueue(MergeQueue* queue);

// advanceQueue without the cache invalidation of the page the step
// finished: that page (its first byte), or null, for the caller to
// invalidate before the space is handed back, together with the pages next
// to it through Merge_invalidatePages (one request for many pages; false,
// reported, when it failed).
const std::uint8_t* Merge_advanceQueueKeepingPage(MergeQueue* queue);
bool Merge_invalidatePages(const std::uint8_t* first, std::uint32_t bytes);

// Stepping in bulk, for the merge's run over many items: from any front up
// to the item Merge_plainStepsLast returns, a step lands on none of the
// places advanceQueue watches (a page boundary, the end of the buffer, the
// back), so the run only moves a pointer and tells the queue afterwards with
// Merge_plainStepTo; the step from that last item itself is advanceQueue's.
const std::uint8_t* Merge_plainStepsLast(const MergeQueue* queue);
// The same as advanceQueue from the front up to `front`, which plain steps
// reached (none from beyond Merge_plainStepsLast).
void Merge_plainStepTo(MergeQueue* queue, const std::uint8_t* front);

// The type code (MERGE_TYPE_*) of an item from its word 0 (host order), and
// its full time stamp under the current time frame.
int Merge_itemType(std::uint32_t word0);
std::uint64_t Merge_itemTime(int type, std::uint32_t word0, std::uint32_t word1);
