// Output blocks and event formatters: whole blocks byte for byte, room
// checks, sequence numbers, empty and oversized events, the size check.
#include <gtest/gtest.h>

#include <cstring>

#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"

namespace {

using namespace blockfmt;

class XferEventTest : public OutputTest {};

// One run holding the event 0x11112222 0x33334444 (number halves 1 and 2).
struct WorkedBlock {
  const char* name;
  int format;
  const char* bytes;  // the shipped block, EXOGAM pad excluded
  int shippedLength;
};

constexpr WorkedBlock kWorkedBlocks[] = {
    {"EXOGAM",
     EXOGAM,
     "20 45 42 59 45 44 41 54 00 00 00 05 22 06 19 99 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 0D"
     " FF 60 00 0B 00 00 00 01 00 02 00 01 00 06 11 11 22 22 33 33 44 44 FF 00 00 00",
     60},
    {"RAW", RAW, "11 11 22 22 33 33 44 44 FF FF FF FF", 12},
    {"EUROGAM", EUROGAM, "FF FF 00 0C 11 11 22 22 33 33 44 44 FF FF 00 00", 16},
    {"MBS",
     MBS,
     "00 00 00 02 00 01 00 0A 25 00 00 0E"
     " 00 00 00 08 00 01 00 0A 25 00 00 01 00 00 01 00 11 11 22 22 33 33 44 44"
     " 00 00 00 02 00 01 00 0A 25 00 00 0F FF FF FF FF",
     52},
};

TEST_F(XferEventTest, WorkedBlocksAreShippedByteForByte) {
  for (const WorkedBlock& c : kWorkedBlocks) {
    SCOPED_TRACE(c.name);
    SetUp();
    configure(c.format, 16384);
    Block_Sequence_Number = 5;
    DACQ_State = 2;
    insert_block_header();  // the EXOGAM header takes 5 before the marker resets the counter
    xfer_event(XFER_START_MARKER);
    EventNumberMSW = 1;
    EventNumberLSW = 2;
    append({0x11112222, 0x33334444});
    stop();
    ASSERT_EQ(rec.sent[0].size(), 1u);
    const Bytes& block = rec.sent[0][0];
    ASSERT_EQ(static_cast<int>(block.size()), c.shippedLength);
    const Bytes expected = hexBytes(c.bytes);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(Stats[4], 1);
    EXPECT_EQ(Stats[5], c.shippedLength);
  }
}

TEST_F(XferEventTest, RecordHeadersFollowTheEventLength) {
  configure(EUROGAM, 16384);
  insert_block_header();
  appendCounting(5);
  EXPECT_EQ(be::load32(CurrentOutputBuffer), 0xFFFF0018u);

  configure(EXOGAM, 16384);
  insert_block_header();
  EventNumberMSW = 0xAAAA;
  EventNumberLSW = 0xBBBB;
  appendCounting(3);
  const std::uint16_t expected[] = {0xFF60, 0x000D, 0x0000, 0xAAAA, 0xBBBB, 0x0001, 0x0008};
  for (int i = 0; i < 7; i++) EXPECT_EQ(be::load16(CurrentOutputBuffer + 32 + 2 * i), expected[i]) << "short " << i;
  EXPECT_EQ(ExogamOutputBufferLen, 16 + 13);
  EXPECT_EQ(OutputBufferLen, 15);  // 29 shorts, rounded up to words
}

TEST_F(XferEventTest, ExogamBlockOfOneEventHasDataLengthAndPad) {
  for (int n : {0, 1, 2, 7}) {
    SCOPED_TRACE(n);
    SetUp();
    configure(EXOGAM, 16384);
    DACQ_State = 2;
    insert_block_header();
    appendCounting(n);
    stop();
    ASSERT_EQ(rec.sent[0].size(), 1u);
    const Bytes& b = rec.sent[0][0];
    EXPECT_EQ(be::load32(b.data() + 28), static_cast<std::uint32_t>(2 * n + 9));
    EXPECT_EQ(static_cast<int>(b.size()), 4 * ((2 * n + 25 + 1) / 2));
    EXPECT_EQ(be::load16(b.data() + 32 + 2 * (2 * n + 7)), 0xFF00);
  }
}

// Room check: the block is shipped before the event when the bytes it would
// need with its overhead reach the capacity; equality ships.
struct RoomCase {
  const char* name;
  int format;
  int capacity;
  int firstWords;   // an event already in the block
  int nextWords;    // the event being appended
  bool shipsFirst;
};

constexpr RoomCase kRoomCases[] = {
    {"RAW 10+3 in 64", RAW, 64, 10, 3, false},     // (10+3+1)*4 = 56
    {"RAW 10+4 in 64", RAW, 64, 10, 4, false},     // 60
    {"RAW 10+5 in 64", RAW, 64, 10, 5, true},      // 64 = capacity
    {"EUROGAM 5+4 in 48", EUROGAM, 48, 5, 4, true},    // (6+4+2)*4 = 48
    {"EUROGAM 5+3 in 48", EUROGAM, 48, 5, 3, false},   // 44
    {"MBS 2+4 in 64", MBS, 64, 2, 4, true},        // (6+4+6)*4 = 64
    {"MBS 2+4 in 68", MBS, 68, 2, 4, false},
    {"EXOGAM 2+3 in 94", EXOGAM, 94, 2, 3, false}, // header 16 + 11 shorts = 27 -> 14 words; (14+3)*4+18 = 86
    {"EXOGAM 2+5 in 94", EXOGAM, 94, 2, 5, true},  // (14+5)*4+18 = 94
};

TEST_F(XferEventTest, RoomCheckShipsWhenTheNeedReachesCapacity) {
  for (const RoomCase& c : kRoomCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    configure(c.format, c.capacity + 32);
    DACQ_State = 2;
    insert_block_header();
    appendCounting(c.firstWords);
    const int before = OutputBufferLen;
    appendCounting(c.nextWords, 100);
    EXPECT_EQ(rec.sent[0].size(), c.shipsFirst ? 1u : 0u) << "block words before: " << before;
    EXPECT_EQ(Block_Event_Count, c.shipsFirst ? 1 : 2);
    EXPECT_EQ(Stats[XFER_STAT_TOO_LARGE], 0);
  }
}

TEST_F(XferEventTest, AShippedBlockNeverExceedsItsCapacity) {
  for (int format : {EXOGAM, MBS, EUROGAM, RAW}) {
    for (int capacity : {64, 66, 100, 1000}) {
      SCOPED_TRACE(std::to_string(format) + " in " + std::to_string(capacity));
      SetUp();
      configure(format, capacity + 32);
      DACQ_State = 2;
      insert_block_header();
      xfer_event(XFER_START_MARKER);
      for (int i = 0; i < 60; i++) appendCounting(i % 7, 1000u * static_cast<unsigned>(i));
      stop();
      ASSERT_FALSE(rec.sent[0].empty());
      for (const Bytes& b : rec.sent[0]) EXPECT_LE(static_cast<int>(b.size()), capacity);
    }
  }
}

// Sequence numbers: the header of the first block of a run is written before
// the start marker resets the counter.
TEST_F(XferEventTest, ExogamSequenceNumbersAcrossTwoRuns) {
  configure(EXOGAM, 32 + 80);  // one 3-word event per block
  auto runBlocks = [&](int blocks) {
    rec.sent[0].clear();
    go();
    while (static_cast<int>(rec.sent[0].size()) < blocks - 1) appendCounting(3);
    stop();
    std::vector<std::uint32_t> seq;
    for (const Bytes& b : rec.sent[0]) seq.push_back(be::load32(b.data() + 8));
    return seq;
  };
  EXPECT_EQ(runBlocks(5), (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));
  EXPECT_EQ(runBlocks(4), (std::vector<std::uint32_t>{1, 0, 1, 2}));
}

TEST_F(XferEventTest, MarkersResetTheSequenceOnlyWhileAStreamIsEnabled) {
  configure(EXOGAM, 16384);
  Block_Sequence_Number = 9;
  txEnable = 0;
  xfer_event(XFER_START_MARKER);
  EXPECT_EQ(Block_Sequence_Number, 9);
  ebTxEnable = 1;
  xfer_event(XFER_STOP_MARKER);
  EXPECT_EQ(Block_Sequence_Number, 0);
}

TEST_F(XferEventTest, DisabledStreamsSkipEventsMarkersAndDispatch) {
  configure(MBS, 16384);
  txEnable = ebTxEnable = 0;
  Block_Sequence_Number = 4;
  go();
  append({1, 2});
  stop();
  EXPECT_EQ(OutputBufferLen, 0);
  EXPECT_EQ(Block_Event_Count, 0);
  EXPECT_EQ(Block_Sequence_Number, 4);
  EXPECT_TRUE(rec.calls.empty());
}

// Empty events: dropped and counted with DACQ_IgnoreNullEvents 1, formatted otherwise.
struct NullCase {
  const char* name;
  int format;
  int ignore;
  int wordsWritten;  // by the record
  int nullCount;     // Stats 6
  int eventCount;    // Block_Event_Count
};

constexpr NullCase kNullCases[] = {
    {"ignored", RAW, 1, 0, 1, 0},          {"RAW", RAW, 0, 0, 0, 1},
    {"EXOGAM", EXOGAM, 0, 4, 0, 1},        // 7 shorts: 16 + 7 = 23 shorts -> 12 words, 8 before
    {"MBS", MBS, 0, 4, 0, 1},              {"EUROGAM", EUROGAM, 0, 0, 1, 1},
    {"ignored EXOGAM", EXOGAM, 1, 0, 1, 0},
};

TEST_F(XferEventTest, EmptyEvents) {
  for (const NullCase& c : kNullCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    configure(c.format, 16384);
    ignoreNull = c.ignore;
    insert_block_header();
    const int before = OutputBufferLen;
    setEvent({});
    xfer_event(XFER_EVENT);
    EXPECT_EQ(OutputBufferLen - before, c.wordsWritten);
    EXPECT_EQ(Stats[XFER_STAT_NULL_EVENTS], c.nullCount);
    EXPECT_EQ(Block_Event_Count, c.eventCount);
  }
  SetUp();
  configure(MBS, 16384);
  insert_block_header();
  setEvent({});
  xfer_event(XFER_EVENT);
  EXPECT_EQ(be::load32(CurrentOutputBuffer), 4u);
}

// A run without events still reaches the tape server as its two markers:
// left in the block, they were thrown away by the next go's block header,
// and a stop marker that found the block full was lost the same way.
TEST_F(XferEventTest, MbsRunWithoutEventsShipsItsMarkers) {
  configure(MBS, 16384);
  go();
  stop();
  ASSERT_EQ(rec.sent[0].size(), 1u);
  EXPECT_EQ(rec.sent[0][0].size(), 7u * 4) << "start marker, stop marker, trailer";
  EXPECT_EQ(Block_Event_Count, 0);
}

TEST_F(XferEventTest, StopMarkerThatFindsTheBlockFullLeavesInABlockOfItsOwn) {
  configure(MBS, 64);  // a start marker and one 4-word event fill it
  go();
  appendCounting(4);
  stop();
  ASSERT_EQ(rec.sent[0].size(), 2u);
  EXPECT_EQ(rec.sent[0][1].size(), 4u * 4) << "stop marker and trailer";
}

TEST_F(XferEventTest, StopWithAnEmptyBlockLeavesTheBlockAsItIs) {
  configure(EXOGAM, 16384);
  go();
  const Bytes before = current();
  stop();
  EXPECT_TRUE(rec.sent[0].empty());
  EXPECT_EQ(current(), before);
  EXPECT_EQ(ExogamOutputBufferLen, 16);
  EXPECT_EQ(CurrentOutputBufferNum, 0);
}

TEST_F(XferEventTest, UnknownFormatGivesEmptyBlocksThatStillCountEvents) {
  configure(7, 16384);
  go();
  append({1, 2, 3});
  append({4});
  EXPECT_EQ(OutputBufferLen, 0);
  EXPECT_EQ(Block_Event_Count, 2);
  stop();
  ASSERT_EQ(rec.sent[0].size(), 1u);
  EXPECT_TRUE(rec.sent[0][0].empty());
}

// An event that cannot fit even an empty block is dropped and counted; the
// memory after the block's capacity is never touched.
TEST_F(XferEventTest, OversizedEventIsDroppedNotWrittenPastTheBlock) {
  for (int format : {EXOGAM, MBS, EUROGAM, RAW}) {
    SCOPED_TRACE(format);
    SetUp();
    configure(format, 32 + 256);
    std::memset(OutputBuffer, 0xA5, sizeof OutputBuffer);
    DACQ_State = 2;
    insert_block_header();
    appendCounting(4);
    appendCounting(300);  // the block with one event is shipped first
    EXPECT_EQ(rec.sent[0].size(), 1u);
    EXPECT_EQ(Stats[XFER_STAT_TOO_LARGE], 1);
    EXPECT_EQ(Block_Event_Count, 0);
    appendCounting(300);  // an empty block: nothing to ship, dropped again
    EXPECT_EQ(Stats[XFER_STAT_TOO_LARGE], 2);
    setEvent({});
    EventBufferLen = -5;
    xfer_event(XFER_EVENT);
    EXPECT_EQ(Stats[XFER_STAT_TOO_LARGE], 3);
    for (int buffer = 0; buffer < 2; buffer++) {
      const unsigned char* end = OutputBufferAddr[buffer] + 256;
      for (int i = 0; i < 64; i++) ASSERT_EQ(end[i], 0xA5) << "buffer " << buffer << " byte " << i;
    }
    appendCounting(4);  // an event that fits still goes in
    EXPECT_EQ(Block_Event_Count, 1);
  }
}

TEST_F(XferEventTest, BufferSizeCheckRefusesSizesOutsideTheBuffer) {
  struct Case {
    int value;
    int decoded;
    bool accepted;
  };
  constexpr Case cases[] = {{0, 16384, true},      {16, 16384, true},  {64, 65536, true},   {65, 65, true},
                            {65536, 65536, true},  {65537, 65537, false}, {-1, -1, false}, {1 << 30, 1 << 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char message[200] = "unchanged";
    EXPECT_EQ(xfer_decodeBufferSize(c.value), c.decoded);
    EXPECT_EQ(xfer_checkBufferSize(c.value, message, sizeof message), c.accepted ? 0 : -1);
    if (c.accepted) {
      EXPECT_STREQ(message, "");
    } else {
      EXPECT_NE(std::strstr(message, "Output_BufferSize"), nullptr) << message;
      EXPECT_NE(std::strstr(message, "65 to 65536"), nullptr) << message;
    }
  }
}

TEST_F(XferEventTest, BlockStartsFollowTheTransferHeaderRoom) {
  configure(RAW, 16384, 32);
  EXPECT_EQ(OutputBufferAddr[0], OutputBuffer + 32);
  EXPECT_EQ(OutputBufferAddr[1], OutputBuffer + 65536 + 32);
  EXPECT_EQ(xfer_capacity(), 16352);
  configure(RAW, 65536, 0);
  EXPECT_EQ(OutputBufferAddr[0], OutputBuffer);
  EXPECT_EQ(xfer_capacity(), 65536);
  Output_Buffer_Length = 70000;  // a bad configuration still stays inside the buffer
  EXPECT_EQ(xfer_capacity(), 65536);
}

TEST_F(XferEventTest, BuffersAlternateAfterEachShippedBlock) {
  configure(RAW, 32 + 16);
  DACQ_State = 2;
  insert_block_header();
  for (int i = 0; i < 4; i++) append({static_cast<std::uint32_t>(i), 0});
  ASSERT_EQ(rec.sent[0].size(), 3u);
  EXPECT_EQ(CurrentOutputBufferNum, 1);
  EXPECT_EQ(CurrentOutputBuffer, OutputBufferAddr[1]);
  // The last shipped block (from buffer 0) is still intact there.
  EXPECT_EQ(Bytes(OutputBufferAddr[0], OutputBufferAddr[0] + 12), rec.sent[0][2]);
}

TEST_F(XferEventTest, TraceLines) {
  configure(RAW, 16384);
  trace = 1;
  insert_block_header();
  testing::internal::CaptureStdout();
  append({1, 2});
  append({3});
  DACQ_State = 1;
  xfer_block();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("xfer_event for event of length 2 - output buffer contains 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("xfer_event for event of length 1 - output buffer contains 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dacq_int: calling transferTxData- address = 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("; length = 16\n"), std::string::npos) << out;
  EXPECT_NE(out.find("dacq_int: transferTxData returned status = 0\n"), std::string::npos) << out;
}

}  // namespace

// The readout's writer against xfer_eventLocked, event for event: the same
// blocks shipped, the same block being filled, the same counts, including
// where a block is shipped, an event is too large, the stream's connection
// is lost at a shipping, or the format is not RAW.
struct WriterCase {
  const char* name;
  int format;
  int capacity;
  std::vector<int> sizes;  // words of each event
  int xferMode = 3;
  bool loseConnection = false;
  int ignoreNull = 0;
};

TEST_F(XferEventTest, TheWriterLeavesWhatXferEventLockedLeaves) {
  const WriterCase cases[] = {
      {"RAW short events across blocks", RAW, 100, {3, 6, 1, 8, 2, 5, 7, 4, 6, 6, 3, 2}},
      {"RAW long events", RAW, 1000, {40, 17, 90, 16, 33, 120, 5}},
      {"RAW too large among fitting", RAW, 64, {4, 30, 2, 15, 14, 1}},
      {"RAW empty events", RAW, 100, {3, 0, 2, 0}, 3, false, 1},
      {"RAW connection lost at a shipping", RAW, 64, {6, 6, 6, 6, 6}, 4, true},
      {"MBS through the general way", MBS, 100, {3, 6, 1, 8, 2}},
  };
  struct Outcome {
    std::vector<Bytes> sent;
    Bytes current;
    int events, units, len, tx;
    std::vector<int> stats;
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](bool writer) {
      SetUp();
      XferMode = c.xferMode;
      configure(c.format, c.capacity + 32, c.xferMode == 4 ? 0 : 32);
      ignoreNull = c.ignoreNull;
      if (c.loseConnection) rec.connected[0] = 0;
      DACQ_State = 2;
      insert_block_header();
      {
        XferBlockGuard guard(xfer_blockLock);
        XferEventWriter out;
        std::uint32_t first = 0x01020304;
        for (int n : c.sizes) {
          std::vector<std::uint32_t> w(static_cast<std::size_t>(n));
          for (auto& x : w) x = first++ * 0x01010101u;
          setEvent(std::move(w));
          if (writer) {
            out.event();
          } else {
            xfer_eventLocked(XFER_EVENT);
          }
        }
      }
      Outcome o{rec.sent[0], current(), Block_Event_Count, Block_Unit_Count, OutputBufferLen, txEnable, {}};
      for (auto& s : Stats) o.stats.push_back(s.load());
      return o;
    };
    const Outcome want = run(false), got = run(true);
    EXPECT_EQ(got.sent, want.sent);
    EXPECT_EQ(got.current, want.current);
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.units, want.units);
    EXPECT_EQ(got.len, want.len);
    EXPECT_EQ(got.tx, want.tx);
    EXPECT_EQ(got.stats, want.stats);
    EXPECT_FALSE(want.sent.empty() && want.events == 0) << "the case formats nothing";
  }
}
