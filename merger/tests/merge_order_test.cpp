// The merge pass in step: selection of the oldest front item, what each item
// type does to the output, the counters and the time frame, and the results
// that end a pass (empty queue, Unknown item, time stamp out of order).
#include <algorithm>
#include <cstdint>
#include <random>

#include "merger/tests/merge_fixture.h"

namespace {

using MergeOrder = MergeTest;

// The worked pass: three streams in step on a Sync Pulse at 0x1000.
TEST_F(MergeOrder, OnePassWritesInOrderUntilAQueueRunsEmpty) {
  LastTime = 0x1000;
  push(0, {syncAt(0x1000), adc(0x1100, 1), adc(0x1300, 2)});
  push(1, {syncAt(0x1000), adc(0x1100, 3), pileup(0x1200)});
  push(2, {syncAt(0x1000), adc(0x1250, 4), pauseAt(0x1300)});

  EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, 3), MERGE_IN_STEP);

  EXPECT_EQ(pending(), (Items{syncAt(0x1000), adc(0x1100, 3), adc(0x1100, 1), pileup(0x1200)}));
  EXPECT_EQ(Stats[MERGE_STAT_SYNC], 1);
  EXPECT_EQ(Stats[MERGE_STAT_ADC], 2);
  EXPECT_EQ(Stats[MERGE_STAT_PILEUP], 1);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_OUT], 4);
  EXPECT_EQ(Stats[MERGE_STAT_QUEUE_EMPTY], 1);
  EXPECT_EQ(Queues[0].time, 0x1300u);
  EXPECT_EQ(Queues[2].time, 0x1250u);
  EXPECT_TRUE(shipped().empty()) << "fewer than 255 items wait in the event buffer";

  // The waiting items go out in order once the empty stream has more.
  push(1, {adc(0x1400, 5)});
  EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, 3), MERGE_IN_STEP);
  Items after = pending();
  after.erase(after.begin(), after.begin() + 4);
  EXPECT_EQ(after, (Items{adc(0x1250, 4)}))
      << "the Pause (equal in time to queue 0's item, later slot) is consumed without output; queue 2 is then empty";
  EXPECT_EQ(Stats[MERGE_STAT_PAUSE], 1);
}

TEST_F(MergeOrder, EqualTimesGoToTheLaterSlotUnlessItIsASyncPulse) {
  struct Case {
    const char* name;
    Item slot0, slot1;
    Item first;
  } const cases[] = {
      {"two ADC items: slot 1 first", adc(0x500, 10), adc(0x500, 11), adc(0x500, 11)},
      {"Sync Pulse in slot 0, ADC in slot 1", syncAt(0x500), adc(0x500, 11), adc(0x500, 11)},
      {"ADC in slot 0, Sync Pulse in slot 1", adc(0x500, 10), syncAt(0x500), adc(0x500, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useQueues(2);
    ItemBufferLen = 0;
    pOutput = Output;
    push(0, {c.slot0, adc(0x900)});
    push(1, {c.slot1, adc(0x900)});
    EXPECT_EQ(outputData(), 0);
    ASSERT_FALSE(pending().empty());
    EXPECT_EQ(pending()[0], c.first);
  }
}

// In step the pass picks among queues whose front times collide often; its
// order must be that of the sweep: the oldest item, and at equal times the
// item of the last slot. Queue counts that fill the pass's tournament
// differently: two, three (one unused leaf) and six.
TEST_F(MergeOrder, ManyEqualTimesFollowTheSlotRule) {
  for (const int streamCount : {2, 3, 6}) {
    SCOPED_TRACE(streamCount);
    SetUp();
    constexpr std::size_t kPerStream = 150;
    useQueues(streamCount);
    std::mt19937 random(1213);
    std::vector<Items> streams(static_cast<std::size_t>(streamCount));
    for (int k = 0; k < streamCount; ++k) {
      std::uint32_t stamp = 0x1000;
      for (std::size_t i = 0; i < kPerStream; ++i) {
        stamp += random() % 3;  // equal times within and across streams
        streams[k].push_back(adc(stamp, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i)));
      }
      push(k, streams[k]);
    }
    Items expected;
    std::vector<std::size_t> at(static_cast<std::size_t>(streamCount));
    for (;;) {
      int pick = 0;
      for (int k = 1; k < streamCount; ++k)
        if (streams[k][at[k]].second <= streams[pick][at[pick]].second) pick = k;
      expected.push_back(streams[pick][at[pick]++]);
      if (at[pick] == kPerStream) break;  // the pass waits for that queue
    }

    EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, streamCount), MERGE_IN_STEP);
    Items out;
    for (const auto& shippedEvent : shipped()) {
      for (std::size_t i = 0; i + 1 < shippedEvent.size(); i += 2) out.emplace_back(shippedEvent[i], shippedEvent[i + 1]);
    }
    const Items waiting = pending();
    out.insert(out.end(), waiting.begin(), waiting.end());
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "item " << i;
    EXPECT_EQ(Stats[MERGE_STAT_QUEUE_EMPTY], 1);
  }
}

// A pass outputs long runs of items without stepping through outputData one
// item at a time; what it leaves must be exactly what that would leave: the
// same items in the same events, the same counters, and queues standing at
// the same place with the same units handed back. The queues start at odd
// places in a buffer of 700 items, so the runs cross page boundaries and the
// buffer's end, and unit boundaries fall between them; Pileup items, a
// Pause and an item out of order end or interrupt runs.
TEST_F(MergeOrder, RunsLeaveWhatOneItemAtATimeLeaves) {
  for (const int streamCount : {1, 2, 6}) {
    SCOPED_TRACE(streamCount);
    SetUp();
    constexpr int kQueueCapacity = 700;
    constexpr std::size_t kPerStream = 400;
    useQueues(streamCount, kQueueCapacity);
    std::mt19937 random(1312);
    for (int k = 0; k < streamCount; ++k) {
      push(k, Items(static_cast<std::size_t>(500 + 37 * k), adc(0)));  // stepped past, as earlier passes would
      while (Queues[k].empty == 0) ASSERT_EQ(advanceQueue(&Queues[k]), 0);
      Items stream;
      std::uint32_t stamp = 0x1000;
      for (std::size_t i = 0; i < kPerStream; ++i) {
        stamp += random() % 3;
        if (k == 0 && i == 350)
          stream.push_back(adc(stamp - 40));  // older than what went out before it
        else if (k == streamCount - 1 && i == 120)
          stream.push_back(pauseAt(stamp));
        else if (random() % 16 == 0)
          stream.push_back(pileup(stamp));
        else
          stream.push_back(adc(stamp, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(i)));
      }
      push(k, stream);
    }
    LastTime = 0x1000;

    struct Outcome {
      int state;
      Items items;
      std::vector<int> stats;
      std::vector<MergeQueue> queues;
      std::vector<int> drained;
      std::uint64_t lastTime;
    };
    const auto outcome = [&](int state) {
      Outcome o{state, {}, {}, {}, {}, LastTime};
      for (const auto& shippedEvent : shipped())
        for (std::size_t i = 0; i + 1 < shippedEvent.size(); i += 2) o.items.emplace_back(shippedEvent[i], shippedEvent[i + 1]);
      const Items waiting = pending();
      o.items.insert(o.items.end(), waiting.begin(), waiting.end());
      for (const auto& c : Stats) o.stats.push_back(c.load());
      o.queues.assign(Queues, Queues + streamCount);
      o.drained.assign(aspDrained, aspDrained + streamCount);
      return o;
    };
    // Both ways start from the same queues, counters and empty event.
    MergeQueue queues[MERGE_MAX_SLOTS];
    std::copy(Queues, Queues + MERGE_MAX_SLOTS, queues);
    int drained[MERGE_MAX_SLOTS];
    std::copy(aspDrained, aspDrained + MERGE_MAX_SLOTS, drained);
    std::vector<int> stats;
    for (const auto& c : Stats) stats.push_back(c.load());
    const auto restart = [&] {
      std::copy(queues, queues + MERGE_MAX_SLOTS, Queues);
      std::copy(drained, drained + MERGE_MAX_SLOTS, aspDrained);
      for (std::size_t i = 0; i < stats.size(); ++i) Stats[i] = stats[i];
      LastTime = 0x1000;
      ItemBufferLen = ItemBufferMarkers = 0;
      pOutput = Output;
    };

    const Outcome run = outcome(Merge_mergeStreams(MERGE_IN_STEP, streamCount));
    restart();
    int result = 0;
    while ((result = outputData()) == 0) {
    }
    const Outcome step = outcome(result == -3 ? MERGE_FIND_NEXT_SYNC : result == -1 ? MERGE_FIND_ANY_SYNC : MERGE_IN_STEP);
    EXPECT_EQ(run.state, step.state);
    EXPECT_EQ(Stats[MERGE_STAT_OUT_OF_ORDER] - stats[MERGE_STAT_OUT_OF_ORDER], 1) << "the pass ends at the item out of order";
    ASSERT_GT(run.items.size(), 255u) << "the runs must ship events";
    ASSERT_EQ(run.items.size(), step.items.size());
    for (std::size_t i = 0; i < run.items.size(); ++i) ASSERT_EQ(run.items[i], step.items[i]) << "item " << i;
    EXPECT_EQ(run.stats, step.stats);
    EXPECT_EQ(run.drained, step.drained);
    EXPECT_EQ(run.lastTime, step.lastTime);
    for (int k = 0; k < streamCount; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(run.queues[k].front, step.queues[k].front);
      EXPECT_EQ(run.queues[k].taken, step.queues[k].taken);
      EXPECT_EQ(run.queues[k].time, step.queues[k].time);
      EXPECT_EQ(run.queues[k].type, step.queues[k].type);
      EXPECT_EQ(run.queues[k].full, step.queues[k].full);
      EXPECT_EQ(run.queues[k].empty, step.queues[k].empty);
    }
  }
}

// What ends a pass, and the state it leaves.
TEST_F(MergeOrder, ResultsThatEndAPass) {
  struct Case {
    const char* name;
    Items q0, q1;
    std::uint64_t lastTime;
    int result, state;
    int outOfOrder, queueEmpty;
  } const cases[] = {
      {"a queue is empty: nothing written", {adc(0x100)}, {}, 0, -2, MERGE_IN_STEP, 0, 1},
      {"Unknown oldest item: not consumed", {unknownItem()}, {adc(0x100)}, 0, -1, MERGE_FIND_ANY_SYNC, 0, 0},
      {"older than LastTime by 1", {adc(0x0FFF)}, {adc(0x2000)}, 0x1000, -3, MERGE_FIND_NEXT_SYNC, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& s : Stats) s = 0;
    useQueues(2);
    ItemBufferLen = 0;
    pOutput = Output;
    push(0, c.q0);
    push(1, c.q1);
    LastTime = c.lastTime;
    const std::uint8_t* front0 = Queues[0].front;
    EXPECT_EQ(outputData(), c.result);
    EXPECT_EQ(ItemBufferLen, 0);
    EXPECT_EQ(Queues[0].front, front0) << "nothing consumed";
    EXPECT_EQ(LastTime, c.lastTime) << "LastTime kept";
    EXPECT_EQ(Stats[MERGE_STAT_OUT_OF_ORDER], c.outOfOrder);
    EXPECT_EQ(Stats[MERGE_STAT_QUEUE_EMPTY], c.queueEmpty);
    EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, 2), c.state);
  }
}

TEST_F(MergeOrder, NoQueuesInUse) {
  global_numAsps = 0;
  MergeQueue* selected = nullptr;
  EXPECT_EQ(oldest(&selected), -1);
  EXPECT_EQ(outputData(), -1);
  EXPECT_EQ(findFirstSync(MERGE_FIND_ANY_SYNC), 1);
}

TEST_F(MergeOrder, FrontEqualToLastTimeIsAccepted) {
  useQueues(1);
  push(0, {adc(0x1000), adc(0x2000)});
  LastTime = 0x1000;
  EXPECT_EQ(outputData(), 0);
  EXPECT_EQ(pending(), (Items{adc(0x1000)}));
  EXPECT_EQ(Stats[MERGE_STAT_OUT_OF_ORDER], 0);
}

TEST_F(MergeOrder, OutputAllDecidesWhichSyncAndPauseItemsAreWritten) {
  struct Case {
    int outputAll;
    Items expected;
  } const cases[] = {
      {0, {syncAt(0x1000), resumeAt(0x1300)}},
      {1, {syncAt(0x1000), syncAt(0x1000), syncAt(0x1000), pauseAt(0x1200), resumeAt(0x1300)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputAll);
    for (auto& s : Stats) s = 0;
    useQueues(3);
    ItemBufferLen = 0;
    pOutput = Output;
    outputAllFlag = c.outputAll;
    push(0, {syncAt(0x1000), pauseAt(0x1200), adc(0x9000)});
    push(1, {syncAt(0x1000), resumeAt(0x1300), adc(0x9000)});
    push(2, {syncAt(0x1000), adc(0x9000)});
    EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, 3), MERGE_IN_STEP);
    Items got = pending();
    got.resize(std::min(got.size(), c.expected.size()));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(Stats[MERGE_STAT_SYNC], 1) << "one Sync Pulse processed for all streams";
    EXPECT_EQ(Stats[MERGE_STAT_PAUSE], 1);
    EXPECT_EQ(Stats[MERGE_STAT_RESUME], 1);
  }
}

TEST_F(MergeOrder, SyncPulseSetsTheTimeFrame) {
  useQueues(1);
  push(0, {syncAt(0x123450000010), adc(0x20)});
  EXPECT_EQ(outputData(), 0);
  EXPECT_EQ(TimeFrame.LastSync, 0x123450000010u);
  EXPECT_EQ(TimeFrame.HighBits, 0x123450000000u);
  EXPECT_EQ(TimeFrame.NextSync, 0x123450010010u);
  EXPECT_EQ(TimeFrame.AltHighBits, 0x123450000000u);
  EXPECT_EQ(TimeFrame.SyncBits, 0x10u);
  EXPECT_EQ(Queues[0].time, 0x123450000020u) << "the next front is decoded in the new frame";
}

TEST_F(MergeOrder, ResumeRebuildsTheFrameKeepingTheSyncPhase) {
  useQueues(1);
  Merge_setTimeFrame(0x400001234);  // SyncBits 0x1234
  LastTime = 0x400001234;
  push(0, {resumeAt(0x500001000), adc(0x0FFFFF00), adc(0x00000100), adc(0x00001234)});
  EXPECT_EQ(outputData(), 0);
  EXPECT_EQ(TimeFrame.LastSync, 0x4FFFF1234u);
  EXPECT_EQ(TimeFrame.HighBits, 0x4F0000000u);
  EXPECT_EQ(TimeFrame.AltHighBits, 0x500000000u);
  EXPECT_EQ(TimeFrame.SyncBits, 0x1234u) << "only Sync Pulses set the phase";
  EXPECT_EQ(pending(), (Items{resumeAt(0x500001000)}));
  struct {
    std::uint32_t stamp;
    std::uint64_t time;
  } const fronts[] = {
      {0x0FFFFF00, 0x4FFFFFF00},
      {0x00000100, 0x500000100},
      {0x00001234, 0x500001234},  // low bits equal to SyncBits take AltHighBits
  };
  for (const auto& f : fronts) {
    SCOPED_TRACE(f.stamp);
    EXPECT_EQ(Queues[0].time, f.time);
    MergeQueue* selected = nullptr;
    LastTime = 0;
    ASSERT_EQ(oldest(&selected), 0);
    advanceQueue(selected);
  }
}

// A stream that missed a Sync Pulse keeps its item: the other streams step
// past their copies of the pulse without taking it along.
TEST_F(MergeOrder, StreamWithoutTheSyncPulseLosesNothing) {
  useQueues(2);
  push(0, {syncAt(0x1000), adc(0x1200, 1)});
  push(1, {adc(0x1100, 2), adc(0x1300, 3)});
  LastTime = 0x1000;
  EXPECT_EQ(Merge_mergeStreams(MERGE_IN_STEP, 2), MERGE_IN_STEP);
  EXPECT_EQ(pending(), (Items{syncAt(0x1000), adc(0x1100, 2), adc(0x1200, 1)}));
}

// Items from several inputs, produced in units of 8 and taken in by the real
// Merge_addItems, come out as one time-ordered stream with nothing lost.
TEST_F(MergeOrder, SeveralInputsMergeIntoOneOrderedStream) {
  constexpr int kStreams = 4;
  constexpr int kUnits = 12;  // 96 items per stream, sync pulse first
  useQueues(kStreams);
  std::uint32_t counters[kStreams][2] = {};
  std::mt19937 random(20261212);
  Items all;
  for (int k = 0; k < kStreams; ++k) {
    aspProduced[k] = &counters[k][0];
    aspConsumed[k] = &counters[k][1];
    Items items{syncAt(0x10000)};
    std::uint32_t stamp = 0x10000;
    while (items.size() < kUnits * 8) {
      stamp += 1 + random() % 40;
      items.push_back(adc(stamp, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(items.size())));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      be::store32(buffers[k] + 8 * i, items[i].first);
      be::store32(buffers[k] + 8 * i + 4, items[i].second);
    }
    all.insert(all.end(), items.begin() + 1, items.end());
    be::store32(&counters[k][0], kUnits);
  }
  data_State = MERGE_FIND_ANY_SYNC;
  Merge_interrupt();
  EXPECT_EQ(data_State, MERGE_IN_STEP);

  Items out;
  for (const auto& shippedEvent : shipped()) {
    for (std::size_t i = 0; i + 1 < shippedEvent.size(); i += 2) out.emplace_back(shippedEvent[i], shippedEvent[i + 1]);
  }
  const Items waiting = pending();
  out.insert(out.end(), waiting.begin(), waiting.end());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], syncAt(0x10000));
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_LE(out[i - 1].second, out[i].second) << "item " << i;
  // Everything older than the last item of the first stream to run empty is out.
  std::sort(all.begin(), all.end(), [](const Item& a, const Item& b) { return a.second < b.second; });
  std::uint32_t firstEnd = UINT32_MAX;
  for (int k = 0; k < kStreams; ++k) firstEnd = std::min(firstEnd, be::load32(buffers[k] + 8 * (kUnits * 8 - 1) + 4));
  const auto expected = std::count_if(all.begin(), all.end(), [&](const Item& i) { return i.second < firstEnd; });
  EXPECT_GE(static_cast<long>(out.size()) - 1, expected);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], kStreams * kUnits * 8);
}

// The 255th item ships one event of 510 words; the 254th ships nothing.
TEST_F(MergeOrder, FullEventShipsAs510Words) {
  useQueues(1);
  Items items;
  for (std::uint32_t i = 0; i < 300; ++i) items.push_back(adc(0x100 + i, i & 0xFFF, i));
  push(0, items);
  for (int i = 0; i < 254; ++i) ASSERT_EQ(outputData(), 0);
  EXPECT_EQ(ItemBufferLen, 254);
  EXPECT_TRUE(rec.sent[0].empty());
  EXPECT_EQ(outputData(), 0);
  EXPECT_EQ(ItemBufferLen, 0);
  EXPECT_EQ(EventBufferLen, 0);
  EXPECT_EQ(pOutput, Output);
  EXPECT_EQ(outputData(), 0);  // the 256th starts the next event
  EXPECT_EQ(ItemBufferLen, 1);

  const auto events = shipped();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 510u);
  for (std::size_t i = 0; i < 255; ++i) {
    ASSERT_EQ(events[0][2 * i], items[i].first) << "item " << i;
    ASSERT_EQ(events[0][2 * i + 1], items[i].second) << "item " << i;
  }
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_OUT], 256);
}

// Whatever the count says, an item never lands past the event.
TEST_F(MergeOrder, OutputItemNeverWritesPastTheEvent) {
  const std::uint8_t item[8] = {0xC0, 0, 0, 1, 0, 0, 0, 2};
  ItemBufferLen = MERGE_EVENT_ITEMS;  // corrupted from outside
  pOutput = Output + 2 * MERGE_EVENT_ITEMS;
  eventBuffer[2 * MERGE_EVENT_ITEMS] = 0xDEADBEEF;
  outputItem(item);
  EXPECT_EQ(eventBuffer[2 * MERGE_EVENT_ITEMS], 0xDEADBEEFu);
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_OUT], 0);
}

}  // namespace
