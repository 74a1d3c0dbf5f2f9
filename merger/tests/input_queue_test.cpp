// The merger's input queues: the room check and ring arithmetic of
// Merge_addItems (including producers whose counters go wrong), the step past
// an item with its unit accounting and page invalidation, decoding of every
// item type, and queue set-up and reset. Queues lie over a page-aligned
// local ring here; the buffers' creation is input_buffers_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <vector>

#include "exec/dacqGlobals.h"
#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "core/byteorder.h"
#include "support/vxdev.h"
#include "testkit/testkit.h"

namespace {

constexpr int kCapacity = 1024;  // items: 8 KiB, two pages

struct Ring {
  std::uint8_t* data = nullptr;
  std::uint32_t pair[2] = {0, 0};  // Produced, Consumed (big-endian)
  Ring() { data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, kCapacity * MERGE_ITEM_BYTES)); }
  ~Ring() { std::free(data); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
};

class InputQueue : public ::testing::Test {
 protected:
  Ring ring;
  void SetUp() override {
    if (fd_vmeint == -1) fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
    ASSERT_NE(fd_vmeint, -1);
    debugit = 0;
    aspNums[0] = 3;
    aspProduced[0] = &ring.pair[0];
    aspConsumed[0] = &ring.pair[1];
    aspRegistered[0] = 0;
    aspDrained[0] = 0;
    lastto_be_added[0] = 0;
    for (auto& s : Stats) s = 0;
    TimeFrame = MergeTimeFrame{};
    std::uint8_t* buffers[1] = {ring.data};
    ASSERT_EQ(Merge_initialiseQueues(buffers, 1, kCapacity), 0);
  }
  MergeQueue& q() { return Queues[0]; }
  void put(int index, std::uint32_t w0, std::uint32_t w1) {
    be::store32(ring.data + index * 8, w0);
    be::store32(ring.data + index * 8 + 4, w1);
  }
  void produce(std::uint32_t units) { be::store32(&ring.pair[0], units); }
  std::uint32_t consumed() const { return be::load32(&ring.pair[1]); }
  std::string add() { return testkit_capture_stdout([] { Merge_addItems(1); }); }
  long back() { return (q().back - q().start) / 8; }
  long front() { return (q().front - q().start) / 8; }
};

TEST_F(InputQueue, ProducedZeroLeavesTheSlotAlone) {
  aspRegistered[0] = 4;
  add();
  EXPECT_EQ(aspRegistered[0], 4);
  EXPECT_EQ(back(), 0);
  EXPECT_EQ(q().empty, 1);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], 0);
}

TEST_F(InputQueue, NewItemsClearEmptyAndDecodeTheFront) {
  put(0, 0x80412345, 0x10);
  produce(2);
  add();
  EXPECT_EQ(back(), 16);
  EXPECT_EQ(q().empty, 0);
  EXPECT_EQ(q().type, MERGE_TYPE_SYNC);
  EXPECT_EQ(q().time, 0x123450000010ull);
  EXPECT_EQ(aspRegistered[0], 2);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], 16);
  produce(2);  // nothing new
  add();
  EXPECT_EQ(back(), 16);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], 16);
}

TEST_F(InputQueue, BackLandingOnTheEndGoesRoundToTheStart) {
  // Consume most of the ring first so that there is room at the wrap.
  produce(120);
  add();
  for (int i = 0; i < 120 * 8; ++i) advanceQueue(&q());
  EXPECT_EQ(q().empty, 1);
  add();  // hands the 120 units back
  EXPECT_EQ(consumed(), 120u);
  produce(128);  // 8 units: exactly to the end
  add();
  EXPECT_EQ(q().back, q().start);
  EXPECT_EQ(q().full, 0);
  produce(130);  // and on round the ring
  add();
  EXPECT_EQ(back(), 16);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], 130 * 8);
}

TEST_F(InputQueue, WrappedItemsAreReadInProducedOrder) {
  produce(127);
  add();
  for (int i = 0; i < 127 * 8; ++i) advanceQueue(&q());
  add();
  // Two units spanning the end of the ring: the last unit before it, one after.
  for (int i = 0; i < 16; ++i) put((1016 + i) % kCapacity, 0x80400000, static_cast<std::uint32_t>(0x100 + i));
  produce(129);
  add();
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(q().empty, 0) << i;
    EXPECT_EQ(q().time, 0x100u + static_cast<unsigned>(i)) << i;
    advanceQueue(&q());
  }
  EXPECT_EQ(q().empty, 1);
  EXPECT_EQ(front(), 8);
}

TEST_F(InputQueue, FillingTheWholeRingMakesItFull) {
  std::string out;
  produce(kCapacity / 8);
  out = add();
  EXPECT_EQ(q().full, 1);
  EXPECT_EQ(q().empty, 0);
  EXPECT_EQ(q().back, q().front);
  EXPECT_NE(out.find("Queue Now Full"), std::string::npos);
  EXPECT_EQ(Stats[MERGE_STAT_QUEUE_FULL], 1);
  // One step frees one item and the queue is no longer full.
  advanceQueue(&q());
  EXPECT_EQ(q().full, 0);
}

// A producer reporting more than the ring holds: the merger must neither lay
// the queue past the buffer nor read stale data; the queue and the refused
// units are dropped and the producer is told it may go on.
TEST_F(InputQueue, CountersThatCannotBeTrueAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t first;   // units produced before (accepted)
    std::uint32_t second;  // units then reported
    const char* message;
  } cases[] = {
      {"beyond capacity at once", 0, kCapacity / 8 + 1, "BUG - pointers say not enough space"},
      {"beyond the free room", 100, 100 + 29, "BUG - pointers say not enough space"},
      {"counter jumps by 2^31", 1, 0x80000001u, "BUG - pointers say not enough space"},
      {"counter goes backwards", 10, 9, "BUG - pointers say not enough space"},
      {"queue already full", kCapacity / 8, kCapacity / 8 + 1, "BUG - trying to add items but already full"},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.first) {
      produce(c.first);
      add();
    }
    std::uint64_t added = static_cast<std::uint64_t>(Stats[MERGE_STAT_ITEMS_ADDED]);
    produce(c.second);
    std::string out = add();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(static_cast<std::uint64_t>(Stats[MERGE_STAT_ITEMS_ADDED]), added) << c.what;
    EXPECT_EQ(q().empty, 1) << c.what;
    EXPECT_EQ(q().full, 0) << c.what;
    EXPECT_EQ(q().front, q().back) << c.what;
    EXPECT_GE(q().back, q().start) << c.what;
    EXPECT_LT(q().back, q().end) << c.what;
    EXPECT_EQ(aspRegistered[0], static_cast<int>(c.second)) << c.what;
    EXPECT_EQ(aspDrained[0], static_cast<int>(c.second)) << c.what;
    EXPECT_EQ(consumed(), c.second) << c.what;
  }
}

TEST_F(InputQueue, DroppingKeepsUnitAccountingInStep) {
  produce(1);
  add();
  for (int i = 0; i < 3; ++i) advanceQueue(&q());  // part of a unit read
  produce(1 + kCapacity / 8);                         // impossible: dropped
  add();
  EXPECT_EQ(aspDrained[0], 1 + kCapacity / 8);
  produce(2 + kCapacity / 8);  // one honest unit after the drop
  add();
  for (int i = 0; i < 7; ++i) advanceQueue(&q());
  EXPECT_EQ(aspDrained[0], 1 + kCapacity / 8) << "a unit handed back before all its items were read";
  advanceQueue(&q());
  EXPECT_EQ(aspDrained[0], 2 + kCapacity / 8);
}

// After a refused count the producer writes its next unit where its
// Produced count puts it in the ring: the queue must take it from there,
// not from its own old back (slots nobody wrote).
TEST_F(InputQueue, AfterARefusalTheQueueGoesOnAtTheProducersPosition) {
  struct Case {
    const char* what;
    std::uint32_t first;    // units accepted (and merged)
    std::uint32_t refused;  // Produced then reported
  } cases[] = {
      {"jump past the free room", 10, 10 + 200},
      {"jump by 2^31", 10, 0x80000010u},
      {"counter goes backwards", 10, 9},
      {"overrun of a full queue", kCapacity / 8, kCapacity / 8 + 3},
  };
  for (const Case& c : cases) {
    SetUp();
    produce(c.first);
    add();
    if (c.first < kCapacity / 8) {
      for (std::uint32_t i = 0; i < c.first * 8; ++i) advanceQueue(&q());
      add();  // hands the space back
    }
    produce(c.refused);
    add();
    const long at = static_cast<long>((std::uint64_t{c.refused} * 8) % kCapacity);
    EXPECT_EQ(back(), at) << c.what;
    // The producer's next unit: a Sync Pulse and seven ADC items.
    put(static_cast<int>(at), 0x80400001, 0x77);
    for (int i = 1; i < 8; ++i) put(static_cast<int>(at) + i, 0xC0010002, 0x78 + static_cast<std::uint32_t>(i));
    produce(c.refused + 1);
    add();
    ASSERT_EQ(q().empty, 0) << c.what;
    EXPECT_EQ(front(), at) << c.what;
    EXPECT_EQ(q().type, MERGE_TYPE_SYNC) << c.what;
    EXPECT_EQ(q().time, 0x10000077ull) << c.what;
    for (int i = 0; i < 8; ++i) advanceQueue(&q());
    EXPECT_EQ(q().empty, 1) << c.what;
    EXPECT_EQ(static_cast<std::uint32_t>(aspDrained[0]), c.refused + 1) << c.what;
  }
}

TEST_F(InputQueue, EveryEighthStepHandsAUnitBackAtTheNextPass) {
  produce(2);
  add();
  for (int i = 0; i < 7; ++i) advanceQueue(&q());
  EXPECT_EQ(aspDrained[0], 0);
  advanceQueue(&q());
  EXPECT_EQ(aspDrained[0], 1);
  EXPECT_EQ(q().taken, 8);
  EXPECT_EQ(consumed(), 0u);
  add();
  EXPECT_EQ(consumed(), 1u);
  for (int i = 0; i < 8; ++i) advanceQueue(&q());
  ASSERT_EQ(q().empty, 1);
  // Past the last item nothing moves: no stale item, no unit handed back early.
  for (int i = 0; i < 8; ++i) advanceQueue(&q());
  EXPECT_EQ(front(), 16);
  EXPECT_EQ(q().taken, 16);
  EXPECT_EQ(aspDrained[0], 2);
}

// A long run passes 2^31 units: the counts wrap at 32 bits like the counter
// words they are compared with, and unit boundaries stay every eighth item.
TEST_F(InputQueue, CountsWrapPastTwoToTheThirtyOneLikeTheCounterWords) {
  aspRegistered[0] = aspDrained[0] = 0x7FFFFFFF;
  q().taken = 0x7FFFFFF8;  // a unit boundary just below the wrap
  produce(0x80000001u);    // two more units
  add();
  ASSERT_EQ(back(), 16);
  for (int i = 0; i < 16; ++i) advanceQueue(&q());
  EXPECT_EQ(static_cast<std::uint32_t>(aspDrained[0]), 0x80000001u);
  EXPECT_EQ(static_cast<std::uint32_t>(q().taken), 0x80000008u);
  add();
  EXPECT_EQ(consumed(), 0x80000001u);
}

TEST_F(InputQueue, FinishedPagesAreInvalidatedAndAFailureLeavesTheQueueSound) {
  produce(kCapacity / 8);
  add();
  for (int i = 0; i < 511; ++i) ASSERT_EQ(advanceQueue(&q()), 0);
  EXPECT_EQ(advanceQueue(&q()), 0);  // the first page is done
  int saved = fd_vmeint;
  fd_vmeint = -1;
  for (int i = 0; i < 511; ++i) ASSERT_EQ(advanceQueue(&q()), 0);
  std::string out = testkit_capture_stdout([&] { EXPECT_EQ(advanceQueue(&q()), -1); });
  fd_vmeint = saved;
  // The step was finished: front went round, the queue is empty, counts are up.
  EXPECT_EQ(q().front, q().start);
  EXPECT_EQ(q().empty, 1);
  EXPECT_EQ(q().taken, kCapacity);
  EXPECT_EQ(aspDrained[0], kCapacity / 8);
}

TEST_F(InputQueue, ItemsDecodeByType) {
  TimeFrame.HighBits = 0x4F0000000;
  TimeFrame.AltHighBits = 0x500000000;
  TimeFrame.SyncBits = 0x1234;
  struct Case {
    std::uint32_t w0, w1;
    int type;
    std::uint64_t time;
  } cases[] = {
      {0x80412345, 0x00000010, MERGE_TYPE_SYNC, 0x123450000010ull},
      {0x80200005, 0x0FFFFFFF, MERGE_TYPE_PAUSE, 0x5FFFFFFFull},
      {0x80300001, 0x00000001, MERGE_TYPE_RESUME, 0x10000001ull},
      {0xC0050123, 0x0FFFFF00, MERGE_TYPE_ADC, 0x4FFFFFF00ull},    // low bits above SyncBits
      {0xC0050123, 0x00000100, MERGE_TYPE_ADC, 0x500000100ull},    // below: next frame's high bits
      {0xC0050123, 0x00001234, MERGE_TYPE_ADC, 0x500001234ull},    // equal: also the next frame
      {0xF0000000, 0x00001235, MERGE_TYPE_ADC, 0x4F0001235ull},
      {0x80100042, 0x00002000, MERGE_TYPE_PILEUP, 0x4F0002000ull},
      {0x80500000, 0x00002000, MERGE_TYPE_UNKNOWN, 0},
      {0x00400000, 0x00000001, MERGE_TYPE_UNKNOWN, 0},
      {0x40400000, 0x00000001, MERGE_TYPE_UNKNOWN, 0},
  };
  for (const Case& c : cases) {
    put(0, c.w0, c.w1);
    decodeFront(&q());
    EXPECT_EQ(q().type, c.type) << std::hex << c.w0;
    EXPECT_EQ(q().time, c.time) << std::hex << c.w0 << " " << c.w1;
  }
}

TEST_F(InputQueue, SetUpRefusesAMissingBufferAndResetEmptiesTheQueues) {
  Ring second;
  std::uint8_t* buffers[3] = {ring.data, second.data, nullptr};
  TimeFrame.LastSync = 5;
  LastTime = 7;
  std::string err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Merge_initialiseQueues(buffers, 3, kCapacity), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Merge_initialiseQueues:  buffer for asp 2 not allocated"), std::string::npos);
  EXPECT_EQ(Queues[1].start, second.data);  // the earlier slots are laid out
  EXPECT_EQ(Queues[1].drained, &aspDrained[1]);
  // Never a queue larger than an input buffer.
  EXPECT_EQ(Merge_initialiseQueues(buffers, 1, MERGE_QUEUE_CAPACITY + 1), -1);
  ASSERT_EQ(Merge_initialiseQueues(buffers, 2, kCapacity), 0);
  EXPECT_EQ(TimeFrame.LastSync, 0u);
  EXPECT_EQ(LastTime, 0u);
  EXPECT_EQ(Queues[0].end - Queues[0].start, kCapacity * 8);
  EXPECT_EQ(Queues[0].asp, 3);

  produce(3);
  add();
  advanceQueue(&q());
  data_State = 2;
  Merge_resetQueues(1);
  EXPECT_EQ(q().front, q().start);
  EXPECT_EQ(q().back, q().start);
  EXPECT_EQ(q().empty, 1);
  EXPECT_EQ(q().full, 0);
  EXPECT_EQ(q().taken, 0);
  EXPECT_EQ(data_State, 0);
}

}  // namespace
