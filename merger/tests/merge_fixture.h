// Test fixture of the time-stamp merge: small input queues laid over plain
// page-aligned memory by the real queue set-up, items pushed behind a queue's
// back as a producer would leave them (big-endian), the merger's switches as
// plain ints, and the event output recording every shipped block (EUROGAM
// records, read back with the block parser).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "exec/dacqGlobals.h"
#include "merger/mergeCore.h"
#include "merger/mergeHist.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"
#include "support/vxdev.h"
#include "output/blockParse.h"

using Item = std::pair<std::uint32_t, std::uint32_t>;  // word 0, word 1 (host values)
using Items = std::vector<Item>;

// Items by type; Sync Pulse, Pause and Resume carry their full time stamp.
inline Item syncAt(std::uint64_t t) {
  return {0x80400000u | static_cast<std::uint32_t>((t >> 28) & 0xFFFFF), static_cast<std::uint32_t>(t & 0x0FFFFFFF)};
}
inline Item pauseAt(std::uint64_t t) {
  return {0x80200000u | static_cast<std::uint32_t>((t >> 28) & 0xFFFFF), static_cast<std::uint32_t>(t & 0x0FFFFFFF)};
}
inline Item resumeAt(std::uint64_t t) {
  return {0x80300000u | static_cast<std::uint32_t>((t >> 28) & 0xFFFFF), static_cast<std::uint32_t>(t & 0x0FFFFFFF)};
}
inline Item adc(std::uint32_t stamp, std::uint32_t channel = 1, std::uint32_t value = 2) {
  return {0xC0000000u | (channel & 0xFFF) << 16 | (value & 0xFFFF), stamp};
}
inline Item pileup(std::uint32_t stamp) { return {0x80100000u, stamp}; }
inline Item unknownItem() { return {0x80500000u, 0}; }

class MergeTest : public OutputTest {
 protected:
  static constexpr int kSlots = 6;
  static constexpr int kCapacity = 1024;  // items per test queue: two pages
  alignas(4096) static inline std::uint8_t buffers[kSlots][kCapacity * MERGE_ITEM_BYTES];

  int outputAllFlag = 0, histEnable = 0;
  std::vector<std::uint32_t> eventBuffer;

  void SetUp() override {
    OutputTest::SetUp();
    xfer_setProfile(XferProfile::Merger);
    configure(blockfmt::EUROGAM, 65536);
    go();
    merge_OutputAll = &outputAllFlag;
    dacq_HistEnable = &histEnable;
    PileupRate = 0;
    eventBuffer.assign(MERGE_EVENT_BUFFER_WORDS, 0);
    EventBufferAddr = eventBuffer.data();
    EventBufferLen = 0;
    Output = pOutput = EventBufferAddr;
    ItemBufferLen = 0;
    ItemBufferMarkers = 0;
    fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
    ASSERT_GE(fd_vmeint, 0);
    Merge_Init_spectra();
    useQueues(3);
  }
  void TearDown() override {
    for (auto& p : aspProduced) p = nullptr;
    for (auto& p : aspConsumed) p = nullptr;
    if (fd_vmeint >= 0) vxdev_close(fd_vmeint);
    fd_vmeint = -1;
    merge_OutputAll = nullptr;
    dacq_HistEnable = nullptr;
    EventBufferAddr = Output = pOutput = nullptr;
    global_numAsps = 0;
    OutputTest::TearDown();
  }

  // n empty queues over the test buffers, the merge as after set-up.
  void useQueues(int n, int capacity = kCapacity) {
    std::uint8_t* slots[kSlots];
    for (int i = 0; i < kSlots; ++i) {
      slots[i] = buffers[i];
      aspNums[i] = i;
      aspDrained[i] = aspRegistered[i] = 0;
      aspProduced[i] = aspConsumed[i] = nullptr;
    }
    global_numAsps = n;
    ASSERT_EQ(Merge_initialiseQueues(slots, n, capacity), 0);
    TimeFrame = MergeTimeFrame{};
    Merge_restartSync();
  }

  // Puts items behind queue k's back, as Merge_addItems takes them in.
  void push(int k, const Items& items) {
    MergeQueue& q = Queues[k];
    for (const Item& item : items) {
      ASSERT_EQ(q.full, 0) << "test queue " << k << " overfilled";
      be::store32(q.back, item.first);
      be::store32(q.back + 4, item.second);
      q.back += MERGE_ITEM_BYTES;
      if (q.back == q.end) q.back = q.start;
      if (q.back == q.front) q.full = 1;
      if (q.empty == 1) {
        q.empty = 0;
        decodeFront(&q);
      }
    }
  }

  // Items waiting in the event buffer.
  Items pending() const {
    Items out;
    for (int i = 0; i < ItemBufferLen; ++i) out.emplace_back(Output[2 * i], Output[2 * i + 1]);
    return out;
  }

  // Events shipped so far, read back from the output blocks (ships the
  // current block).
  std::vector<std::vector<std::uint32_t>> shipped() {
    stop();
    std::vector<std::vector<std::uint32_t>> events;
    for (const Bytes& block : rec.sent[0]) {
      BlockInfo info;
      const int parsed = blockParse(block.data(), block.size(), blockfmt::EUROGAM, static_cast<long>(block.size()),
                                    &info, [&](const BlockRecord& r) {
                                      std::vector<std::uint32_t> w;
                                      for (int i = 0; i < r.words; ++i) w.push_back(be::load32(r.data + 4 * i));
                                      events.push_back(w);
                                    });
      EXPECT_EQ(parsed, 0) << info.error;
    }
    rec.sent[0].clear();
    go();
    return events;
  }
};
