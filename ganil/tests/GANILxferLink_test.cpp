// The readout's block dispatch through the real GANIL link: the event output
// set up as the output tests do, the tape-server stream in mode 5 served by
// GANILtransferXferLink(), and the GANIL side played with plain sockets. The
// block part of every frame is compared byte for byte with the block the
// dispatch shipped (it stays in the other output buffer until the next ship)
// and validated as a block of its format.
//
// Every case runs in its own process (the link's services live as long as
// the process) on ports the system picks.
//
// Frames in flight: a test that needs a frame to stay in the link's hands
// narrows the connection below one frame (a small receive buffer on the
// GANIL side, a small send buffer on the link's side) and reads nothing, so
// the frame cannot leave until the test reads. A dispatch run in a second
// thread then blocks in the link's wait; the test reads only once that
// thread sleeps in a condition wait, which it can reach only after it has
// seen the frame in flight.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "ganil/GANILtransfer.h"
#include "ganil/GANILxferLink.h"
#include "ganil/tests/ganil_client.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"
#include "output/blockParse.h"

namespace {

using namespace blockfmt;

constexpr std::uint32_t P = 0x0A0B0C0D;
constexpr std::uint32_t Q = 0x01020304;
constexpr std::uint32_t FRAME_DATA = 0;
constexpr std::uint32_t FRAME_EMPTY = 2;

std::uint32_t frameCode(const Bytes& frame) { return frame.size() >= 4 ? be::load32(frame.data()) : 0xFFFFFFFFu; }

// The first length bytes after a frame's head.
Bytes blockOf(const Bytes& frame, std::size_t length) {
  if (frame.size() < GANIL_FRAME_HEAD + length) return {};
  return Bytes(frame.begin() + GANIL_FRAME_HEAD, frame.begin() + static_cast<long>(GANIL_FRAME_HEAD + length));
}

// One frame: its 12-byte head, and the rest of it when it is a data frame.
Bytes readFrame(int fd) {
  Bytes frame = gc_recv(fd, GANIL_FRAME_HEAD);
  if (frame.size() == GANIL_FRAME_HEAD && frameCode(frame) == FRAME_DATA) {
    Bytes rest = gc_recv(fd, GANIL_BLOCK_MAX);
    frame.insert(frame.end(), rest.begin(), rest.end());
  }
  return frame;
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
}

int peerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
}

int socketBuffer(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  getsockopt(fd, SOL_SOCKET, option, &size, &len);
  return size;
}

// Bytes received on fd and not read yet.
int pendingBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The link's end of the data connection of client (it is in this process).
int linkSideOf(int client, int dataPort) {
  const int clientPort = localPort(client);
  for (int fd = 0; fd < 1024; fd++) {
    if (fd != client && peerPort(fd) == clientPort && localPort(fd) == dataPort) return fd;
  }
  return -1;
}

// True while thread tid sleeps in a condition-variable wait: a futex wait
// with a bit set (FUTEX_WAIT_BITSET, 9), which glibc uses for condition
// variables and not for mutexes.
bool sleepsOnCondition(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string futexAddress, op;
  in >> number >> futexAddress >> op;
  constexpr long kFutex = SYS_futex;
  return in && number == kFutex && (std::stoul(op, nullptr, 16) & 0x7F) == 9;
}

class GanilDispatch : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    setenv("VXDAQ_GANIL_ADDR_PORT", "0", 1);
    setenv("VXDAQ_GANIL_DATA_PORT", "0", 1);
    XferMode = 5;
    xfer_setLink(XferLinkKind::Ganil, GANILtransferXferLink());
    GANILtransferSetVerbose(1);  // startSession() sees the data service wait for frames
    ASSERT_EQ(GANILtransferInit("192.168.7.1:exogam"), 0);
    ASSERT_TRUE(testkit_wait_until([] { return GANILtransferDataPort() != 0; }));
    dataPort = GANILtransferDataPort();
  }

  void TearDown() override {
    if (client >= 0) close(client);
    xfer_setLink(XferLinkKind::Ganil, nullptr);
    OutputTest::TearDown();
  }

  // The GANIL side connects (with a receive buffer of receiveBuffer bytes
  // when not 0), initialises and starts; returns once the link is in data
  // transfer.
  void startSession(int receiveBuffer = 0) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    if (receiveBuffer > 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(dataPort));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(gc_send(client, gc_words({1, P, Q})));
    ASSERT_EQ(gc_recv(client, 12), gc_words({0, P, Q}));
    ASSERT_TRUE(gc_send(client, gc_words({2, P, Q})));
    ASSERT_TRUE(gc_link_waits_for_frame(out));
  }

  // A connection that holds less than one frame: a frame handed to the link
  // stays in flight until the GANIL side reads.
  void startNarrowSession() {
    startSession(1024);
    const int linkSide = linkSideOf(client, dataPort);
    ASSERT_GE(linkSide, 0);
    int sendBuffer = 1024;
    ASSERT_EQ(setsockopt(linkSide, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    ASSERT_LT(socketBuffer(linkSide, SO_SNDBUF) + socketBuffer(client, SO_RCVBUF), GANIL_FRAME_SIZE);
    GANILtransferSetVerbose(0);  // the dispatch thread must not sleep on the stdout lock
    GANILtransferUseOverlap(1);
  }

  // The block the dispatch has just shipped, length bytes.
  static Bytes lastShipped(int length) {
    const unsigned char* b = OutputBufferAddr[1 - CurrentOutputBufferNum];
    return Bytes(b, b + length);
  }

  // Appends events of `words` counting words until the room check hands a
  // block on (shipped or refused).
  void fillUntilHandedOn(int words) {
    const int shipped = Stats[4];
    const int errors = Stats[14];
    while (Stats[4] == shipped && Stats[14] == errors) {
      appendCounting(words, nextWord);
      nextWord += static_cast<std::uint32_t>(words);
    }
  }

  // Expects frame to be a data frame carrying block, a valid block of format
  // holding `events` events (RAW: data words, its events have no records).
  static void expectCarries(const Bytes& frame, const Bytes& block, int format) {
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(GANIL_FRAME_SIZE));
    EXPECT_EQ(frameCode(frame), FRAME_DATA);
    EXPECT_EQ(blockOf(frame, block.size()), block);
    BlockInfo info;
    const Bytes carried = blockOf(frame, block.size());
    ASSERT_EQ(blockParse(carried.data(), carried.size(), format, static_cast<long>(carried.size()), &info), 0)
        << info.error << " at byte " << info.errorOffset;
    EXPECT_GT(info.dataWords, 0);
  }

  StdoutCapture out;
  int dataPort = 0;
  int client = -1;
  std::uint32_t nextWord = 1;
};

struct FormatCase {
  const char* name;
  int format;
};

TEST_F(GanilDispatch, FullBlocksAndTheLastBlockOfARunArriveByteForByte) {
  constexpr FormatCase cases[] = {{"EXOGAM", EXOGAM}, {"MBS", MBS}, {"EUROGAM", EUROGAM}, {"RAW", RAW}};
  startSession();
  trace = 1;
  int ships = 0;
  long bytes = 0;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.format, 16384);
    go();
    for (int block = 0; block < 2; block++) {
      const int before = Stats[5];
      fillUntilHandedOn(37);
      ASSERT_EQ(Stats[4], ++ships);
      const Bytes shipped = lastShipped(Stats[5] - before);
      bytes += static_cast<long>(shipped.size());
      expectCarries(readFrame(client), shipped, c.format);
    }
    const int before = Stats[5];
    stop();
    ASSERT_EQ(Stats[4], ++ships);
    const Bytes last = lastShipped(Stats[5] - before);
    bytes += static_cast<long>(last.size());
    expectCarries(readFrame(client), last, c.format);
  }
  EXPECT_EQ(Stats[5], bytes);
  EXPECT_EQ(Stats[14], 0);
  EXPECT_EQ(Stats[15], 0);  // the link waits inside the send unless it overlaps
  EXPECT_EQ(out.count("dacq_int: calling transferTxData- address = 0x"), ships);
  EXPECT_EQ(out.count("dacq_int: GANILtransferTxData returned status = 0\n"), ships);
  EXPECT_EQ(out.count("dacq_int: transferTxData returned"), 0);
}

TEST_F(GanilDispatch, PushShipsThePartlyFilledBlockAndAnEmptyFrameWithoutEvents) {
  configure(EXOGAM, 16384);
  startSession();
  go();
  for (int i = 0; i < 3; i++) appendCounting(5, static_cast<std::uint32_t>(10 * i));
  trace = 1;
  xfer_push();
  ASSERT_EQ(Stats[4], 1);
  const Bytes pushed = lastShipped(Stats[5]);
  expectCarries(readFrame(client), pushed, EXOGAM);
  BlockInfo info;
  ASSERT_EQ(blockParse(pushed.data(), pushed.size(), EXOGAM, static_cast<long>(pushed.size()), &info), 0);
  EXPECT_EQ(info.events, 3);

  xfer_push();  // the block now holds no event
  DACQ_State = 1;
  xfer_push();  // nor while the run is stopped
  for (int i = 0; i < 2; i++) {
    const Bytes empty = readFrame(client);
    EXPECT_EQ(empty.size(), static_cast<std::size_t>(GANIL_FRAME_HEAD));
    EXPECT_EQ(frameCode(empty), FRAME_EMPTY);
  }
  EXPECT_EQ(Stats[4], 1);
  EXPECT_EQ(Stats[5], static_cast<int>(pushed.size()));
  EXPECT_EQ(Stats[14], 0);
  EXPECT_EQ(Stats[15], 0);
  EXPECT_EQ(out.count("dacq_int: calling GANILtransferTxData- address = 0x"), 3);
  EXPECT_EQ(out.count("; length = 0\n"), 2);
  EXPECT_EQ(out.count("dacq_int: GANILtransferTxData returned status = 0\n"), 3);
}

TEST_F(GanilDispatch, BlocksOutsideADataTransferAreCountedAsErrorsAndNotKept) {
  go();
  append({1, 2, 3});
  xfer_block();
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(CurrentOutputBufferNum, 1);
  append({4});
  xfer_push();
  EXPECT_EQ(Stats[14], 2);
  xfer_push();  // an empty block: a refused push of nothing is no error
  EXPECT_EQ(Stats[14], 2);
  EXPECT_EQ(Stats[4], 0);
  EXPECT_EQ(Stats[5], 0);

  startSession();
  append({5, 6});
  xfer_block();
  ASSERT_EQ(Stats[4], 1);
  const Bytes shipped = lastShipped(Stats[5]);
  expectCarries(readFrame(client), shipped, RAW);  // the first frame: nothing refused was kept
  EXPECT_EQ(be::load32(shipped.data()), 5u);
  EXPECT_EQ(Stats[14], 2);
}

TEST_F(GanilDispatch, ADispatchThatFindsAFrameInFlightWaitsForItAndCountsTheWait) {
  startNarrowSession();
  go();
  append({1, 2, 3});
  xfer_block();
  const Bytes first = lastShipped(Stats[5]);
  ASSERT_EQ(GANILtransferState(), 1);

  append({4, 5});
  xfer_push();  // a frame is in flight: the push leaves the block alone
  EXPECT_EQ(Block_Event_Count, 1);
  EXPECT_EQ(Stats[4], 1);

  std::atomic<pid_t> tid{0};
  std::thread dispatch([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    xfer_block();
  });
  EXPECT_TRUE(testkit_wait_until([&] { return tid != 0 && sleepsOnCondition(tid); }));
  const Bytes f1 = readFrame(client);
  const Bytes f2 = readFrame(client);
  dispatch.join();

  expectCarries(f1, first, RAW);
  expectCarries(f2, lastShipped(Stats[5] - static_cast<int>(first.size())), RAW);
  EXPECT_EQ(be::load32(f2.data() + GANIL_FRAME_HEAD), 4u);
  EXPECT_EQ(Stats[15], 1);
  EXPECT_EQ(Stats[14], 0);
  EXPECT_EQ(Stats[4], 2);
}

TEST_F(GanilDispatch, StopDrainsTheLinkBeforeItReturnsAndCountsNoWait) {
  startNarrowSession();
  go();
  append({1, 2, 3});
  xfer_block();
  const Bytes first = lastShipped(Stats[5]);
  ASSERT_EQ(GANILtransferState(), 1);
  append({7, 8});

  std::atomic<pid_t> tid{0};
  std::atomic<bool> stopped{false};
  std::thread exec([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    stop();
    stopped = true;
  });
  EXPECT_TRUE(testkit_wait_until([&] { return tid != 0 && sleepsOnCondition(tid); }));
  const Bytes f1 = readFrame(client);
  // Bytes of the last block arriving show it was handed over; it cannot
  // leave before it is read, so the stop must still be waiting for it.
  EXPECT_TRUE(testkit_wait_until([&] { return stopped || (pendingBytes(client) > 0 && sleepsOnCondition(tid)); }));
  EXPECT_FALSE(stopped);
  const Bytes f2 = readFrame(client);
  exec.join();

  EXPECT_EQ(GANILtransferState(), 0);
  expectCarries(f1, first, RAW);
  expectCarries(f2, lastShipped(Stats[5] - static_cast<int>(first.size())), RAW);
  EXPECT_EQ(be::load32(f2.data() + GANIL_FRAME_HEAD), 7u);
  EXPECT_EQ(Stats[15], 0);  // the stop's drain waits are not transfer waits
  EXPECT_EQ(Stats[4], 2);
}

TEST_F(GanilDispatch, ABlockLargerThanAFrameIsRefusedAndCounted) {
  configure(RAW, 20000);  // 19968-byte blocks, more than the 16372 a frame carries
  startSession();
  go();
  fillUntilHandedOn(100);
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(Stats[4], 0);
  EXPECT_EQ(Stats[5], 0);
  EXPECT_TRUE(out.wait_for("GANILtransferTxData: block of "));

  // The event that did not fit went into the next block, which a push ships:
  // it is the first frame on the wire.
  const std::uint32_t firstWord = nextWord - 100;
  xfer_push();
  ASSERT_EQ(Stats[4], 1);
  const Bytes pushed = lastShipped(Stats[5]);
  EXPECT_EQ(pushed.size(), 101u * 4);
  expectCarries(readFrame(client), pushed, RAW);
  EXPECT_EQ(be::load32(pushed.data()), firstWord);
}

TEST_F(GanilDispatch, ABlockWithoutRoomForTheFrameHeadIsRefused) {
  configure(RAW, 16384, 0);  // no bytes in front of the block
  startSession();
  go();
  append({1, 2});
  xfer_block();
  EXPECT_EQ(Stats[14], 1);
  EXPECT_EQ(Stats[4], 0);
  EXPECT_TRUE(out.wait_for("GANIL link: block at byte 0 of its output buffer refused"));

  configure(RAW, 16384);
  go();
  append({3, 4});
  xfer_block();
  ASSERT_EQ(Stats[4], 1);
  const Bytes shipped = lastShipped(Stats[5]);
  expectCarries(readFrame(client), shipped, RAW);  // the first frame on the wire
  EXPECT_EQ(be::load32(shipped.data()), 3u);
}

}  // namespace
