// The merger's action tables: run states, undefined codes and the
// acknowledgement, stream status, the raw data file, user events, the
// configuration hooks, set-up and reset of the merge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "exec/dacqLife.h"
#include "output/blockParse.h"

#include "exec_fixture.h"

namespace {

using MergerActions = MergerExecTest;

TEST_F(MergerActions, SetUpAtStartAndTheWayToGoing) {
  EXPECT_NE(startupOut.find("KOVRA Data Merging Merge setup complete\n"), std::string::npos) << startupOut;
  EXPECT_EQ(Merge_HasBeenSetup, 1);
  EXPECT_EQ(netInt("Merge_HasBeenSetup"), 1);

  usr1(2);  // go right after the start does nothing
  EXPECT_EQ(DACQ_State, DACQ_STATE_START);
  EXPECT_EQ(published(), DACQ_STATE_START);

  usr1(3);  // set up: published 1, internal state unchanged
  EXPECT_EQ(published(), DACQ_STATE_STOPPED);
  EXPECT_EQ(DACQ_State, DACQ_STATE_START);

  usr1(1);
  EXPECT_EQ(DACQ_State, DACQ_STATE_STOPPED);
  Stats[3] = 9;
  std::string out = usr1(2);
  EXPECT_EQ(DACQ_State, DACQ_STATE_GOING);
  EXPECT_EQ(published(), DACQ_STATE_GOING);
  EXPECT_EQ(Stats[3], 0) << "go clears the counters";
  EXPECT_NE(out.find("Data Acquisition Statistics counters now cleared\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Merge state now Going\n"), std::string::npos) << out;

  usr1(3);  // set up while going: refused
  EXPECT_EQ(published(), DACQ_STATE_GOING);

  rec = RecordingLink{};
  usr2(11, "1 2");  // a user event, so that the block holds an event
  usr2(12);
  EXPECT_EQ(rec.sent[0].size(), 0u);
  out = usr1(1);
  EXPECT_NE(out.find("Merge state now Stopped\n"), std::string::npos) << out;
  EXPECT_EQ(DACQ_State, DACQ_STATE_STOPPED);
  EXPECT_EQ(published(), DACQ_STATE_STOPPED);
  EXPECT_EQ(rec.sent[0].size(), 1u) << "stop ships the block";
}

TEST_F(MergerActions, GoReadsTheRunSwitches) {
  assignNetInt("Verbose1", 0, 1, 1);
  assignNetInt("Verbose3", 0, 1, 3);
  assignNetInt("DACQ_PileupRate", 0, 1, 40);
  startRun();
  EXPECT_EQ(Verbose1, 1);
  EXPECT_EQ(Verbose2, 0);
  EXPECT_EQ(Verbose3, 3);
  EXPECT_EQ(PileupRate, 40);
}

TEST_F(MergerActions, UndefinedCodesAreReportedAndAcknowledged) {
  struct Case {
    int sig;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {SIGUSR1, 4, "Undefined action requested SIGUSR1 (4)\n"},
      {SIGUSR1, 14, "Undefined action requested SIGUSR1 (14)\n"},
      {SIGUSR1, 15, "Undefined action requested SIGUSR1 (15)\n"},
      {SIGUSR1, -3, "Undefined action requested SIGUSR1 (-3)\n"},
      {SIGUSR2, 15, "Undefined action requested SIGUSR2 (15)\n"},
      {SIGUSR2, 22, "Undefined action requested SIGUSR2 (22)\n"},
  };
  for (const Case& c : cases) {
    std::string out = act(c.sig, c.code);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(action(), 0) << c.code;
  }
  // Defined codes are acknowledged too; SIGINT leaves the code alone.
  usr2(4);
  EXPECT_EQ(action(), 0);
  DACQ_NetWrite(exec_Action, 6);
  Signal = SIGINT;
  testkit_capture_stdout([] { DACQ_handle_signal(); });
  EXPECT_EQ(action(), 6);
}

TEST_F(MergerActions, UnexpectedSignal) {
  std::string out = act(SIGHUP, 0);
  EXPECT_NE(out.find("Unexpected signal received (" + std::to_string(SIGHUP) + ")\n"), std::string::npos) << out;
}

TEST_F(MergerActions, ConfigurationHooks) {
  struct Case {
    int poll, delay, pollAfter, delayAfter;
  };
  const Case cases[] = {{99, 99, 20000, 2000}, {100, 100, 100, 100}, {0, 500, 20000, 500}};
  for (const Case& c : cases) {
    DACQ_NetWrite(dacq_PollTicks, c.poll);
    DACQ_NetWrite(dacq_DelayTicks, c.delay);
    std::string out = usr1(12);
    EXPECT_EQ(netInt("DACQ_PollTicks"), c.pollAfter) << c.poll;
    EXPECT_EQ(netInt("DACQ_DelayTicks"), c.delayAfter) << c.delay;
    EXPECT_NE(out.find("Hardware configuration cleared\n"), std::string::npos) << out;
  }
  EXPECT_NE(usr2(4).find("End of configuration\n"), std::string::npos);
}

TEST_F(MergerActions, StreamStatusAndCloseInModeFour) {
  // No tape server is connected: status 0 in the parameter; only mode 4
  // switches the stream off.
  DACQ_NetWrite(dacq_TxEnable, 1);
  XferMode = 3;
  usr2(20);
  char text[65] = {};
  readNetString("EXEC_Parameter", 0, 1, text);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(netInt("DACQ_TxEnable"), 1);
  XferMode = 4;
  usr2(20);
  EXPECT_EQ(netInt("DACQ_TxEnable"), 0);

  DACQ_NetWrite(dacq_EBTxEnable, 1);
  EBXferMode = 4;
  usr2(2);
  EXPECT_EQ(netInt("DACQ_EBTxEnable"), 0);
}

TEST_F(MergerActions, PauseStopsMergePassesNotTheCounterPublication) {
  startRun();
  usr2(7);
  EXPECT_EQ(PauseState, 1);
  Stats[1] = 17;
  sigint();
  EXPECT_EQ(netInt("DACQ_Stats", 1), 17);
  usr2(7);
  EXPECT_EQ(PauseState, 0);
}

TEST_F(MergerActions, RawDataFileOpenedClosedAndReopened) {
  const std::string first = testkit_dir() + "/raw1";
  const std::string second = testkit_dir() + "/raw2";
  assignNetString("RawDataStorage", 0, 1, first.c_str());
  std::string out = usr2(8);
  ASSERT_NE(RawFilehandle, nullptr);
  EXPECT_NE(out.find("Raw data storage on " + first + " ("), std::string::npos) << out;
  assignNetString("RawDataStorage", 0, 1, second.c_str());
  usr2(8);  // the first file is closed, not leaked
  ASSERT_NE(RawFilehandle, nullptr);
  usr2(9);
  EXPECT_EQ(RawFilehandle, nullptr);
  usr2(9);  // nothing open: harmless
  EXPECT_EQ(RawFilehandle, nullptr);
}

TEST_F(MergerActions, UserEventIsBoundedAndOnlyWhileGoing) {
  usr2(11, "1 2 3");  // not going: ignored
  EXPECT_EQ(UserEventBufferlen, 0);
  startRun();
  usr2(10);
  usr2(11, "  a   ff 10");
  ASSERT_EQ(UserEventBufferlen, 3);
  EXPECT_EQ(UserEventBuffer[0], 0xAu);
  EXPECT_EQ(UserEventBuffer[1], 0xFFu);
  EXPECT_EQ(UserEventBuffer[2], 0x10u);
  for (int i = 0; i < 30; ++i) usr2(11, "1 2 3 4 5 6 7 8 9 a");
  EXPECT_EQ(UserEventBufferlen, DACQ_USER_EVENT_WORDS);
  usr2(10);
  EXPECT_EQ(UserEventBufferlen, 0);
}

// A user event is written at the start of the event buffer, where merged
// items wait for their event to fill: they must survive it.
TEST_F(MergerActions, UserEventKeepsPendingItems) {
  startRun();
  EventBufferAddr[0] = 0xC0010002;
  EventBufferAddr[1] = 0x00000100;
  ItemBufferLen = 1;
  pOutput = EventBufferAddr + 2;
  usr2(10);
  usr2(11, "dead beef 1234");
  usr2(12);
  EXPECT_EQ(EventBufferAddr[0], 0xC0010002u);
  EXPECT_EQ(EventBufferAddr[1], 0x00000100u);
  EXPECT_EQ(ItemBufferLen, 1);
}

// The user event is histogrammed as the words it holds (data words at even
// places); the items waiting in the event buffer only when their own event
// ships, so once.
TEST_F(MergerActions, UserEventHistogramsItsOwnItemsOnly) {
  assignNetInt("DACQ_HistEnable", 0, 1, 1);
  startRun();
  itemsWaiting(4);
  struct Case {
    const char* words;
    int examined;  // ADC Data words the histogrammer looks at
  };
  const Case cases[] = {{"c1230456 5 c0040001", 2}, {"c1230456", 1}, {"1 c1230456", 0}};
  int before = Stats[MERGE_STAT_HIST_ADC];
  for (const Case& c : cases) {
    usr2(10);
    usr2(11, c.words);
    usr2(12);
    EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC] - before, c.examined) << c.words;
    before = Stats[MERGE_STAT_HIST_ADC];
    EXPECT_EQ(ItemBufferLen, 4);
  }
  Merge_shipPending();
  EXPECT_EQ(Stats[MERGE_STAT_HIST_ADC] - before, 4);
}

// MBS blocks: run start and stop markers are records of their own.
class MergerRunMarkers : public MergerExecTest {
 protected:
  void presetNetVars() override {
    MergerExecTest::presetNetVars();
    assignNetInt("Format_Option", 0, 1, 2);
  }
  // Record types of the one block the link received (1 event, 14 start, 15 stop).
  std::vector<int> recordTypes() {
    std::vector<int> types;
    EXPECT_EQ(rec.sent[0].size(), 1u);
    if (rec.sent[0].empty()) return types;
    const Bytes& block = rec.sent[0][0];
    BlockInfo info;
    EXPECT_EQ(blockParse(block.data(), block.size(), Format_Option, static_cast<long>(block.size()), &info,
                         [&](const BlockRecord& r) { types.push_back(r.type); }),
              0)
        << info.error;
    return types;
  }
};

// Stop ships what the run merged, the partial event included, before the
// stop marker: nothing waits for the next run's first block.
TEST_F(MergerRunMarkers, StopShipsThePartialEvent) {
  startRun();
  itemsWaiting(3);
  rec = RecordingLink{};
  usr1(1);
  EXPECT_EQ(ItemBufferLen, 0);
  EXPECT_EQ(recordTypes(), (std::vector<int>{14, 1, 15}));

  rec = RecordingLink{};
  usr1(2);
  usr1(1);
  EXPECT_EQ(recordTypes(), (std::vector<int>{14, 15})) << "the next run holds none of them";
}

// Every run starts by bringing the streams into step, however the last one
// ended: in step, or waiting for a pulse after one that a restarted front
// end's clock will not reach again.
TEST_F(MergerActions, GoBringsTheStreamsIntoStepAgain) {
  for (int ended : {MERGE_IN_STEP, MERGE_FIND_NEXT_SYNC}) {
    startRun();
    data_State = ended;
    usr1(1);
    usr1(2);
    EXPECT_EQ(data_State, MERGE_FIND_ANY_SYNC) << ended;
    usr1(1);
  }
}

TEST_F(MergerActions, ResetNeedsASetUp) {
  std::string out = usr1(9);
  EXPECT_NE(out.find("KOVRA Data Merging Merge reset complete\n"), std::string::npos) << out;
  EXPECT_EQ(published(), DACQ_STATE_STOPPED);
  Merge_HasBeenSetup = 0;
  std::string err;
  testing::internal::CaptureStderr();
  usr1(9);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("********** Merge input buffers not yet set up ************\n"), std::string::npos) << err;
}

// A reset while going empties the queues: the data items waiting there, and
// those the ASPs announced but no pass took in yet, are counted and
// published with the reset's answer.
TEST_F(MergerActions, ResetWhileGoingCountsTheItemsItDrops) {
  startRun();
  for (int i = 0; i < 16; ++i) {
    be::store32(aspData[0] + 8 * i, i % 8 == 0 ? 0x80400001u : 0xC0010002u);
    be::store32(aspData[0] + 8 * i + 4, 0x100u + static_cast<unsigned>(i));
  }
  be::store32(aspProduced[0], 1);
  sigint();  // taken in; ASP 5 has nothing yet, so the items wait
  ASSERT_EQ(Queues[0].empty, 0);
  be::store32(aspProduced[0], 2);  // announced, not taken in
  const std::string out = usr1(9);
  EXPECT_NE(out.find("Merge: 14 data items waiting in the input queues dropped by a reset"), std::string::npos)
      << out;
  EXPECT_EQ(netInt("DACQ_Stats", MERGE_STAT_RESET_DROPPED), 14);
  EXPECT_EQ(be::load32(aspProduced[0]), 0u) << "the producer starts again at the buffer's start";
}

// Merge passes never run over inputs that no set-up completed, and a go
// without them is refused rather than reported as a run.
TEST_F(MergerActions, NoMergePassWithoutASetUp) {
  Merge_HasBeenSetup = 0;
  for (auto& q : Queues) q = MergeQueue{};
  for (int i = 0; i < MERGE_MAX_SLOTS; ++i) aspProduced[i] = aspConsumed[i] = nullptr;
  testing::internal::CaptureStderr();
  usr1(1);
  std::string out = usr1(2);
  EXPECT_TRUE(dacq_refused());
  sigint();
  usr1(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("********** Merge input buffers not yet set up ************\n"), std::string::npos) << err;
  EXPECT_NE(out.find("go refused"), std::string::npos) << out;
  EXPECT_EQ(DACQ_State, DACQ_STATE_STOPPED);
}

// A set-up that fails is refused with its reason; the merger is then not
// set up, go is refused and the state stays stopped, until a set-up works.
// The refused go changes nothing: the last run's counters stay readable and
// the pause switch stays as it was.
TEST_F(MergerActions, RefusedSetUpLeavesTheMergerNotSetUp) {
  struct Case {
    std::vector<int> asps;
    const char* reason;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6}, "Merge: 7 asps in use, at most 6 can be merged"},
      {{}, "No asps to initialise"},
  };
  for (const Case& c : cases) {
    for (int n = 0; n < MERGE_ASP_NUMBERS; ++n) assignNetInt("Merge_AspsInUse", n, 1, 0);
    for (int n : c.asps) assignNetInt("Merge_AspsInUse", n, 1, 1);
    testing::internal::CaptureStderr();
    std::string out = usr1(3);
    EXPECT_TRUE(dacq_refused()) << c.reason;
    EXPECT_NE(out.find(std::string("set-up refused: ") + c.reason), std::string::npos) << out;
    EXPECT_EQ(Merge_HasBeenSetup, 0);
    EXPECT_EQ(netInt("Merge_HasBeenSetup"), 0);
    usr1(1);
    EXPECT_FALSE(dacq_refused());
    Stats[4] = 5;  // blocks the last run shipped
    Stats[12] = 9;
    DACQ_UpdateStats();
    usr2(7);
    ASSERT_EQ(PauseState, 1);
    out = usr1(2);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dacq_refused()) << c.reason;
    EXPECT_NE(out.find("go refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("counters now cleared"), std::string::npos) << out;
    EXPECT_EQ(netInt("DACQ_Stats", 4), 5) << c.reason;
    EXPECT_EQ(netInt("DACQ_Stats", 12), 9) << c.reason;
    EXPECT_EQ(Stats[4].load(), 5) << c.reason;
    EXPECT_EQ(PauseState, 1) << c.reason;
    EXPECT_EQ(DACQ_State, DACQ_STATE_STOPPED);
    EXPECT_EQ(published(), DACQ_STATE_STOPPED);
    usr2(7);
  }
  assignNetInt("Merge_AspsInUse", 2, 1, 1);
  usr1(3);
  EXPECT_FALSE(dacq_refused());
  usr1(2);
  EXPECT_FALSE(dacq_refused());
  EXPECT_EQ(DACQ_State, DACQ_STATE_GOING);
}

TEST_F(MergerActions, FailedSetUpIsPublished) {
  assignNetInt("Merge_AspsInUse", 2, 1, 0);
  assignNetInt("Merge_AspsInUse", 5, 1, 0);
  testing::internal::CaptureStderr();
  std::string out = usr1(3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("No asps to initialise\n"), std::string::npos) << out;
  EXPECT_NE(err.find("********** Merge input buffers not yet set up ************\n"), std::string::npos) << err;
  EXPECT_EQ(Merge_HasBeenSetup, 0);
  EXPECT_EQ(netInt("Merge_HasBeenSetup"), 0);
}

TEST_F(MergerActions, PollStepRaisesMergePassesAboveThirtyTwoTicks) {
  struct Case {
    int ticks;
    int published;
    int pending;
  };
  const Case cases[] = {{32, 2, 0}, {33, 2, 1}, {100, 1, 0}};
  for (const Case& c : cases) {
    sigint_occurred = 0;
    signal_occurred = 0;
    DACQ_NetWrite(dacq_PollTicks, c.ticks);
    DACQ_NetWrite(dacq_State, c.published);
    DACQ_poll_step();
    EXPECT_EQ(sigint_occurred, c.pending) << c.ticks;
  }
  sigint_occurred = 0;
  signal_occurred = 0;
}

}  // namespace
