// Block dispatch: delivery through the real transfer client to loopback
// servers, the stream and counter rules with a recording link, the GANIL
// branches and the periodic push.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"
#include "output/blockParse.h"
#include "transfer/transfer.h"

namespace {

using namespace blockfmt;

// A server on a loopback port that takes one connection and keeps what it
// receives until `expect` bytes have come, the peer closes, or 10 s pass.
class LoopbackSink {
 public:
  explicit LoopbackSink(std::size_t expect) : expect_(expect) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSink() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Waits for the server to finish and returns what it received.
  const Bytes& received() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void serve() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto left = [&] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    };
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left()) <= 0) return;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    unsigned char buf[8192];
    while (data_.size() < expect_ && left() > 0) {
      pollfd q{conn, POLLIN, 0};
      if (poll(&q, 1, left()) <= 0) break;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      data_.insert(data_.end(), buf, buf + n);
    }
    close(conn);
  }

  std::size_t expect_;
  int fd_ = -1;
  int port_ = 0;
  Bytes data_;
  std::thread thread_;
};

class XferBlockTest : public OutputTest {};

void openStream(int user, int port, int blockSize) {
  transferSetUser(user);
  transferBlockSize(blockSize);
  transferMode(3);
  transferPort(port);
  transferUseOverlap(0);
  transferInit("127.0.0.1");
}

constexpr int kBlockSize = 1024;

// Checks one mode-3 data record: its header and the block it carries.
void expectDataRecord(const Bytes& wire, std::size_t at, std::uint32_t sequence, const Bytes& block) {
  SCOPED_TRACE("record at " + std::to_string(at));
  ASSERT_GE(wire.size(), at + kBlockSize);
  const unsigned char* h = wire.data() + at;
  EXPECT_EQ(be::load16(h), 2);
  EXPECT_EQ(be::load16(h + 2), 1);  // data stream
  EXPECT_EQ(be::load32(h + 8), sequence);
  EXPECT_EQ(be::load32(h + 12), static_cast<std::uint32_t>(kBlockSize));
  EXPECT_EQ(be::load32(h + 16), block.size());
  EXPECT_EQ(be::load32(h + 24), 0x19062002u);
  EXPECT_EQ(Bytes(h + 32, h + 32 + block.size()), block);
}

TEST_F(XferBlockTest, BlocksReachBothStreamsThroughTheTransferClient) {
  // Restart record, then two data records of kBlockSize bytes.
  LoopbackSink tape(1024 + 2 * kBlockSize), builder(1024 + 2 * kBlockSize);
  openStream(0, tape.port(), kBlockSize);
  openStream(1, builder.port(), kBlockSize);
  xfer_setLink(XferLinkKind::Tcp, nullptr);
  configure(EUROGAM, kBlockSize);
  ebTxEnable = 1;

  go();
  int events = 0;
  while (Stats[4] == 0) {  // until the first block has been shipped by the room check
    appendCounting(50, static_cast<std::uint32_t>(events) << 16);
    events++;
  }
  stop();
  EXPECT_EQ(Stats[4], 2);
  EXPECT_EQ(Stats[14], 0);

  const Bytes& t = tape.received();
  const Bytes& b = builder.received();
  ASSERT_EQ(t.size(), 1024u + 2 * kBlockSize);
  EXPECT_EQ(be::load32(t.data() + 16), 0xFFFFFFFFu);  // restart record
  EXPECT_EQ(Bytes(t.begin() + 1024, t.end()), Bytes(b.begin() + 1024, b.end()));

  // Both blocks are valid EUROGAM blocks holding every event, in order.
  int seen = 0;
  std::uint32_t bytes = 0;
  for (std::uint32_t i = 0; i < 2; i++) {
    const std::size_t at = 1024 + i * kBlockSize;
    BlockInfo info;
    ASSERT_EQ(blockParse(t.data() + at + 32, kBlockSize - 32, EUROGAM, be::load32(t.data() + at + 16), &info,
                         [&](const BlockRecord& r) {
                           EXPECT_EQ(be::load32(r.data), static_cast<std::uint32_t>(seen) << 16);
                           seen++;
                         }),
              0)
        << info.error;
    expectDataRecord(t, at, i, Bytes(t.data() + at + 32, t.data() + at + 32 + info.length));
    bytes += static_cast<std::uint32_t>(info.length);
  }
  EXPECT_EQ(seen, events);
  EXPECT_EQ(Stats[5], static_cast<int>(bytes));
}

// Mode 2 sends BlockSize bytes from the block's start, 32 bytes in: with the
// largest block size the second buffer's record ends 32 bytes past the buffer.
// Those bytes must be owned (and zero), never whatever follows in memory.
TEST_F(XferBlockTest, ModeTwoWithTheLargestBlockStaysInsideTheBuffers) {
  constexpr int kLargest = XFER_BUFFER_BYTES;
  LoopbackSink tape(1024 + 2 * kLargest);  // restart record, two blocks
  transferSetUser(0);
  transferBlockSize(kLargest);
  transferMode(2);
  transferPort(tape.port());
  transferUseOverlap(0);
  transferInit("127.0.0.1");
  xfer_setLink(XferLinkKind::Tcp, nullptr);
  configure(RAW, kLargest);
  ebTxEnable = 0;

  go();
  int events = 0;
  while (Stats[4] < 1) appendCounting(1000, static_cast<std::uint32_t>(events++) << 16);
  stop();  // the second block comes from the second buffer
  ASSERT_EQ(Stats[4], 2);
  EXPECT_EQ(Stats[14], 0);

  const Bytes& wire = tape.received();
  ASSERT_EQ(wire.size(), 1024u + 2 * kLargest);
  const Bytes tail(wire.end() - XFER_BUFFER_SLACK, wire.end());
  EXPECT_EQ(tail, Bytes(XFER_BUFFER_SLACK, 0));
}

TEST_F(XferBlockTest, AStreamWithoutServerCountsAnErrorAndTheOtherStillShips) {
  LoopbackSink tape(1024 + kBlockSize);
  const int deadPort = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);  // nobody listens there now
    return static_cast<int>(ntohs(sa.sin_port));
  }();
  openStream(0, tape.port(), kBlockSize);
  openStream(1, deadPort, kBlockSize);
  xfer_setLink(XferLinkKind::Tcp, nullptr);
  configure(RAW, kBlockSize);
  ebTxEnable = 1;

  go();
  append({0xCAFE0001, 0xCAFE0002});
  stop();
  EXPECT_EQ(Stats[4], 1);
  EXPECT_EQ(Stats[5], 12);
  EXPECT_EQ(Stats[14], 1);
  expectDataRecord(tape.received(), 1024, 0, hexBytes("CA FE 00 01 CA FE 00 02 FF FF FF FF"));
  transferSetUser(1);
  EXPECT_EQ(transferStatus(), 0);
}

struct StatusCase {
  const char* name;
  int tsStatus, ebStatus;
  int shipped, errors;
  int tsLost, ebLost;  // events of the block each stream lost
};

TEST_F(XferBlockTest, CountersFollowTheStreamStatuses) {
  constexpr StatusCase cases[] = {
      {"both succeed", 0, 0, 1, 0, 0, 0},
      {"event builder fails", 0, -1, 1, 1, 0, 2},
      {"tape server refuses", 7, 0, 1, 1, 2, 0},
      {"both fail", -1, -1, 0, 2, 2, 2},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ebTxEnable = 1;
    rec.sendStatus[0] = c.tsStatus;
    rec.sendStatus[1] = c.ebStatus;
    DACQ_State = 2;
    insert_block_header();
    append({1, 2});
    append({3});
    xfer_block();
    EXPECT_EQ(Stats[4], c.shipped);
    EXPECT_EQ(Stats[5], 16 * c.shipped);
    EXPECT_EQ(Stats[14], c.errors);
    EXPECT_EQ(Stats[xfer_lostEventsCounter(0)], c.tsLost);
    EXPECT_EQ(Stats[xfer_lostEventsCounter(1)], c.ebLost);
    // The block is handed over whatever the streams answered.
    EXPECT_EQ(CurrentOutputBufferNum, 1);
    EXPECT_EQ(Block_Event_Count, 0);
  }
}

// A program that counts its losses in other units than events (the merger:
// data items) says what each event counts for; a lost block counts the sum.
// The setting holds for one event only, also one taken while every stream
// is off.
TEST_F(XferBlockTest, ALostBlockCountsTheUnitsItsEventsWereGiven) {
  rec.sendStatus[0] = -1;
  DACQ_State = 2;
  insert_block_header();
  Event_Loss_Units = 5;
  append({1, 2});
  EXPECT_EQ(Event_Loss_Units, -1);
  append({3});  // one event
  Event_Loss_Units = 0;  // time markers only
  append({4});
  txEnable = 0;
  Event_Loss_Units = 7;
  append({5});  // not written, and the 7 does not stay for the next event
  EXPECT_EQ(Event_Loss_Units, -1);
  txEnable = 1;
  append({6});
  xfer_block();
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(Stats[xfer_lostEventsCounter(0)], 5 + 1 + 0 + 1);
  EXPECT_EQ(Block_Unit_Count, 0);
}

// A link whose sends go on in the background (overlap mode): txData only
// hands the block over, and result() tells later whether it left.
struct Background {
  bool inFlight[2] = {false, false};
  int outcome[2] = {0, 0};   // what the next send will turn out to be
  int carried[2] = {0, 0};   // ... and the send in flight
  int told[2] = {0, 0};      // outcomes taken
};
Background bg;
const xfer_Link backgroundLink = {
    [](int) { return 0; },
    [](int user, const void* b, int, int n) {
      bg.inFlight[user] = true;
      bg.carried[user] = bg.outcome[user];
      return recordSend("send", user, b, n);
    },
    [](int user) { return bg.inFlight[user] ? 1 : 0; },
    [](int) { return 1; },
    [](int user) {
      if (!bg.inFlight[user]) return 0;
      bg.inFlight[user] = false;
      ++bg.told[user];
      return bg.carried[user];
    },
};

// A block handed to a send that later fails is not shipped: its events are
// the stream's loss, counted once, when the outcome is known (before the
// stream's next send, or at stop). A block the other stream delivered is
// shipped once.
TEST_F(XferBlockTest, BackgroundSendsAreCountedByTheirOutcome) {
  bg = Background{};
  xfer_setLink(XferLinkKind::Tcp, &backgroundLink);
  ebTxEnable = 1;
  configure(MBS, 16384);
  go();
  append({1});
  append({2});
  append({3});
  bg.outcome[0] = -1;  // the tape server's connection breaks under block 1
  xfer_block();
  EXPECT_EQ(Stats[4], 0) << "handed over is not yet shipped";
  EXPECT_EQ(Stats[14], 0);

  append({4});
  append({5});
  bg.outcome[0] = 0;
  bg.outcome[1] = -1;  // and the event builder's under block 2
  xfer_block();
  EXPECT_EQ(Stats[4], 1) << "block 1 reached the event builder";
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(Stats[xfer_lostEventsCounter(0)], 3);
  EXPECT_EQ(Stats[xfer_lostEventsCounter(1)], 0);

  append({6});
  bg.outcome[1] = 0;
  txEnable = 0;  // switched off with block 2 still on its way
  stop();
  EXPECT_EQ(Stats[4], 3) << "block 2 reached the tape server, the stop block the event builder";
  EXPECT_EQ(Stats[14], 2);
  EXPECT_EQ(Stats[xfer_lostEventsCounter(0)], 3);
  EXPECT_EQ(Stats[xfer_lostEventsCounter(1)], 2);
  EXPECT_EQ(bg.told[0], 2);
  EXPECT_EQ(bg.told[1], 3);
  EXPECT_FALSE(bg.inFlight[0] || bg.inFlight[1]) << "every outcome taken by the end of the stop";
}

TEST_F(XferBlockTest, StopDrainsBothStreamsAroundTheSends) {
  ebTxEnable = 1;
  DACQ_State = 2;
  insert_block_header();
  append({1});
  xfer_block();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"wait0", "send0", "wait1", "send1"}));

  rec.calls.clear();
  append({2});
  stop();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"wait0", "wait1", "wait0", "send0", "wait0", "wait1", "send1",
                                                 "wait1"}));
}

TEST_F(XferBlockTest, TransferWaitsAreCounted) {
  ebTxEnable = 1;
  rec.waitResult = 1;
  DACQ_State = 2;
  insert_block_header();
  append({1});
  xfer_block();
  EXPECT_EQ(Stats[15], 2);
}

TEST_F(XferBlockTest, ModeFourStreamWithoutConnectionIsSwitchedOff) {
  XferMode = EBXferMode = 4;
  configure(RAW, 16384, 0);
  ebTxEnable = 1;
  rec.connected[0] = 0;
  DACQ_State = 2;
  insert_block_header();
  append({1});
  xfer_block();
  EXPECT_EQ(txEnable, 0);
  EXPECT_EQ(ebTxEnable, 1);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"wait1", "send1"}));

  rec.connected[1] = 0;
  append({2});
  xfer_block();
  EXPECT_EQ(ebTxEnable, 0);
  EXPECT_EQ(Block_Event_Count, 1);  // nothing shipped: the block keeps filling
}

TEST_F(XferBlockTest, BusyDispatchPrintsAndLeavesTheBlock) {
  insert_block_header();
  append({1, 2});
  xfer_pushDisable = 1;
  testing::internal::CaptureStdout();
  xfer_block();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "xfer_block busy\n");
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(OutputBufferLen, 2);
}

TEST_F(XferBlockTest, GanilBranchServesModeFiveStreamsInTheReadoutOnly) {
  XferMode = 5;
  EBXferMode = 3;
  ebTxEnable = 1;
  xfer_setLink(XferLinkKind::Ganil, &recordingGanil);
  DACQ_State = 2;
  insert_block_header();
  append({1});
  xfer_block();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ganil-wait0", "ganil-send0", "wait1", "send1"}));

  rec.calls.clear();
  xfer_setProfile(XferProfile::Merger);
  append({2});
  xfer_block();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"wait0", "send0", "wait1", "send1"}));
}

TEST_F(XferBlockTest, ModeFiveWithoutGanilLinkCountsAnError) {
  XferMode = 5;
  DACQ_State = 2;
  insert_block_header();
  append({1});
  xfer_block();
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(Stats[4], 0);
  EXPECT_EQ(CurrentOutputBufferNum, 1);
}

class XferPushTest : public OutputTest {
 protected:
  unsigned char regs[16] = {};
  void SetUp() override {
    OutputTest::SetUp();
    std::memset(regs, 0, sizeof regs);
    nudgeInto(regs);
    XferMode = 5;
    xfer_setLink(XferLinkKind::Ganil, &recordingGanil);
    configure(EXOGAM, 16384);
    DACQ_State = 2;
    insert_block_header();
  }
  bool nudged() const { return be::load16(regs + 2) == 0x2000; }
};

TEST_F(XferPushTest, ShipsAPartlyFilledBlockOverGanil) {
  append({1, 2});
  xfer_push();
  EXPECT_TRUE(nudged());
  ASSERT_EQ(rec.sent[0].size(), 1u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ganil-wait0", "ganil-send0"}));
  BlockInfo info;
  const Bytes& b = rec.sent[0][0];
  ASSERT_EQ(blockParse(b.data(), b.size(), EXOGAM, static_cast<long>(b.size()), &info), 0) << info.error;
  EXPECT_EQ(info.events, 1);
  EXPECT_EQ(Stats[4], 1);
  EXPECT_EQ(Stats[5], static_cast<int>(b.size()));
  EXPECT_EQ(CurrentOutputBufferNum, 1);
  EXPECT_EQ(Block_Event_Count, 0);
}

TEST_F(XferPushTest, EmptyBlockGoesWithLengthZeroAndCountsNothing) {
  rec.sendStatus[0] = -1;
  DACQ_State = 1;  // pushes also while stopped
  xfer_push();
  EXPECT_FALSE(nudged());
  ASSERT_EQ(rec.sent[0].size(), 1u);
  EXPECT_TRUE(rec.sent[0][0].empty());
  EXPECT_EQ(Stats[4], 0);
  EXPECT_EQ(Stats[5], 0);
  EXPECT_EQ(Stats[14], 0);
  EXPECT_EQ(CurrentOutputBufferNum, 1);
}

struct QuietPushCase {
  const char* name;
  int mode;
  int inFlight;
  int busy;
  bool merger;
  bool nudges;
};

TEST_F(XferPushTest, PushOnlyNudgesTheBridgeUnlessItCanShipOverGanil) {
  constexpr QuietPushCase cases[] = {
      {"tape server over TCP", 3, 0, 0, false, true},
      {"GANIL send in flight", 5, 1, 0, false, true},
      {"dispatch busy", 5, 0, 1, false, true},
      {"merger", 5, 0, 0, true, false},
  };
  for (const QuietPushCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    XferMode = c.mode;
    rec.inFlight = c.inFlight;
    xfer_pushDisable = c.busy;
    if (c.merger) xfer_setProfile(XferProfile::Merger);
    append({1});
    xfer_push();
    EXPECT_EQ(nudged(), c.nudges);
    EXPECT_TRUE(rec.sent[0].empty());
    EXPECT_EQ(Block_Event_Count, 1);
  }
}

}  // namespace
