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
// slot first). Time stamps are below 2^49 (20 bits above 28, plus a 32-bit
// low word), so the shift loses nothing.
std::uint64_t frontKey(const MergeQueue& q, int slot) {
  const int tie = q.type == MERGE_TYPE_SYNC ? 8 + slot : 7 - slot;
  return q.time << 4 | static_cast<unsigned>(tie);
}

// A tournament over the front keys of up to 2^kLevels queues (leaves beyond
// the queues in use hold the largest key and never win): each inner node
// keeps the loser of the match played there, so after the winner's queue
// steps only the kLevels matches on its way to the root are played again,
// instead of a sweep over every queue.
template <unsigned kLevels>
class FrontTournament {
 public:
  FrontTournament(const std::uint64_t* keys, int n) {
    for (unsigned k = 0; k < kLeaves; ++k) key_[k] = k < static_cast<unsigned>(n) ? keys[k] : ~std::uint64_t{0};
    // Winners of each subtree, bottom up; the losers stay in the nodes.
    unsigned winner[2 * kLeaves];
    for (unsigned k = 0; k < kLeaves; ++k) winner[kLeaves + k] = k;
    for (unsigned node = kLeaves - 1; node >= 1; --node) {
      const unsigned a = winner[2 * node], b = winner[2 * node + 1];
      const bool aFirst = key_[a] <= key_[b];  // equal keys are the same slot (padding only)
      winner[node] = aFirst ? a : b;
      loser_[node] = aFirst ? b : a;
    }
    winner_ = winner[1];
  }
  int winner() const { return static_cast<int>(winner_); }
  // The winner's queue has a new front key: replay its way to the root.
  void replace(std::uint64_t key) {
    key_[winner_] = key;
    unsigned w = winner_;
    // One match per level, written out (a loop here is not unrolled).
    static_assert(kLevels <= 3);
    unsigned node = (kLeaves + w) >> 1;
    if constexpr (kLevels >= 3) play(node, w), node >>= 1;
    if constexpr (kLevels >= 2) play(node, w), node >>= 1;
    if constexpr (kLevels >= 1) play(node, w);
    winner_ = w;
  }

 private:
  static constexpr unsigned kLeaves = 1u << kLevels;
  // The match at `node` between its stored loser and w: w becomes the winner.
  void play(unsigned node, unsigned& w) {
    const unsigned l = loser_[node];
    const bool swap = key_[l] < key_[w];
    loser_[node] = swap ? w : l;
    w = swap ? l : w;
  }
  std::uint64_t key_[kLeaves];
  unsigned loser_[kLeaves];  // [1, kLeaves): inner nodes
  unsigned winner_ = 0;
};

// In step, nearly every item is ADC Data or Pileup in time order: those go
// out here, one after another, without the general dispatch of outputData.
// Stops, leaving the item where it is, at anything else: an empty queue, an
// item of another type, or one older than the last output; outputData then
// deals with it exactly as it deals with every item. The choice is that of
// selectFront, made by a tournament over the front keys: only the queue just
// stepped changes its key, and only it can have run empty.
template <unsigned kLevels>
void outputDataRunOver(const std::uint64_t* keys, int n) {
  FrontTournament<kLevels> order(keys, n);
  for (;;) {
    const int slot = order.winner();
    MergeQueue& q = Queues[slot];
    const int type = q.type;
    if ((type != MERGE_TYPE_ADC && type != MERGE_TYPE_PILEUP) || q.time < LastTime) return;
    LastTime = q.time;
    DACQ_StatsAdd(type == MERGE_TYPE_ADC ? MERGE_STAT_ADC : MERGE_STAT_PILEUP);
    putItem(q.front);
    advanceQueue(&q);
    if (q.empty) return;
    order.replace(frontKey(q, slot));
  }
}

void outputDataRun() {
  const int n = queuesInUse();
  if (n == 0) return;
  std::uint64_t keys[MERGE_MAX_SLOTS];
  for (int k = 0; k < n; ++k) {
    if (Queues[k].empty) return;
    keys[k] = frontKey(Queues[k], k);
  }
  static_assert(MERGE_MAX_SLOTS <= 8);
  if (n > 4) return outputDataRunOver<3>(keys, n);
  if (n > 2) return outputDataRunOver<2>(keys, n);
  if (n > 1) return outputDataRunOver<1>(keys, n);
  outputDataRunOver<0>(keys, n);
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

int Merge_mergeStreams(int state, int count) {
  Merge_addItems(count);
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

// A failed cache invalidation ends the search with "not in step": the
// streams are not on a common pulse then, and the next pass resumes the
// search from where this one stopped.
int findFirstSync(int mode) {
  const int n = queuesInUse();
  if (n == 0) return 1;
  std::uint64_t T = mode == MERGE_FIND_NEXT_SYNC ? TimeFrame.LastSync + 1 : 0;
  for (int k = 0; k < n; ++k) {
    if (Queues[k].empty == 1) return 1;
    decodeFront(&Queues[k]);
  }
  bool stepFailed = false;
  int dropped = 0;
  bool inStep = false;
  while (!inStep) {
    bool drained = true;
    for (int k = 0; k < n && drained; ++k) drained = drainToSync(Queues[k], &T, &stepFailed, &dropped);
    if (!drained) break;
    int atT = 0;
    for (int k = 0; k < n; ++k) atT += Queues[k].time == T ? 1 : 0;
    inStep = atT == n;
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
