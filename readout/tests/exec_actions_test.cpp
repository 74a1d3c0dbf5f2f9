// The exec's action tables against the real modules on the simulated node:
// run-state transitions, undefined codes, the acknowledge and stream status
// replies, user events, the raw data file and the pause switch.
#include <gtest/gtest.h>

#include <vector>

#include "exec/dacqLife.h"
#include "output/blockFormat.h"
#include "readout/tests/exec_fixture.h"
#include "readout/x2vb.h"
#include "sim/vxiCrateData.h"
#include "core/byteorder.h"
#include "output/blockParse.h"

namespace {

// Record types and words of a shipped MBS block.
struct Shipped {
  std::vector<int> types;
  std::vector<std::vector<std::uint32_t>> events;
};
Shipped parse(const Bytes& block) {
  Shipped shipped;
  BlockInfo info;
  int result = blockParse(block.data(), block.size(), blockfmt::MBS, -1, &info, [&](const BlockRecord& r) {
    shipped.types.push_back(r.type);
    if (r.type != 1) return;
    std::vector<std::uint32_t> words;
    for (int i = 0; i < r.words; ++i) words.push_back(be::load32(r.data + 4 * i));
    shipped.events.push_back(words);
  });
  EXPECT_EQ(result, 0) << info.error;
  return shipped;
}

// The state table walked step by step: internal and published state after
// each SIGUSR1 action.
TEST_F(ExecTest, RunStatesFollowTheActions) {
  struct Step {
    const char* name;
    int code;
    int internal;
    int published;
  };
  const Step steps[] = {
      {"go right after start-up does nothing", 2, 0, 0},
      {"set up publishes 1 only", 3, 0, 1},
      {"stop", 1, 1, 1},
      {"set up while stopped", 3, 1, 1},
      {"go", 2, 2, 2},
      {"set up while going does nothing", 3, 2, 2},
      {"flush while going", 15, 3, 2},
      {"go while flushing does nothing", 2, 3, 2},
      {"stop after flush", 1, 1, 1},
      {"flush while stopped does nothing", 15, 1, 1},
      {"reset publishes 1", 9, 1, 1},
      {"go", 2, 2, 2},
      {"reset while going keeps the internal state", 9, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    usr1(step.code);
    EXPECT_EQ(DACQ_State, step.internal);
    EXPECT_EQ(published(), step.published);
    EXPECT_EQ(action(), 0);
  }
}

// A set-up refused for a buffer too small for one event is refused to the
// run control, and go refuses (the state stays stopped) until a set-up works.
// The refused go changes nothing: the last run's counters and event number
// stay as they were.
TEST_F(ExecTest, RefusedSetUpRefusesGoUntilASetUpWorks) {
  assignNetInt("X2VB_BufferSize", 0, 1, 65);
  std::string out = usr1(3);
  EXPECT_TRUE(dacq_refused());
  EXPECT_NE(out.find("set-up refused: X2VB buffer size 65 bytes is too small for one event"), std::string::npos) << out;
  usr1(1);
  EXPECT_FALSE(dacq_refused());
  Stats[2] = 7;  // events the last run handed on
  DACQ_UpdateStats();
  EventNumber = 7;
  out = usr1(2);
  EXPECT_TRUE(dacq_refused());
  EXPECT_NE(out.find("go refused: the X2VB module is not set up"), std::string::npos) << out;
  EXPECT_EQ(out.find("counters now cleared"), std::string::npos) << out;
  EXPECT_EQ(Stats[2].load(), 7);
  int published_events = 0;
  readNetInt("DACQ_Stats", 2, 1, &published_events);
  EXPECT_EQ(published_events, 7);
  EXPECT_EQ(EventNumber, 7u);
  EXPECT_EQ(DACQ_State, DACQ_STATE_STOPPED);
  EXPECT_EQ(published(), DACQ_STATE_STOPPED);
  assignNetInt("X2VB_BufferSize", 0, 1, 0);
  usr1(3);
  EXPECT_FALSE(dacq_refused());
  usr1(2);
  EXPECT_FALSE(dacq_refused());
  EXPECT_EQ(DACQ_State, DACQ_STATE_GOING);
}

// go writes the start marker, a user event goes into the block, and stop
// ships the block with the stop marker behind the event.
TEST_F(ExecTest, StopWhileGoingShipsTheBlockAfterTheStopMarker) {
  DACQ_NetWrite(dacq_TxEnable, 1);
  startRun();
  usr2(10);
  usr2(11, "  1f 20 zz 5");
  EXPECT_EQ(UserEventBufferlen, 2);
  usr2(12);
  usr2(12);  // the user event is kept and can be injected again
  EXPECT_TRUE(rec.sent[0].empty());
  usr1(1);
  EXPECT_EQ(DACQ_State, 1);
  EXPECT_EQ(published(), 1);
  ASSERT_EQ(rec.sent[0].size(), 1u);
  Shipped shipped = parse(rec.sent[0][0]);
  EXPECT_EQ(shipped.types, (std::vector<int>{14, 1, 1, 15}));
  ASSERT_EQ(shipped.events.size(), 2u);
  EXPECT_EQ(shipped.events[0], (std::vector<std::uint32_t>{0x1F, 0x20}));
  // A second stop ships nothing more.
  usr1(1);
  EXPECT_EQ(rec.sent[0].size(), 1u);
}

// A reset while going rebuilds the ring: what the module had taken goes
// into the run's block first instead of being wiped out unread.
TEST_F(ExecTest, ResetWhileGoingKeepsWhatTheModuleTook) {
  DACQ_NetWrite(dacq_TxEnable, 1);
  startRun();
  VxiEvent event;
  event.blocks.push_back(VxiCrateBlock{.items = {0x01010005}});
  std::vector<std::uint32_t> words;
  vxi_event_words(event, words);
  for (std::size_t i = 0; i < words.size(); ++i) be::store32(X2VB_MappedRamBase + 4 * i, words[i]);
  X2VB_write_list(0, X2VB_ENTRY_COUNT, static_cast<std::uint16_t>(words.size()));
  X2VB_write_list(0, X2VB_ENTRY_STATUS, 1);
  usr1(9);
  EXPECT_EQ(DACQ_State, DACQ_STATE_GOING);
  EXPECT_EQ(published(), DACQ_STATE_STOPPED);
  EXPECT_EQ(X2VB_read_list(0, X2VB_ENTRY_STATUS), 0) << "the ring was rebuilt";
  usr1(1);
  ASSERT_EQ(rec.sent[0].size(), 1u);
  Shipped shipped = parse(rec.sent[0][0]);
  EXPECT_EQ(shipped.types, (std::vector<int>{14, 1, 15}));
  ASSERT_EQ(shipped.events.size(), 1u);
  EXPECT_EQ(shipped.events[0].back(), 0x01010005u);
}

// A stop after a flush ends the run as a stop while going does: the events in
// the block go out behind the stop marker. (They used to stay in the block,
// with no marker, until the next go's block header threw them away.)
TEST_F(ExecTest, StopAfterFlushShipsTheBlockWithItsStopMarker) {
  DACQ_NetWrite(dacq_TxEnable, 1);
  startRun();
  usr2(10);
  usr2(11, "7");
  usr2(12);
  usr1(15);  // flush
  EXPECT_EQ(DACQ_State, 3);
  usr1(1);
  ASSERT_EQ(rec.sent[0].size(), 1u);
  EXPECT_EQ(parse(rec.sent[0][0]).types, (std::vector<int>{14, 1, 15}));
}

// The counters a run control reads once stop has answered are final: the
// block the stop shipped is in them.
TEST_F(ExecTest, CountersArePublishedBeforeTheActionIsAnswered) {
  DACQ_NetWrite(dacq_TxEnable, 1);
  startRun();
  usr2(10);
  usr2(11, "7");
  usr2(12);
  usr1(1);
  ASSERT_EQ(rec.sent[0].size(), 1u);
  int shipped = -1;
  readNetInt("DACQ_Stats", 4, 1, &shipped);
  EXPECT_EQ(shipped, 1);
}

TEST_F(ExecTest, GoClearsCountersEventNumbersAndFaultCounts) {
  usr1(1);
  Stats[4] = 7;
  EventTagH = 3;
  sigbuscounter = 4;
  sigsegvcounter = 2;
  PauseState = 1;
  std::string out = usr1(2);
  EXPECT_NE(out.find("Data Acquisition Statistics counters now cleared"), std::string::npos);
  EXPECT_EQ(Stats[4], 0);
  EXPECT_EQ(DACQ_NetRead(StatsMem[4]), 0);
  EXPECT_EQ(EventTagH, 0);
  EXPECT_EQ(sigbuscounter + sigsegvcounter, 0);
  EXPECT_EQ(PauseState, 0);
}

TEST_F(ExecTest, UndefinedCodesPrintTheirLineAndAreCleared) {
  struct Case {
    int sig;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {SIGUSR1, 4, "Undefined action requested SIGUSR1 (4)\n"},
      {SIGUSR1, 16, "Undefined action requested SIGUSR1 (16)\n"},
      {SIGUSR1, -1, "Undefined action requested SIGUSR1 (-1)\n"},
      {SIGUSR2, 15, "Undefined action requested SIGUSR2 (15)\n"},
      {SIGUSR2, 22, "Undefined action requested SIGUSR2 (22)\n"},
      {SIGUSR2, -7, "Undefined action requested SIGUSR2 (-7)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(act(c.sig, c.code), c.line);
    EXPECT_EQ(action(), 0);
  }
}

TEST_F(ExecTest, UnexpectedSignalLeavesTheActionCode) {
  EXPECT_EQ(act(0, 5), "Unexpected signal received (0)\n");
  EXPECT_EQ(action(), 5);
}

TEST_F(ExecTest, AcknowledgeWritesItsWordBigEndian) {
  usr2(19);
  EXPECT_EQ(std::vector<unsigned char>(exec_Response, exec_Response + 4),
            (std::vector<unsigned char>{0xAA, 0x55, 0x55, 0xAA}));
  EXPECT_EQ(action(), 0);
}

// Status replies: decimal text in EXEC_Parameter; a stream in mode 4 that
// reports no connection is switched off, any other mode keeps its switch.
TEST_F(ExecTest, StreamStatusReplies) {
  struct Case {
    const char* name;
    int code;
    int mode;
    int* XferModeGlobal;
    int** enable;
    int expected_enable;
  };
  const Case cases[] = {
      {"tape server in mode 4", 20, 4, &XferMode, &dacq_TxEnable, 0},
      {"tape server in mode 3", 20, 3, &XferMode, &dacq_TxEnable, 1},
      {"event builder in mode 4", 21, 4, &EBXferMode, &dacq_EBTxEnable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *c.XferModeGlobal = c.mode;
    DACQ_NetWrite(*c.enable, 1);
    usr2(c.code, "stale");
    EXPECT_STREQ(exec_Parameter, "0");
    EXPECT_EQ(DACQ_NetRead(*c.enable), c.expected_enable);
    EXPECT_EQ(action(), 0);
  }
}

TEST_F(ExecTest, UserEventActionsDoNothingUnlessGoing) {
  usr1(1);
  UserEventBufferlen = 3;
  usr2(10);
  usr2(11, "1 2");
  EXPECT_EQ(UserEventBufferlen, 3);
  EventBufferLen = 0;
  usr2(12);
  EXPECT_EQ(EventBufferLen, 0);
}

// The event holds 256 words: further words are refused, never stored past
// its end.
TEST_F(ExecTest, UserEventIsBoundedAt256Words) {
  startRun();
  usr2(10);
  std::string text;
  for (int i = 0; i < 30; ++i) text += "a ";
  for (int call = 0; call < 8; ++call) usr2(11, text.c_str());  // 240 words
  std::string out = usr2(11, text.c_str());                    // 16 fit, 14 refused
  EXPECT_EQ(UserEventBufferlen, DACQ_USER_EVENT_WORDS);
  EXPECT_EQ(out, "User event full at 256 words: 14 more words refused\n");
  EXPECT_EQ(UserEventBuffer[255], 0xAu);
  usr2(12);
  EXPECT_EQ(EventBufferLen, DACQ_USER_EVENT_WORDS);
}

TEST(UserEventWords, ParsingStopsAtTheFirstNonNumber) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {"  1f 20 zz 5", {0x1F, 0x20}},
      {"", {}},
      {"   ", {}},
      {"ffffffff 0", {0xFFFFFFFF, 0}},
      {"7", {7}},
      {"12 34   56", {0x12, 0x34, 0x56}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UserEventBufferlen = 0;
    DACQ_user_event_add(c.text);
    EXPECT_EQ(std::vector<std::uint32_t>(UserEventBuffer, UserEventBuffer + UserEventBufferlen), c.words);
  }
}

// Opening a second file closes the first (its buffered bytes reach the disk);
// closing with no file open does nothing.
TEST_F(ExecTest, RawDataFileOpenAndClose) {
  std::string first = testkit_dir() + "/raw1";
  std::string second = testkit_dir() + "/raw2";
  assignNetString("RawDataStorage", 0, 1, first.c_str());
  std::string out = usr2(8);
  ASSERT_NE(RawFilehandle, nullptr);
  EXPECT_EQ(out, "Raw data storage on " + first + " (" + std::to_string(fileno(RawFilehandle)) + ")\n");
  std::fputs("buffered", RawFilehandle);
  assignNetString("RawDataStorage", 0, 1, second.c_str());
  usr2(8);
  EXPECT_EQ(exec_read_file(first), "buffered");
  usr2(9);
  EXPECT_EQ(RawFilehandle, nullptr);
  usr2(9);
  EXPECT_EQ(RawFilehandle, nullptr);
  EXPECT_EQ(action(), 0);

  assignNetString("RawDataStorage", 0, 1, (testkit_dir() + "/no/such/dir").c_str());
  out = usr2(8);
  EXPECT_EQ(RawFilehandle, nullptr);
  EXPECT_NE(out.find(" (0)\n"), std::string::npos) << out;
}

TEST_F(ExecTest, PauseTogglesAndStopOrGoClearIt) {
  usr2(7);
  EXPECT_EQ(PauseState, 1);
  usr2(7);
  EXPECT_EQ(PauseState, 0);
  usr2(7);
  usr1(1);
  EXPECT_EQ(PauseState, 0);
}

// A data-ready signal while paused publishes the counters without reading
// the bridge; EXEC_Action is left as it is.
TEST_F(ExecTest, DataReadyPublishesCountersAndLeavesTheAction) {
  PauseState = 1;
  Stats[3] = 42;
  act(SIGINT, 6);
  EXPECT_EQ(DACQ_NetRead(StatsMem[3]), 42);
  EXPECT_EQ(action(), 6);
}

TEST_F(ExecTest, TraceLinesNameTheSignalAndAction) {
  DACQ_NetWrite(dacq_Trace, 1);
  EXPECT_EQ(usr1(14), "received SIGUSR1 - action 14\n");
  EXPECT_EQ(usr2(0), "received SIGUSR2 - action 0\n");
  PauseState = 1;
  EXPECT_EQ(act(SIGINT, 0), "received SIGINT\n");
}

// The poll step raises a data-ready signal itself only while going, with
// nothing pending and no action waiting.
TEST_F(ExecTest, PollStepInjectsDataReadyOnlyWhenIdleAndGoing) {
  struct Case {
    const char* name;
    int pollTicks, state, pending, action;
    int expectedPending;
  };
  const Case cases[] = {
      {"polling while going", 35, 2, 0, 0, 1},
      {"interrupts, not polling", 32, 2, 0, 0, 0},
      {"not going", 35, 1, 0, 0, 0},
      {"a signal is pending", 35, 2, 1, 0, 1},
      {"an action waits", 35, 2, 0, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DACQ_NetWrite(dacq_PollTicks, c.pollTicks);
    DACQ_NetWrite(dacq_State, c.state);
    DACQ_NetWrite(exec_Action, c.action);
    signal_occurred = c.pending;
    sigint_occurred = c.pending;
    DACQ_poll_step();
    EXPECT_EQ(signal_occurred, c.expectedPending);
    EXPECT_EQ(sigint_occurred, c.expectedPending);
  }
  signal_occurred = 0;
  sigint_occurred = 0;
}

}  // namespace
