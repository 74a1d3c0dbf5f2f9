// The time-stamp merge: synchronisation of the streams, selection of the
// oldest front item, item output and shipping of full events.
// See merger/mergeCore.h for the shape of a pass.
#include "merger/mergeCore.h"

#include <cstdarg>
#include <cstdio>

#include "exec/dacqGlobals.h"
#include "merger/mergeHist.h"
#include "merger/mergeStart.h"
#include "output/outputBlock.h"
#include "output/xferEvent.h"
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"

// Module state: written by the merge pass only (Exec task); set-up and reset
// (mergeStart, mergeInput) clear it between runs.
MergeTimeFrame TimeFrame{};
std::uint64_t LastTime = 0;
int data_State = MERGE_FIND_ANY_SYNC;
std::uint32_t* Output = nullptr;
std::uint32_t* pOutput = nullptr;
int ItemBufferLen = 0;
int ItemBufferMarkers = 0;

namespace {

constexpr std::uint64_t HIGH_BITS_MASK = 0xFFFFF0000000ULL;
constexpr std::uint64_t FRAME_SPAN = 0x10000;
constexpr int MERGE_MSG_SOURCE = 9;
constexpr int MERGE_MSG_INFO = 3;
constexpr int MERGE_MSG_WARNING = 4;

// Forms a merge message, prints it when asked and sends it to the logger.
__attribute__((format(printf, 3, 4))) void mergeSay(int level, bool print, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (print) std::printf("%s\n", text);
  msgDefineMessage(0, MERGE_MSG_SOURCE, level, 0, text);
}

// Queues that take part: never more than the slot table holds, whatever
// global_numAsps says.
int queuesInUse() {
  if (global_numAsps <= 0) return 0;
  return global_numAsps < MERGE_MAX_SLOTS ? global_numAsps : MERGE_MAX_SLOTS;
}

bool holdsItems(const MergeQueue& q) { return q.front != q.back || q.full == 1; }

bool outputAll() { return DACQ_NetRead(merge_OutputAll) != 0; }

// Resume: keep the Sync Pulse phase (SyncBits) and take the rest from t.
void rebuildFrameFromResume(std::uint64_t t) {
  std::uint64_t L = (t & ~(FRAME_SPAN - 1)) | TimeFrame.SyncBits;
  if (TimeFrame.SyncBits > (t & (FRAME_SPAN - 1))) L -= FRAME_SPAN;
  TimeFrame.LastSync = L;
  TimeFrame.HighBits = L & HIGH_BITS_MASK;
  TimeFrame.NextSync = L + FRAME_SPAN;
  TimeFrame.AltHighBits = TimeFrame.NextSync & HIGH_BITS_MASK;
}

// One copy of the common Sync Pulse is written (every copy with
// Merge_OutputAll) and all queues holding it step past it together. A queue
// whose front is not this pulse (its ASP missed it) keeps its item: stepping
// it too would lose a data item without trace. -1 when a queue step failed.
int stepPastSync(const MergeQueue* selected, std::uint64_t T) {
  const int n = queuesInUse();
  for (int k = 0; k < n; ++k) {
    MergeQueue& q = Queues[k];
    if (q.time != T || q.type != MERGE_TYPE_SYNC || q.empty == 1) continue;
    if (&q == selected || outputAll()) outputMarker(q.front);
    if (advanceQueue(&q) != 0) return -1;
  }
  return 0;
}

// Where the items a search for the common Sync Pulse drops are counted: the
// reason the streams fell out of step.
int dropCause = MERGE_STAT_DROP_RUN_START;

// Data items are what the detector produced: everything but the time
// markers (Sync Pulse, Pause, Resume), which carry no hit.
bool isDataItem(int type) { return type < MERGE_TYPE_PAUSE; }

// Drains queue q up to its first Sync Pulse at or after *T, raising *T to
// that pulse's time. false when the queue ran empty or a step failed.
// Dropped data items are added to *dropped (counted once per search).
bool drainToSync(MergeQueue& q, std::uint64_t* T, bool* stepFailed, int* dropped) {
  const bool keep = outputAll();
  while (holdsItems(q) && !(q.type == MERGE_TYPE_SYNC && q.time >= *T)) {
    if (keep)
      isDataItem(q.type) ? outputItem(q.front) : outputMarker(q.front);
    else if (isDataItem(q.type))
      ++*dropped;
    if (advanceQueue(&q) != 0) {
      *stepFailed = true;
      return false;
    }
  }
  if (!holdsItems(q)) return false;
  if (q.time > *T) *T = q.time;
  return true;
}

// The queue holding the oldest front item, among those that hold any; the
// same choice among equal times as selectFront. null when all are empty.
MergeQueue* oldestHolding(int n) {
  MergeQueue* candidate = nullptr;
  for (int k = 0; k < n; ++k) {
    MergeQueue& q = Queues[k];
    if (q.empty) continue;
    if (!candidate || q.time < candidate->time || (q.time == candidate->time && q.type != MERGE_TYPE_SYNC))
      candidate = &q;
  }
  return candidate;
}

// The queue whose front item goes out next, in one sweep over the n queues
// in use: false when one of them is empty (the pass must wait for it). Among
// equal times the last item in slot order that is not a Sync Pulse wins, so
// a Sync Pulse goes out only after everything of its time.
bool selectFront(int n, MergeQueue** selected) {
  MergeQueue* candidate = &Queues[0];
  int empty = candidate->empty;
  for (int k = 1; k < n; ++k) {
    MergeQueue& q = Queues[k];
    empty |= q.empty;
    if (q.time < candidate->time || (q.time == candidate->time && q.type != MERGE_TYPE_SYNC)) candidate = &q;
  }
  *selected = candidate;
  return empty == 0;
}

// outputItem, inline where items stream out.
inline void putItem(const void* item, int marker = 0) {
  // The event buffer holds 16384 words and an event 510: the count can only
  // exceed 254 here if something outside the merge changed it, and then the
  // item is dropped rather than written past the event.
  if (pOutput == nullptr || ItemBufferLen < 0 || ItemBufferLen >= MERGE_EVENT_ITEMS) return;
  const auto* bytes = static_cast<const unsigned char*>(item);
  pOutput[0] = be::load32(bytes);
  pOutput[1] = be::load32(bytes + 4);
  pOutput += MERGE_ITEM_WORDS;
  DACQ_StatsAdd(MERGE_STAT_ITEMS_OUT);
  ItemBufferMarkers += marker;
  ++ItemBufferLen;
  if (ItemBufferLen > MERGE_EVENT_ITEMS - 1) Merge_shipPending();
}

// The order in which selectFront takes front items, as one number: the time
// stamp, then four bits for its rule at equal times (items other than Sync
// Pulses first, the last slot first among them; then Sync Pulses, the first
// slot first). Below them, bits the order never reaches (the tie bits
// differ between slots) carry what the run needs of the item: whether it
// ends the run (anything but ADC Data and Pileup, or an item older than the
// one output before it), whether it is counted as Pileup, and its slot.
// Time stamps are below 2^49 (20 bits above 28, plus a 32-bit low word), so
// the shift loses nothing.
constexpr std::uint64_t KEY_SLOT = 7, KEY_PILEUP = 8, KEY_STOP = 16;
constexpr int KEY_TIE_SHIFT = 5, KEY_TIME_SHIFT = 9;

// The key bits of an ADC Data item in `slot`, but for its time.
constexpr std::uint64_t adcKeyBits(int slot) {
  return static_cast<std::uint64_t>(7 - slot) << KEY_TIE_SHIFT | static_cast<std::uint64_t>(slot);
}

std::uint64_t frontKey(std::uint64_t time, int type, int slot, std::uint64_t lastTime) {
  const int tie = type == MERGE_TYPE_SYNC ? 8 + slot : 7 - slot;
  const bool stop = (type != MERGE_TYPE_ADC && type != MERGE_TYPE_PILEUP) || time < lastTime;
  return time << KEY_TIME_SHIFT | static_cast<std::uint64_t>(tie) << KEY_TIE_SHIFT |
         (type == MERGE_TYPE_PILEUP ? KEY_PILEUP : 0) | (stop ? KEY_STOP : 0) | static_cast<std::uint64_t>(slot);
}

// A tournament over the front keys of up to 2^kLevels queues (leaves beyond
// the queues in use hold the largest key and never win): each inner node
// keeps the key that lost the match played there, so after the winner's
// queue steps only the kLevels matches on its way to the root are played
// again, instead of a sweep over every queue. The way is known from the
// slot alone, so the loads of its nodes do not wait for the matches.
template <unsigned kLevels>
class FrontTournament {
 public:
  FrontTournament(const std::uint64_t* keys, int n) {
    std::uint64_t winner[2 * kLeaves];
    for (unsigned k = 0; k < kLeaves; ++k)
      winner[kLeaves + k] = k < static_cast<unsigned>(n) ? keys[k] : ~std::uint64_t{0};
    // Winners of each subtree, bottom up; the losers stay in the nodes.
    for (unsigned node = kLeaves - 1; node >= 1; --node) {
      const std::uint64_t a = winner[2 * node], b = winner[2 * node + 1];
      winner[node] = a < b ? a : b;
      loser_[node] = a < b ? b : a;
    }
    winner_ = winner[1];
  }
  std::uint64_t winnerKey() const { return winner_; }
  // The winner's queue (`slot`) has a new front key: replay its way to the root.
  void replace(int slot, std::uint64_t key) {
    // One match per level, written out (a loop here is not unrolled).
    static_assert(kLevels <= 3);
    unsigned node = (kLeaves + static_cast<unsigned>(slot)) >> 1;
    if constexpr (kLevels >= 3) play(node, key), node >>= 1;
    if constexpr (kLevels >= 2) play(node, key), node >>= 1;
    if constexpr (kLevels >= 1) play(node, key);
    winner_ = key;
  }

 private:
  static constexpr unsigned kLeaves = 1u << kLevels;
  void play(unsigned node, std::uint64_t& key) {
    const std::uint64_t stored = loser_[node];
    loser_[node] = stored < key ? key : stored;
    key = stored < key ? stored : key;
  }
  std::uint64_t loser_[kLeaves];  // [1, kLeaves): inner nodes
  std::uint64_t winner_;
};

// Pages the runs of a pass finished in one queue, handed back with one cache
// invalidation when the pass ends (or when the next is not adjacent: the
// buffer wrapped, or a step outside the runs finished the page between).
// Nobody reads them again before the space is handed back at the next pass.
class FinishedPages {
 public:
  void add(const std::uint8_t* page) {
    if (page == nullptr) return;
    if (first_ + bytes_ != page) flush();
    if (bytes_ == 0) first_ = page;
    bytes_ += kPage;
  }
  void flush() {
    Merge_invalidatePages(first_, bytes_);
    bytes_ = 0;
  }

 private:
  static constexpr std::uint32_t kPage = 4096;
  const std::uint8_t* first_ = nullptr;
  std::uint32_t bytes_ = 0;
};
FinishedPages finishedPages[MERGE_MAX_SLOTS];

// The run's hand-back: the queues' fronts, the event's fill and the counts
// as they stand after the items so far.
void handBack(int n, const std::uint8_t* const* front, std::uint32_t* out, std::uint64_t last, int pileups) {
  for (int k = 0; k < n; ++k) Merge_plainStepTo(&Queues[k], front[k]);
  const int items = static_cast<int>(out - pOutput) / MERGE_ITEM_WORDS;
  ItemBufferLen += items;
  pOutput = out;
  LastTime = last;
  DACQ_StatsAdd(MERGE_STAT_ITEMS_OUT, items);
  DACQ_StatsAdd(MERGE_STAT_ADC, items - pileups);
  DACQ_StatsAdd(MERGE_STAT_PILEUP, pileups);
}

// In step, nearly every item is ADC Data or Pileup in time order: those go
// out here, one after another, without the general dispatch of outputData.
// Stops, leaving the item where it is, at anything else: an empty queue, an
// item of another type, or one older than the last output; outputData then
// deals with it exactly as it deals with every item. The choice is that of
// selectFront, made by a tournament over the front keys: only the queue just
// stepped changes its key, and only it can have run empty.
//
// The run keeps what changes per item in locals (fronts, the event's fill,
// the counts) and hands it back to the queues, the event and the counters
// whenever anything else may look at them: before an event is shipped and
// when the run stops. Within a page a queue step only moves its front
// (Merge_plainStepsLast); the rest of a step is advanceQueue's.
//
// Each queue's item after the front is decoded ahead, so that the next
// match does not wait for a decode. Whether an item is older than the last
// output can be told then already: the items output between its
// predecessor in the queue and itself are never newer than itself (it was
// a front while they won), so it is older than the last output exactly when
// it is older than that predecessor.
template <unsigned kLevels>
void outputDataRunOver(int n) {
  const std::uint64_t highBits = TimeFrame.HighBits, altHighBits = TimeFrame.AltHighBits;
  const std::uint32_t syncBits = TimeFrame.SyncBits;
  std::uint64_t adcBits[MERGE_MAX_SLOTS];
  for (int k = 0; k < n; ++k) adcBits[k] = adcKeyBits(k);
  // The key of the item at `item` in `slot`, which follows one of time `after`.
  const auto decode = [&](const std::uint8_t* item, int slot, std::uint64_t after) {
    const std::uint32_t word0 = be::load32(item), word1 = be::load32(item + 4);
    if (word0 >= 0xC0000000u) {
      // ADC Data (both top bits set), decoded as Merge_itemTime does
      const std::uint64_t time = ((word1 & 0xFFFFu) > syncBits ? highBits : altHighBits) + word1;
      return time << KEY_TIME_SHIFT | adcBits[slot] | (time < after ? KEY_STOP : 0);
    }
    const int type = Merge_itemType(word0);
    return frontKey(Merge_itemTime(type, word0, word1), type, slot, after);
  };

  const std::uint8_t* front[MERGE_MAX_SLOTS];
  const std::uint8_t* plainLast[MERGE_MAX_SLOTS];
  std::uint64_t keys[MERGE_MAX_SLOTS];
  std::uint64_t nextKey[MERGE_MAX_SLOTS];  // of the item after the front, while before plainLast
  std::uint64_t last = LastTime;
  for (int k = 0; k < n; ++k) {
    const MergeQueue& q = Queues[k];
    front[k] = q.front;
    plainLast[k] = Merge_plainStepsLast(&q);
    keys[k] = frontKey(q.time, q.type, k, last);
    if (front[k] < plainLast[k]) nextKey[k] = decode(front[k] + MERGE_ITEM_BYTES, k, q.time);
  }
  FrontTournament<kLevels> order(keys, n);
  std::uint32_t* out = pOutput;
  std::uint32_t* eventFull = pOutput + MERGE_ITEM_WORDS * (MERGE_EVENT_ITEMS - ItemBufferLen);
  std::uint64_t pileupBits = 0;  // KEY_PILEUP for each Pileup item output
  for (;;) {
    const std::uint64_t won = order.winnerKey();
    if (won & KEY_STOP) break;
    const int slot = static_cast<int>(won & KEY_SLOT);
    last = won >> KEY_TIME_SHIFT;
    pileupBits += won & KEY_PILEUP;
    const std::uint8_t* f = front[slot];
    out[0] = be::load32(f);
    out[1] = be::load32(f + 4);
    out += MERGE_ITEM_WORDS;
    if (out == eventFull) {
      handBack(n, front, out, last, static_cast<int>(pileupBits / KEY_PILEUP));
      pileupBits = 0;
      Merge_shipPending();
      out = pOutput;
      eventFull = pOutput + MERGE_ITEM_WORDS * MERGE_EVENT_ITEMS;
    }
    std::uint64_t key;
    if (f < plainLast[slot]) {
      f += MERGE_ITEM_BYTES;
      front[slot] = f;
      key = nextKey[slot];
      if (f < plainLast[slot]) nextKey[slot] = decode(f + MERGE_ITEM_BYTES, slot, key >> KEY_TIME_SHIFT);
    } else {
      MergeQueue& q = Queues[slot];
      Merge_plainStepTo(&q, f);
      finishedPages[slot].add(Merge_advanceQueueKeepingPage(&q));
      front[slot] = q.front;
      if (q.empty) break;
      plainLast[slot] = Merge_plainStepsLast(&q);
      key = frontKey(q.time, q.type, slot, last);
      if (q.front < plainLast[slot]) nextKey[slot] = decode(q.front + MERGE_ITEM_BYTES, slot, q.time);
    }
    order.replace(slot, key);
  }
  handBack(n, front, out, last, static_cast<int>(pileupBits / KEY_PILEUP));
}

void outputDataRun() {
  const int n = queuesInUse();
  if (n == 0) return;
  // An event count changed from outside is left to putItem, which drops
  // the item rather than write past the event.
  if (pOutput == nullptr || ItemBufferLen < 0 || ItemBufferLen >= MERGE_EVENT_ITEMS) return;
  for (int k = 0; k < n; ++k)
    if (Queues[k].empty) return;
  static_assert(MERGE_MAX_SLOTS <= 8);
  if (n > 4) return outputDataRunOver<3>(n);
  if (n > 2) return outputDataRunOver<2>(n);
  if (n > 1) return outputDataRunOver<1>(n);
  outputDataRunOver<0>(n);
}

}  // namespace

void Merge_setTimeFrame(std::uint64_t T) {
  TimeFrame.LastSync = T;
  TimeFrame.HighBits = T & HIGH_BITS_MASK;
  TimeFrame.NextSync = T + FRAME_SPAN;
  TimeFrame.AltHighBits = TimeFrame.NextSync & HIGH_BITS_MASK;
  TimeFrame.SyncBits = static_cast<std::uint32_t>(T & (FRAME_SPAN - 1));
}

void Merge_interrupt() { data_State = Merge_mergeStreams(data_State, global_numAsps); }

namespace {

int mergeInStep(int state);

}  // namespace

int Merge_mergeStreams(int state, int count) {
  Merge_addItems(count);
  state = mergeInStep(state);
  for (FinishedPages& pages : finishedPages) pages.flush();
  return state;
}

namespace {

int mergeInStep(int state) {
  for (;;) {
    if (state == MERGE_FIND_ANY_SYNC || state == MERGE_FIND_NEXT_SYNC) {
      if (findFirstSync(state) == 1) return state;
      dropCause = MERGE_STAT_DROP_RUN_START;
      mergeSay(MERGE_MSG_INFO, true, "Merge: Synchronising to timestamp %llx",
               static_cast<unsigned long long>(TimeFrame.LastSync));
      state = MERGE_IN_STEP;
      continue;
    }
    outputDataRun();
    switch (outputData()) {
      case 0:
        continue;
      case -1:
        dropCause = MERGE_STAT_DROP_UNKNOWN;
        return MERGE_FIND_ANY_SYNC;
      case -3:
        dropCause = MERGE_STAT_DROP_OUT_OF_ORDER;
        return MERGE_FIND_NEXT_SYNC;
      default:
        return MERGE_IN_STEP;
    }
  }
}

}  // namespace

// A failed cache invalidation ends the search with "not in step": the
// streams are not on a common pulse then, and the next pass resumes the
// search from where this one stopped.
int findFirstSync(int mode) {
  const int n = queuesInUse();
  if (n == 0) return 1;
  std::uint64_t T = mode == MERGE_FIND_NEXT_SYNC ? TimeFrame.LastSync + 1 : 0;
  bool anyEmpty = false;
  for (int k = 0; k < n; ++k) {
    if (Queues[k].empty == 1)
      anyEmpty = true;
    else
      decodeFront(&Queues[k]);
  }
  bool stepFailed = false;
  int dropped = 0;
  bool inStep = false;
  const std::uint64_t floor = T;
  while (!inStep && !anyEmpty) {
    bool drained = true;
    for (int k = 0; k < n && drained; ++k) drained = drainToSync(Queues[k], &T, &stepFailed, &dropped);
    if (!drained) break;
    int atT = 0;
    for (int k = 0; k < n; ++k) atT += Queues[k].time == T ? 1 : 0;
    inStep = atT == n;
  }
  // What lies before a queue's first Sync Pulse at or after the search's
  // floor can never be merged, whatever the other queues bring: drained now
  // in every queue, not only up to the first that ran empty, and also while
  // another queue is empty (its ASP silent). Otherwise a run stuck out of
  // step (front ends whose clock started over) fills the queues, holds
  // their producers up and shows the loss only at stop.
  for (int k = 0; k < n && !inStep && !stepFailed; ++k) {
    std::uint64_t from = floor;
    drainToSync(Queues[k], &from, &stepFailed, &dropped);
  }
  if (dropped) DACQ_StatsAdd(dropCause, dropped);
  if (!inStep) return 1;
  if (TimeFrame.LastSync > T)
    mergeSay(MERGE_MSG_WARNING, true, "Merge: Synchronising to a timestamp earlier than the previous one");
  for (int k = 0; k < n; ++k) decodeFront(&Queues[k]);
  Merge_setTimeFrame(Queues[0].time);
  LastTime = T;
  return 0;
}

int oldest(MergeQueue** selected) {
  const int n = queuesInUse();
  if (n == 0) return -1;
  MergeQueue* candidate = nullptr;
  if (!selectFront(n, &candidate)) {
    DACQ_StatsAdd(MERGE_STAT_QUEUE_EMPTY);
    return -2;
  }
  if (candidate->time < LastTime) {
    DACQ_StatsAdd(MERGE_STAT_OUT_OF_ORDER);
    mergeSay(MERGE_MSG_WARNING, false, "Merge: Timestamp (%llx) is older than previous (%llx)",
             static_cast<unsigned long long>(candidate->time), static_cast<unsigned long long>(LastTime));
    return -3;
  }
  LastTime = candidate->time;
  *selected = candidate;
  return 0;
}

namespace {

// Writes (or takes in) the selected front item and steps past it: 0, or -1
// for an Unknown item, which stays where it is.
int outputSelected(MergeQueue* q) {
  switch (q->type) {
    case MERGE_TYPE_ADC:
      DACQ_StatsAdd(MERGE_STAT_ADC);
      outputItem(q->front);
      break;
    case MERGE_TYPE_PILEUP:
      DACQ_StatsAdd(MERGE_STAT_PILEUP);
      outputItem(q->front);
      break;
    case MERGE_TYPE_PAUSE:
      DACQ_StatsAdd(MERGE_STAT_PAUSE);
      if (outputAll()) outputMarker(q->front);
      break;
    case MERGE_TYPE_RESUME:
      DACQ_StatsAdd(MERGE_STAT_RESUME);
      rebuildFrameFromResume(q->time);
      outputMarker(q->front);
      break;
    case MERGE_TYPE_SYNC: {
      DACQ_StatsAdd(MERGE_STAT_SYNC);
      const std::uint64_t T = q->time;
      Merge_setTimeFrame(T);
      stepPastSync(q, T);
      return 0;
    }
    default:
      return -1;
  }
  advanceQueue(q);
  return 0;
}

}  // namespace

int outputData() {
  MergeQueue* q = nullptr;
  const int result = oldest(&q);
  if (result < 0) return result;
  return outputSelected(q);
}

void Merge_restartSync() {
  data_State = MERGE_FIND_ANY_SYNC;
  dropCause = MERGE_STAT_DROP_RUN_START;
  Merge_watchInputsAgain();
}

void Merge_endRun() {
  const int n = queuesInUse();
  if (data_State == MERGE_IN_STEP) {
    while (MergeQueue* q = oldestHolding(n)) {
      if (q->time < LastTime) break;
      LastTime = q->time;
      if (outputSelected(q) != 0) break;
    }
  }
  int discarded = 0;
  for (int k = 0; k < n; ++k) discarded += Merge_discardQueue(k);
  if (discarded) {
    DACQ_StatsAdd(MERGE_STAT_STOP_DISCARDED, discarded);
    mergeSay(MERGE_MSG_WARNING, true, "Merge: %d data items discarded at stop: the streams were not in step",
             discarded);
  }
  Merge_shipPending();
}

void Merge_dropQueued() {
  const int n = queuesInUse();
  if (n == 0) return;
  const int dropped = Merge_emptyQueues(n);
  if (dropped == 0) return;
  DACQ_StatsAdd(MERGE_STAT_RESET_DROPPED, dropped);
  mergeSay(MERGE_MSG_WARNING, true, "Merge: %d data items waiting in the input queues dropped by a reset", dropped);
}

void Merge_shipPending() {
  if (ItemBufferLen <= 0 || pOutput == nullptr) return;
  EventBufferLen = MERGE_ITEM_WORDS * ItemBufferLen;
  Event_Loss_Units = ItemBufferLen - ItemBufferMarkers;
  Mergehistogram_data();
  xfer_event(XFER_EVENT);
  ItemBufferLen = 0;
  ItemBufferMarkers = 0;
  EventBufferLen = 0;
  pOutput = Output;
}

void outputItem(const void* item) { putItem(item); }

void outputMarker(const void* item) { putItem(item, 1); }
