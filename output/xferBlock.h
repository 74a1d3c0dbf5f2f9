// Block dispatch: closes the current output block and hands it to the two
// output streams, then switches buffers.
//
// Streams: the tape server stream (switch DACQ_TxEnable, mode XferMode, user
// 0) and the event builder stream (DACQ_EBTxEnable, EBXferMode, user 1). A
// stream is served by a link: the TCP transfer client, or, in the readout
// when its mode is 5, the GANIL link. A link is a small table of operations,
// so the GANIL link plugs in at start-up without this module knowing it
// (ganil/GANILxferLink.h; the merger never links the GANIL link):
//
//   xfer_setLink(XferLinkKind::Ganil, GANILtransferXferLink());   // readout start-up, before the exec
//
// Until a GANIL link is set, a mode-5 stream of the readout fails every send
// (counted as a transfer error) and the periodic push ships nothing.
//
// Profiles: the two programs share this code and differ as follows. The
// readout (XferProfile::Readout, the default) has GANIL branches and a
// periodic push from its heartbeat thread. The merger (XferProfile::Merger)
// serves both streams with the TCP client whatever their mode, and its
// xfer_push does nothing.
//
// Counters (Stats): 4 blocks shipped, 5 bytes shipped, 14 transfer errors,
// 15 transfer waits, and per stream the events of the blocks it did not
// deliver (xfer_lostEventsCounter). Dispatch and push both add to them
// (atomically). A block handed to a send thread (overlap mode) is counted
// only once its send has ended, as shipped or lost: before the stream's next
// send or at stop, so the counters are final once stop has answered.
//
// DESIGN: xfer_block runs in the exec's control loop (also from inside the
// event writers when a block is full); xfer_push runs in the readout's
// heartbeat thread. Both hold xfer_blockLock (output/outputBlock.h) while they
// close and switch the block, so neither works on a block the other is
// changing. xfer_pushDisable is the dispatch's busy flag: a push that finds it
// set gives up at once instead of queueing behind a long send. Send threads of
// the links are synchronised only through their wait operations.
#pragma once

#include <atomic>

// Transfer operations of one kind of link; user is 0 (tape server stream) or
// 1 (event builder stream).
struct xfer_Link {
  int (*txWait)(int user);  // waits for the previous send: non-zero when it had to wait
  int (*txData)(int user, const void* block, int stream, int length);  // 0 = sent
  int (*state)(int user);   // non-zero while a send is in flight
  int (*status)(int user);  // 0 = not connected
  // Waits for a send that txData handed to the background and gives its
  // outcome once: 0 left (or nothing outstanding), non-zero failed. Null: a
  // send that txData accepted counts as delivered.
  int (*result)(int user) = nullptr;
};

enum class XferLinkKind { Tcp, Ganil };
// Installs the operations of a link kind; null restores the default (the TCP
// transfer client for Tcp, no link for Ganil).
void xfer_setLink(XferLinkKind kind, const xfer_Link* link);

enum class XferProfile { Readout, Merger };
void xfer_setProfile(XferProfile profile);

// What the blocks a stream did not deliver held, in events (the merger: in
// data items, Event_Loss_Units) (its send failed, at once or
// in the background, or a fault cut the dispatch short), one counter per
// stream (user 0 tape server, 1 event builder). The two programs have no
// free element in common: the readout counts in 63 and 62, the merger (32
// elements) in 31 and 30.
constexpr int XFER_STAT_TS_LOST_READOUT = 63;
constexpr int XFER_STAT_EB_LOST_READOUT = 62;
constexpr int XFER_STAT_TS_LOST_MERGER = 31;
constexpr int XFER_STAT_EB_LOST_MERGER = 30;
// The element of the program's profile.
int xfer_lostEventsCounter(int user);

// The periodic push's nudge of the producer (the readout's bridge; none until
// set): called by xfer_push while a stream is enabled and the run is going.
void xfer_setPushNudge(void (*nudge)());

// Busy flag of the dispatch: 1 while xfer_block is shipping.
extern std::atomic<int> xfer_pushDisable;

// Ships the current block to the enabled streams (if it holds an event).
void xfer_block();
// After a bus error or segmentation fault has jumped from the exec's loop
// back to its recovery point (exec thread): gives back the block lock the
// abandoned sections held and, when the fault hit a dispatch, ends it: a
// block already closed is dropped (counted as a transfer error) and the
// busy flag cleared, so that the next block ships.
void xfer_recover();
// Periodic push of the readout's heartbeat thread: calls the nudge and,
// when the tape server stream uses the GANIL link, ships the current block
// even when it is partly filled or empty.
void xfer_push();
