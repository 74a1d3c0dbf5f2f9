// Bringing the streams into step: the common Sync Pulse each mode finds, what
// happens to the items before it, streams that run empty, a pulse earlier
// than the last one, and a failed cache invalidation on the way.
#include <string>

#include "merger/tests/merge_fixture.h"

namespace {

using MergeSync = MergeTest;

// The target is the latest of each stream's first Sync Pulse: streams 0, 1 and 2 first show pulses
// at 0x100, 0x300 and 0x300, so the target is 0x300 and stream 0 drops its earlier pulse and ADC
// items on the way.
TEST_F(MergeSync, StreamsStopAtTheLatestFirstCommonPulse) {
  push(0, {syncAt(0x100), adc(0x150), adc(0x250), syncAt(0x300), adc(0x350)});
  push(1, {adc(0x200), syncAt(0x300), adc(0x360)});
  push(2, {syncAt(0x300), adc(0x370)});

  testing::internal::CaptureStdout();
  // One call both finds the common pulse and carries on merging in step, so the result is already
  // MERGE_IN_STEP.
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 3), MERGE_IN_STEP);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Merge: Synchronising to timestamp 300\n"), std::string::npos) << out;

  EXPECT_EQ(TimeFrame.LastSync, 0x300u);
  // One copy of the common pulse, then items in order until stream 0 runs empty.
  EXPECT_EQ(pending(), (Items{syncAt(0x300), adc(0x350)}));
  // LastTime follows the last written item; the pass stops there because stream 0 has nothing
  // after 0x350.
  EXPECT_EQ(LastTime, 0x350u);
}

// Stream 0 has no pulse at the first target 0x300, so its next pulse, 0x400, raises the target and
// streams 1 and 2 step past their 0x300 pulses to reach it.
TEST_F(MergeSync, ALaterPulseRaisesTheTarget) {
  push(0, {syncAt(0x100), adc(0x150), syncAt(0x400), adc(0x450)});
  push(1, {syncAt(0x300), adc(0x350), syncAt(0x400), adc(0x460)});
  push(2, {adc(0x200), syncAt(0x300), syncAt(0x400), adc(0x470)});
  // A result of 0 means every front now holds the common pulse; compare the 1 returned further
  // down when a stream has nothing queued.
  EXPECT_EQ(findFirstSync(MERGE_FIND_ANY_SYNC), 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Queues[k].type, MERGE_TYPE_SYNC) << k;
    EXPECT_EQ(Queues[k].time, 0x400u) << k;
  }
  EXPECT_EQ(TimeFrame.LastSync, 0x400u);
  EXPECT_EQ(LastTime, 0x400u);
  EXPECT_EQ(ItemBufferLen, 0) << "drained items are dropped without Merge_OutputAll";
}

// With the flag set, items drained while seeking the pulse are written instead of dropped, so
// adc(0x50) waits in the event.
TEST_F(MergeSync, OutputAllWritesTheDrainedItems) {
  outputAllFlag = 1;
  useQueues(2);
  push(0, {adc(0x50), syncAt(0x100)});
  push(1, {syncAt(0x100)});
  EXPECT_EQ(findFirstSync(MERGE_FIND_ANY_SYNC), 0);
  EXPECT_EQ(pending(), (Items{adc(0x50)}));
}

// MERGE_FIND_NEXT_SYNC skips pulses at the current LastSync (0x300), so all three streams stop at
// 0x400 and the ADC items between are passed over.
TEST_F(MergeSync, ModeOneLooksPastTheLastPulse) {
  Merge_setTimeFrame(0x300);
  push(0, {syncAt(0x300), adc(0x310), syncAt(0x400)});
  push(1, {syncAt(0x300), syncAt(0x400)});
  push(2, {syncAt(0x300), adc(0x320), adc(0x330), syncAt(0x400)});
  EXPECT_EQ(findFirstSync(MERGE_FIND_NEXT_SYNC), 0);
  EXPECT_EQ(TimeFrame.LastSync, 0x400u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Queues[k].time, 0x400u) << k;
}

// Stream 1 is emptied while looking for a pulse; the pass keeps MERGE_FIND_ANY_SYNC rather than
// failing, and streams 0 and 2 hold their 0x300 pulses for the next pass.
TEST_F(MergeSync, AStreamRunningEmptyKeepsTheStateUntilItsPulseArrives) {
  push(0, {syncAt(0x300), adc(0x310)});
  push(1, {adc(0x100), adc(0x200)});
  push(2, {syncAt(0x300), adc(0x330)});
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 3), MERGE_FIND_ANY_SYNC);
  EXPECT_EQ(Queues[1].empty, 1) << "stream 1 was drained looking for a pulse";
  EXPECT_EQ(Queues[0].time, 0x300u) << "stream 0 keeps its pulse";

  push(1, {syncAt(0x300), adc(0x320)});
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 3), MERGE_IN_STEP);
  EXPECT_EQ(pending(), (Items{syncAt(0x300), adc(0x310)}));
}

TEST_F(MergeSync, AnEmptyStreamAtTheStartMeansNotInStep) {
  push(0, {syncAt(0x300)});
  push(1, {syncAt(0x300)});
  EXPECT_EQ(findFirstSync(MERGE_FIND_ANY_SYNC), 1);
  EXPECT_EQ(Queues[0].time, 0x300u);
}

// A common pulse at 0x300 below LastSync 0x5000 is still taken, and it resets both LastSync and
// LastTime downward.
TEST_F(MergeSync, PulseEarlierThanTheLastOneIsAcceptedWithAWarning) {
  Merge_setTimeFrame(0x5000);
  LastTime = 0x5100;
  push(0, {syncAt(0x300), adc(0x9000)});
  push(1, {syncAt(0x300), adc(0x9000)});
  push(2, {syncAt(0x300), adc(0x9000)});
  testing::internal::CaptureStdout();
  EXPECT_EQ(findFirstSync(MERGE_FIND_ANY_SYNC), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Merge: Synchronising to a timestamp earlier than the previous one\n");
  EXPECT_EQ(TimeFrame.LastSync, 0x300u);
  EXPECT_EQ(LastTime, 0x300u);
}

// Out of order: resynchronised on the next pulse after LastSync; the items
// before it are dropped.
TEST_F(MergeSync, OutOfOrderItemLeadsToTheNextPulse) {
  // adc(0x150) after adc(0x200) is out of order; the next pass resynchronises on 0x1100, dropping
  // adc(0x150) and stream 1's adc(0x300).
  useQueues(2);
  push(0, {syncAt(0x100), adc(0x200), adc(0x150), syncAt(0x1100), adc(0x1200)});
  push(1, {syncAt(0x100), adc(0x300), syncAt(0x1100), adc(0x1300)});
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 2), MERGE_FIND_NEXT_SYNC);
  EXPECT_EQ(Stats[MERGE_STAT_OUT_OF_ORDER], 1);
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_NEXT_SYNC, 2), MERGE_IN_STEP);
  EXPECT_EQ(pending(), (Items{syncAt(0x100), adc(0x200), syncAt(0x1100), adc(0x1200)}));
}

// A failed cache invalidation ends the search without claiming the streams
// are in step; the next pass finishes it.
TEST_F(MergeSync, FailedInvalidationEndsTheSearchNotInStep) {
  useQueues(2);
  Items before;
  for (std::uint32_t i = 0; i < 520; ++i) before.push_back(adc(0x10 + i));  // crosses a page
  push(0, before);
  push(0, {syncAt(0x1000), adc(0x1100)});
  push(1, {syncAt(0x1000), adc(0x1200)});
  const int saved = fd_vmeint;
  // A descriptor of -1 makes the cache invalidation ioctl fail when stream 0's 520 items push the
  // search across a page.
  fd_vmeint = -1;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 2), MERGE_FIND_ANY_SYNC);
  // Stdout is captured and discarded; only the stderr message is checked.
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("IOCTL to invalidate cache failed"), std::string::npos);
  fd_vmeint = saved;
  // With the descriptor restored, the same search reaches the pulse at 0x1000 and merging
  // proceeds.
  EXPECT_EQ(Merge_mergeStreams(MERGE_FIND_ANY_SYNC, 2), MERGE_IN_STEP);
  EXPECT_EQ(pending(), (Items{syncAt(0x1000), adc(0x1100)}));
}

}  // namespace
