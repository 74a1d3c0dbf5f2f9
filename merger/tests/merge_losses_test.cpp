// Every item the merge takes in is written or counted where it is dropped:
// what a search for the common Sync Pulse drains, by the reason the streams
// were out of step; what the end of a run cannot place in order; what a
// producer that overran its queue takes with it. And the end of a run ships
// its partial event, so no item waits for the next run's blocks.
#include <string>
#include <vector>

#include "merger/tests/merge_fixture.h"
#include "testkit/testkit.h"

namespace {

using MergeLosses = MergeTest;

int stat(int index) { return Stats[index].load(); }

// The same drained items counted under the cause that put the streams out of
// step, and nowhere when Merge_OutputAll writes them.
TEST_F(MergeLosses, DrainedItemsAreCountedByCause) {
  struct Case {
    const char* name;
    Items first0, first1;  // pass 1 (from a run's start)
    Items then0, then1;    // passes 2 and 3
    int cause;
    int dropped;
  };
  const std::vector<Case> cases = {
      {"run start", {adc(0x50), pileup(0x60), syncAt(0x100)}, {adc(0x70), syncAt(0x100)}, {}, {},
       MERGE_STAT_DROP_RUN_START, 3},
      {"out of order",
       {syncAt(0x100), adc(0x200)},
       {syncAt(0x100), adc(0x250)},
       {adc(0x150), adc(0x300), syncAt(0x1100)},
       {adc(0x320), syncAt(0x1100)},
       MERGE_STAT_DROP_OUT_OF_ORDER, 4},
      // An Unknown item is taken as one only when it is not older than the
      // last item output (its time reads 0).
      {"unknown item",
       {syncAt(0), adc(0x200)},
       {syncAt(0), unknownItem()},
       {adc(0x300), syncAt(0x1100)},
       {adc(0x310), syncAt(0x1100)},
       MERGE_STAT_DROP_UNKNOWN, 4},
  };
  const int causes[] = {MERGE_STAT_DROP_RUN_START, MERGE_STAT_DROP_OUT_OF_ORDER, MERGE_STAT_DROP_UNKNOWN};
  for (int all = 0; all <= 1; ++all) {
    for (const Case& c : cases) {
      for (int i : causes) Stats[i] = 0;
      outputAllFlag = all;
      useQueues(2);
      ItemBufferLen = 0;
      pOutput = Output;
      push(0, c.first0);
      push(1, c.first1);
      testing::internal::CaptureStdout();
      Merge_interrupt();
      push(0, c.then0);
      push(1, c.then1);
      Merge_interrupt();
      Merge_interrupt();
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(data_State, MERGE_IN_STEP) << c.name;
      for (int i : causes)
        EXPECT_EQ(stat(i), i == c.cause && !all ? c.dropped : 0) << c.name << ", counter " << i << ", all " << all;
    }
  }
}

// The run is over: an empty queue no longer holds the others up, so the
// items taken in go out in time order and the partial event is shipped;
// nothing waits in the event buffer for the next run.
TEST_F(MergeLosses, EndOfRunMergesWhatWasTakenInAndShipsThePartialEvent) {
  useQueues(2);
  push(0, {syncAt(0x100), adc(0x110), adc(0x130), adc(0x150)});
  push(1, {syncAt(0x100), adc(0x120)});
  testing::internal::CaptureStdout();
  Merge_interrupt();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(pending(), (Items{syncAt(0x100), adc(0x110), adc(0x120)})) << "held up by queue 1";
  Merge_endRun();
  EXPECT_EQ(ItemBufferLen, 0);
  EXPECT_EQ(stat(MERGE_STAT_STOP_DISCARDED), 0);
  const auto events = shipped();
  ASSERT_EQ(events.size(), 1u);
  std::vector<std::uint32_t> expected;
  for (const Item& i : Items{syncAt(0x100), adc(0x110), adc(0x120), adc(0x130), adc(0x150)}) {
    expected.push_back(i.first);
    expected.push_back(i.second);
  }
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(Queues[0].empty, 1);
}

// A block the tape server did not take loses the data items it held, in
// the unit of every other loss counter: the time markers (here both copies
// of the Sync Pulse, written with Merge_OutputAll) do not count.
TEST_F(MergeLosses, ALostBlockCountsItsDataItemsNotItsTimeMarkers) {
  rec.sendStatus[0] = -1;
  outputAllFlag = 1;
  useQueues(2);
  push(0, {syncAt(0x100), adc(0x110), pileup(0x130), adc(0x150)});
  push(1, {syncAt(0x100), adc(0x120)});
  testing::internal::CaptureStdout();
  Merge_interrupt();
  Merge_endRun();
  testing::internal::GetCapturedStdout();
  shipped();  // stops: the block goes, and is refused
  EXPECT_EQ(stat(14), 1);
  EXPECT_EQ(stat(xfer_lostEventsCounter(0)), 4);
}

// What cannot be placed in order at the end of a run is discarded and
// counted (data items only), and its space goes back to the producer.
TEST_F(MergeLosses, EndOfRunDiscardsWhatIsNotInStep) {
  struct Case {
    const char* name;
    Items q0, q1;
    int discarded;
  };
  const Case cases[] = {
      // Never in step: queue 1 never brought its pulse.
      {"no common pulse", {syncAt(0x100), adc(0x110), adc(0x120)}, {adc(0x105)}, 2},
      // In step, then an older item stops the merge at the end.
      {"older item", {syncAt(0x100), adc(0x300), adc(0x310)}, {syncAt(0x100), adc(0x200), adc(0x150), pauseAt(0x400)}, 3},
  };
  for (const Case& c : cases) {
    Stats[MERGE_STAT_STOP_DISCARDED] = 0;
    useQueues(2);
    ItemBufferLen = 0;
    pOutput = Output;
    std::uint32_t consumed[2] = {};
    aspConsumed[0] = &consumed[0];
    aspConsumed[1] = &consumed[1];
    push(0, c.q0);
    push(1, c.q1);
    testing::internal::CaptureStdout();
    Merge_interrupt();
    Merge_endRun();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stat(MERGE_STAT_STOP_DISCARDED), c.discarded) << c.name;
    EXPECT_EQ(Queues[0].empty, 1) << c.name;
    EXPECT_EQ(Queues[1].empty, 1) << c.name;
    EXPECT_EQ(ItemBufferLen, 0) << c.name;
    aspConsumed[0] = aspConsumed[1] = nullptr;
  }
}

// A producer that reports more than its queue holds takes the queue with it:
// the data items it held (not its time markers) and everything refused are
// counted; a count that went backwards announced nothing and refuses none.
TEST_F(MergeLosses, AnOverrunQueueIsCountedWhenDropped) {
  struct Case {
    const char* name;
    std::uint32_t reported;  // Produced after the first 2 units
    int dropped;
  };
  const Case cases[] = {
      {"56 more items than room", 2 + 7, 14 + 56},
      {"count went backwards", 1, 14},
  };
  for (const Case& c : cases) {
    Stats[MERGE_STAT_QUEUE_DROPPED] = 0;
    useQueues(1, 64);
    std::uint32_t pair[2] = {};
    aspProduced[0] = &pair[0];
    aspConsumed[0] = &pair[1];
    Items unit = {syncAt(0x100), adc(0x110), adc(0x120), adc(0x130), adc(0x140), pileup(0x150), adc(0x160), adc(0x170)};
    for (int i = 0; i < 16; ++i) {
      be::store32(Queues[0].start + 8 * i, unit[i % 8].first);
      be::store32(Queues[0].start + 8 * i + 4, unit[i % 8].second);
    }
    be::store32(&pair[0], 2);  // 16 items, two of them Sync Pulses
    testing::internal::CaptureStdout();
    Merge_addItems(1);
    EXPECT_EQ(stat(MERGE_STAT_QUEUE_DROPPED), 0) << c.name;
    be::store32(&pair[0], c.reported);
    Merge_addItems(1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stat(MERGE_STAT_QUEUE_DROPPED), c.dropped) << c.name;
    EXPECT_EQ(Queues[0].empty, 1) << c.name;
  }
}

// Streams whose clocks started over while in step never reach the pulse the
// merge waits for: every queue's items before its first Sync Pulse after the
// last one are drained and counted in the pass that sees them, not only
// those of the first queue to run empty (the others would fill, hold their
// front ends up and show the loss only at stop).
TEST_F(MergeLosses, AStuckSearchDrainsEveryQueueInEachPass) {
  useQueues(3);
  push(0, {syncAt(0x10000), adc(0x10010)});
  push(1, {syncAt(0x10000), adc(0x10020)});
  push(2, {syncAt(0x10000), adc(0x10030)});
  testing::internal::CaptureStdout();
  Merge_interrupt();
  ASSERT_EQ(data_State, MERGE_IN_STEP);
  // The clocks start over: older than anything output.
  push(0, {syncAt(0x100), adc(0x110)});
  push(1, {syncAt(0x100), adc(0x120), adc(0x130)});
  push(2, {syncAt(0x100), adc(0x140), adc(0x150), adc(0x160)});
  Merge_interrupt();  // finds them out of order
  ASSERT_EQ(data_State, MERGE_FIND_NEXT_SYNC);
  Merge_interrupt();  // and drains them
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(data_State, MERGE_FIND_NEXT_SYNC);
  // The two items of queues 1 and 2 that waited for queue 0 in the first
  // pass go too: they come before the pulse the search awaits.
  EXPECT_EQ(stat(MERGE_STAT_DROP_OUT_OF_ORDER), 2 + 6);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Queues[k].empty, 1) << "queue " << k;
  // A later pass drains what came since, in every queue; a queue whose
  // next pulse is the one awaited keeps it.
  push(0, {adc(0x170)});
  push(1, {adc(0x180), syncAt(0x10000 + 0x10000)});
  push(2, {adc(0x190), adc(0x1A0)});
  testing::internal::CaptureStdout();
  Merge_interrupt();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stat(MERGE_STAT_DROP_OUT_OF_ORDER), 8 + 4);
  EXPECT_EQ(Queues[1].type, MERGE_TYPE_SYNC);
  EXPECT_EQ(Queues[2].empty, 1);
  // A silent input does not hold the drain up either.
  push(0, {adc(0x1B0), adc(0x1C0)});
  testing::internal::CaptureStdout();
  Merge_interrupt();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(stat(MERGE_STAT_DROP_OUT_OF_ORDER), 12 + 2);
  EXPECT_EQ(Queues[0].empty, 1);
  EXPECT_EQ(Queues[1].empty, 0) << "the pulse awaited stays";
}

// A reset empties the queues: what they hold and what the producers had
// announced is taken in, and its data items (not the time markers) are
// counted as dropped by the reset; the producers start again at the
// buffers' start with the whole buffer handed back.
TEST_F(MergeLosses, AResetCountsTheItemsWaitingInTheQueues) {
  useQueues(2);
  std::uint32_t pairs[2][2] = {};
  for (int i = 0; i < 2; ++i) {
    aspProduced[i] = &pairs[i][0];
    aspConsumed[i] = &pairs[i][1];
  }
  const Items unit = {syncAt(0x100), adc(0x110), adc(0x120), adc(0x130), adc(0x140), pileup(0x150), adc(0x160), adc(0x170)};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 2; ++k) {
      be::store32(Queues[k].start + 8 * i, unit[i].first);
      be::store32(Queues[k].start + 8 * i + 4, unit[i].second);
    }
  }
  be::store32(&pairs[0][0], 1);
  testing::internal::CaptureStdout();
  Merge_interrupt();  // queue 0 waits for queue 1
  ASSERT_EQ(Queues[0].empty, 0);
  be::store32(&pairs[1][0], 1);  // announced, not yet taken in
  Merge_dropQueued();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(stat(MERGE_STAT_RESET_DROPPED), 7 + 7);
  EXPECT_NE(out.find("Merge: 14 data items waiting in the input queues dropped by a reset"), std::string::npos) << out;
  EXPECT_EQ(Queues[0].empty, 1);
  EXPECT_EQ(Queues[1].empty, 1);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(be::load32(&pairs[k][0]), 0u) << k;
    EXPECT_EQ(be::load32(&pairs[k][1]), 0u) << k;
    EXPECT_EQ(Queues[k].front, Queues[k].start) << k;
    EXPECT_EQ(aspRegistered[k], 0) << k;
  }
  testing::internal::CaptureStdout();
  Merge_dropQueued();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing more to drop";
  EXPECT_EQ(stat(MERGE_STAT_RESET_DROPPED), 14);
}

// An input whose ASP stopped is reported once while the others fill, and
// again only after it has held items once more.
TEST_F(MergeLosses, AnInputThatStaysEmptyWhileOthersFillIsReportedOnce) {
  useQueues(2);
  static std::vector<std::uint8_t> big[2];
  std::uint8_t* slots[2];
  for (int i = 0; i < 2; ++i) {
    big[i].assign(MERGE_INPUT_BYTES + 4096, 0);
    slots[i] = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(big[i].data()) + 4095) & ~std::uintptr_t{4095});
  }
  ASSERT_EQ(Merge_initialiseQueues(slots, 2, MERGE_QUEUE_CAPACITY), 0);
  Merge_restartSync();
  std::uint32_t pairs[2][2] = {};
  for (int i = 0; i < 2; ++i) {
    aspProduced[i] = &pairs[i][0];
    aspConsumed[i] = &pairs[i][1];
  }
  auto produce = [&](int slot, std::uint32_t units) {
    be::store32(&pairs[slot][0], be::load32(&pairs[slot][0]) + units);
    Merge_addItems(2);
  };
  std::string out = testkit_capture_stdout([&] {
    produce(0, MERGE_SILENT_ITEMS / MERGE_UNIT_ITEMS - 1);
  });
  EXPECT_EQ(stat(MERGE_STAT_SILENT_INPUT), 0);
  out = testkit_capture_stdout([&] { produce(0, 1); });
  EXPECT_EQ(stat(MERGE_STAT_SILENT_INPUT), 1);
  EXPECT_NE(out.find("Merge: input of ASP 1 stays empty while the others took in 65536 items"), std::string::npos)
      << out;
  out = testkit_capture_stdout([&] { produce(0, 100); });
  EXPECT_EQ(stat(MERGE_STAT_SILENT_INPUT), 1) << "once";
  testkit_capture_stdout([&] {
    produce(1, 1);  // heard from again
    Merge_discardQueue(1);
    produce(0, MERGE_SILENT_ITEMS / MERGE_UNIT_ITEMS);
  });
  EXPECT_EQ(stat(MERGE_STAT_SILENT_INPUT), 2);
  // A new run starts the watch again.
  Merge_restartSync();
  testkit_capture_stdout([&] { produce(0, 8); });
  EXPECT_EQ(stat(MERGE_STAT_SILENT_INPUT), 2);
}

}  // namespace
