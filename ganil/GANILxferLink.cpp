// The GANIL link as a link of the block dispatch; see GANILxferLink.h.
//
// The operations only forward to the link, with one check: a frame starts
// GANIL_FRAME_HEAD bytes before the block (the data service writes the frame
// code there) and spans GANIL_FRAME_SIZE bytes, so a block is handed over
// only when that whole span lies in the block's own output buffer. Spilling
// into the other buffer would race with the events being written there, and
// in front of the first buffer there is nothing of ours at all.
//
// DESIGN: the operations run in the exec task (dispatch) and in the
// heartbeat thread (push), never at the same time for one block; the only
// state here, the last refused placement, is an atomic.
#include "ganil/GANILxferLink.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ganil/GANILtransfer.h"
#include "output/outputBlock.h"

namespace {

// Offset of block in its output buffer, or -1 when it is not in one.
long offsetInBuffer(const void* block) {
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const auto base = reinterpret_cast<std::uintptr_t>(OutputBuffer);
  if (at < base || at - base >= 2u * XFER_BUFFER_BYTES) return -1;
  return static_cast<long>((at - base) % XFER_BUFFER_BYTES);
}

bool frameFits(long offset) {
  return offset >= GANIL_FRAME_HEAD && offset + GANIL_BLOCK_MAX <= XFER_BUFFER_BYTES;
}

int linkWait(int /*user*/) { return GANILtransferTxWait(); }

// Placement of the last refused block, so a misconfigured run says it once
// rather than once per block (-2: none yet; -1: outside the output buffers).
std::atomic<long> lastRefused{-2};

void reportRefused(long offset) {
  if (lastRefused.exchange(offset) == offset) return;
  if (offset < 0) {
    std::printf("GANIL link: block outside the output buffers refused\n");
  } else {
    std::printf("GANIL link: block at byte %ld of its output buffer refused, a frame needs %d bytes before it"
                " and %d from it\n",
                offset, GANIL_FRAME_HEAD, GANIL_BLOCK_MAX);
  }
}

int linkSend(int /*user*/, const void* block, int stream, int length) {
  const long offset = offsetInBuffer(block);
  if (!frameFits(offset)) {
    reportRefused(offset);
    return -1;
  }
  // The dispatch hands its current block, which is writable: the const only
  // says that the dispatch itself does not change it during the send.
  return GANILtransferTxData(const_cast<void*>(block), stream, length);
}

int linkState(int /*user*/) { return GANILtransferState(); }

// Only a mode-4 stream is asked whether it is connected, and mode 4 is
// always served by the transfer client.
int linkStatus(int /*user*/) { return 1; }

constexpr xfer_Link ganilXferLink = {linkWait, linkSend, linkState, linkStatus};

}  // namespace

const xfer_Link* GANILtransferXferLink() { return &ganilXferLink; }
