// Block dispatch; see xferBlock.h.
#include "output/xferBlock.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "output/outputBlock.h"
#include "output/outputSettings.h"
#include "transfer/transfer.h"

std::atomic<int> xfer_pushDisable{0};

namespace {

using Guard = XferBlockGuard;

constexpr int kStatBlocks = 4;
constexpr int kStatBytes = 5;
constexpr int kStatErrors = 14;
constexpr int kStatWaits = 15;

constexpr int kModeNoTransfer = 4;
constexpr int kModeGanil = 5;
constexpr int kDataStream = 1;
constexpr int kStateStopped = 1;
constexpr int kStateGoing = 2;

const xfer_Link tcpClient = {
    [](int user) { transferSetUser(user); return transferTxWait(); },
    [](int user, const void* block, int stream, int length) {
      transferSetUser(user);
      return transferTxData(block, stream, length);
    },
    [](int user) { transferSetUser(user); return transferState(); },
    [](int user) { transferSetUser(user); return transferStatus(); },
    [](int user) { transferSetUser(user); return transferTxResult(); },
};

// Set at start-up (xfer_setLink, xfer_setProfile), read by both threads.
std::atomic<const xfer_Link*> tcpLink{&tcpClient};
std::atomic<const xfer_Link*> ganilLink{nullptr};
std::atomic<XferProfile> profile{XferProfile::Readout};
std::atomic<void (*)()> pushNudge{nullptr};

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

// Where the dispatch stands, for the recovery after a fault that jumped out
// of it (exec thread only): shipping from the busy flag on, closed once the
// trailer is written and until the buffers have alternated.
bool dispatching = false;
bool blockClosed = false;

struct Stream {
  int user;
  int* enable;
  int mode;
};

bool usesGanil(int mode) { return mode == kModeGanil && profile.load() == XferProfile::Readout; }

const xfer_Link* linkFor(int mode) { return usesGanil(mode) ? ganilLink.load() : tcpLink.load(); }

int linkWait(const Stream& s) {
  const xfer_Link* link = linkFor(s.mode);
  return link ? link->txWait(s.user) : 0;
}

// A stream in mode 4 whose connection has gone is switched off.
void dropLostConnection(const Stream& s) {
  if (s.mode != kModeNoTransfer || DACQ_NetRead(s.enable) == 0) return;
  const xfer_Link* link = tcpLink.load();
  if (link && link->status(s.user) == 0) DACQ_NetWrite(s.enable, 0);
}

void countShipped(int length) {
  DACQ_StatsAddShared(kStatBlocks);
  DACQ_StatsAddShared(kStatBytes, length);
}

// What became of a closed block: counted as shipped once a stream delivered
// it; a stream that did not counts a transfer error and the block's events
// as its loss. One record per output buffer, as the buffers alternate.
struct Fate {
  int length = 0;
  int events = 0;
  bool shipped = false;
};
Fate fates[2];
// Per user (0 tape server, 1 event builder): the block whose background send
// was handed over but whose outcome is not known yet (a link with `result`,
// in overlap mode). Settled before the stream's next send and at stop.
Fate* pendingFate[2] = {nullptr, nullptr};
int pendingMode[2] = {0, 0};
// Streams whose send returned during the dispatch in progress (for the
// recovery after a fault).
bool handed[2] = {false, false};


void delivered(Fate& f) {
  if (f.shipped) return;
  f.shipped = true;
  countShipped(f.length);
}

void lost(int user, const Fate& f) {
  DACQ_StatsAddShared(kStatErrors);
  DACQ_StatsAddShared(xfer_lostEventsCounter(user), f.events);
}

// Takes the outcome of the user's send still in flight, waiting for it.
void settle(int user) {
  Fate* f = pendingFate[user];
  if (f == nullptr) return;
  pendingFate[user] = nullptr;
  const xfer_Link* link = linkFor(pendingMode[user]);
  if (link != nullptr && link->result != nullptr && link->result(user) != 0) {
    lost(user, *f);
  } else {
    delivered(*f);
  }
}

// Sends the closed block on one stream; the status of a disabled stream is 1.
int sendOn(const Stream& s, int length, Fate& fate) {
  if (DACQ_NetRead(s.enable) == 0) return 1;
  const bool ganil = usesGanil(s.mode);
  const xfer_Link* link = linkFor(s.mode);
  if (link == nullptr) {
    handed[s.user] = true;
    lost(s.user, fate);
    return -1;
  }
  if (link->txWait(s.user) != 0) DACQ_StatsAddShared(kStatWaits);
  settle(s.user);
  const int status = link->txData(s.user, CurrentOutputBuffer, kDataStream, length);
  handed[s.user] = true;
  if (tracing()) {
    std::printf(ganil ? "dacq_int: GANILtransferTxData returned status = %d\n"
                      : "dacq_int: transferTxData returned status = %d\n",
                status);
  }
  if (status != 0) {
    lost(s.user, fate);
  } else if (link->result != nullptr) {
    // Handed over: its outcome comes with the send, now or later.
    pendingFate[s.user] = &fate;
    pendingMode[s.user] = s.mode;
    if (link->state(s.user) == 0) settle(s.user);
  } else {
    delivered(fate);
  }
  if (DACQ_State.load() == kStateStopped) {
    link->txWait(s.user);
    settle(s.user);
  }
  return status;
}

// At stop every outcome still outstanding is taken, also of a stream that
// has been switched off since its last send: the counters are final then.
void settleAll() {
  settle(0);
  settle(1);
}

// Steps after the busy flag is set. A block without events stays to fill on,
// unless it holds a run marker: a stop marker that found the block full
// starts a block of its own, which must leave at the stop like any other.
void shipLocked(const Stream& ts, const Stream& eb) {
  if (DACQ_State.load() == kStateStopped) {
    if (DACQ_NetRead(ts.enable) != 0) linkWait(ts);
    if (DACQ_NetRead(eb.enable) != 0) linkWait(eb);
  }
  if (Block_Event_Count == 0 && Block_Marker_Count == 0) return;

  insert_block_trailer();
  const int length = OutputBufferLen * 4;
  Fate& fate = fates[CurrentOutputBufferNum & 1];
  // A stream switched off with this buffer's last block still in flight.
  for (int user = 0; user < 2; ++user)
    if (pendingFate[user] == &fate) settle(user);
  fate = Fate{length, Block_Unit_Count, false};
  handed[0] = handed[1] = false;
  blockClosed = true;
  if (tracing()) {
    std::printf("dacq_int: calling transferTxData- address = 0x%lx; length = %d\n",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(CurrentOutputBuffer)), length);
  }
  sendOn(ts, length, fate);
  sendOn(eb, length, fate);
  xfer_alternate();
  blockClosed = false;
}

}  // namespace

void xfer_setLink(XferLinkKind kind, const xfer_Link* link) {
  if (kind == XferLinkKind::Tcp) {
    tcpLink.store(link ? link : &tcpClient);
  } else {
    ganilLink.store(link);
  }
}

void xfer_setProfile(XferProfile p) { profile.store(p); }

int xfer_lostEventsCounter(int user) {
  const bool merger = profile.load() == XferProfile::Merger;
  if (user == 0) return merger ? XFER_STAT_TS_LOST_MERGER : XFER_STAT_TS_LOST_READOUT;
  return merger ? XFER_STAT_EB_LOST_MERGER : XFER_STAT_EB_LOST_READOUT;
}

void xfer_setPushNudge(void (*nudge)()) { pushNudge.store(nudge); }

void xfer_block() {
  const Stream ts{0, dacq_TxEnable, XferMode};
  const Stream eb{1, dacq_EBTxEnable, EBXferMode};
  if (DACQ_NetRead(ts.enable) == 0 && DACQ_NetRead(eb.enable) == 0) {
    if (DACQ_State.load() == kStateStopped && xfer_pushDisable.load() == 0) settleAll();
    return;
  }

  Guard guard(xfer_blockLock);
  dropLostConnection(ts);
  dropLostConnection(eb);
  if (DACQ_NetRead(ts.enable) == 0 && DACQ_NetRead(eb.enable) == 0) return;

  if (xfer_pushDisable.load() != 0) {
    std::printf("xfer_block busy\n");
    return;
  }
  xfer_pushDisable.store(1);
  dispatching = true;
  if (DACQ_State.load() == kStateStopped) settleAll();
  shipLocked(ts, eb);
  dispatching = false;
  xfer_pushDisable.store(0);
}

void xfer_recover() {
  xfer_blockLock.release_abandoned();
  if (!dispatching) return;
  if (blockClosed) {
    // The block has its trailer: nothing may be appended after it. A stream
    // that had not sent it yet has lost it.
    Guard guard(xfer_blockLock);
    Fate& fate = fates[CurrentOutputBufferNum & 1];
    if (!handed[0] && DACQ_NetRead(dacq_TxEnable) != 0) lost(0, fate);
    if (!handed[1] && DACQ_NetRead(dacq_EBTxEnable) != 0) lost(1, fate);
    xfer_alternate();
    blockClosed = false;
  }
  dispatching = false;
  xfer_pushDisable.store(0);
}

void xfer_push() {
  if (profile.load() != XferProfile::Readout) return;
  if ((DACQ_NetRead(dacq_TxEnable) != 0 || DACQ_NetRead(dacq_EBTxEnable) != 0) &&
      DACQ_State.load() == kStateGoing) {
    if (void (*nudge)() = pushNudge.load()) nudge();
  }
  if (xfer_pushDisable.load() != 0) return;

  const xfer_Link* link = ganilLink.load();
  if (XferMode != kModeGanil || link == nullptr) return;
  Guard guard(xfer_blockLock);
  if (link->state(0) != 0) return;

  insert_block_trailer();
  const int length = Block_Event_Count != 0 ? OutputBufferLen * 4 : 0;
  const bool trace = tracing();
  if (trace) {
    std::printf("dacq_int: calling GANILtransferTxData- address = 0x%lx; length = %d\n",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(CurrentOutputBuffer)), length);
  }
  if (link->txWait(0) != 0) DACQ_StatsAddShared(kStatWaits);
  const int status = link->txData(0, CurrentOutputBuffer, kDataStream, length);
  if (trace) std::printf("dacq_int: GANILtransferTxData returned status = %d\n", status);
  if (length > 0 && status != 0) {
    DACQ_StatsAddShared(kStatErrors);
    DACQ_StatsAddShared(xfer_lostEventsCounter(0), Block_Unit_Count);
  }
  if (status == 0 && length > 0) countShipped(length);
  xfer_alternate();
}
