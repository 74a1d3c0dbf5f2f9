// GANIL link against a GANIL side played with plain sockets: the address
// exchange, the command loop, data and empty frames, goodbye, close, and the
// faults that end a connection or the process.
//
// Every case runs in its own process (the link's services live as long as
// the process) on ports the system picks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ganil/GANILtransfer.h"
#include "ganil/tcp.h"
#include "ganil/tests/ganil_client.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// P and Q are arbitrary words sent as a command's p and q. Their bytes differ in every position,
// so a reply that swaps, drops or cuts a word no longer equals the expected echo.
constexpr std::uint32_t P = 0x11223344;
constexpr std::uint32_t Q = 0x55667788;

// An output buffer holding one block: 12 bytes in front for the frame head
// and exactly the 16372 bytes a frame carries, so a read past it shows.
struct Block {
  // mem holds the 12-byte frame head followed by the payload; the link is handed mem.data() + 12
  // and writes its frame code into the head.
  std::vector<std::uint8_t> mem;
  // Only the payload bytes get the pattern seed + i * 7, truncated to a byte, and the head stays
  // zero. For example, seed 1 at i = 12 gives 85.
  explicit Block(std::uint8_t seed) : mem(GANIL_FRAME_HEAD + GANIL_BLOCK_MAX) {
    for (std::size_t i = GANIL_FRAME_HEAD; i < mem.size(); i++) mem[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  std::uint8_t* block() { return mem.data() + GANIL_FRAME_HEAD; }
  // A data frame always carries all 16372 bytes from the block, whatever length was handed over,
  // so the expected payload is the whole buffer behind the head.
  Bytes payload() const { return Bytes(mem.begin() + GANIL_FRAME_HEAD, mem.end()); }
};

// Takes at most four bytes, so a short or empty receive compares unequal instead of being read
// past its end.
Bytes head_word(const Bytes& frame) { return Bytes(frame.begin(), frame.begin() + std::min<std::size_t>(4, frame.size())); }
Bytes frame_payload(const Bytes& frame) {
  // Returns empty for anything shorter than the head, so a truncated frame fails the comparison
  // rather than overrunning.
  return frame.size() < GANIL_FRAME_HEAD ? Bytes{} : Bytes(frame.begin() + GANIL_FRAME_HEAD, frame.end());
}

// The 24-byte reply the address service must send: the four fixed leading bytes from the wire
// format, then zeros. Each test compares it whole.
Bytes addr_reply() {
  Bytes reply(24, 0);
  reply[0] = 0x01;
  reply[1] = 0x9E;
  reply[2] = 0xC6;
  reply[3] = 0xE2;
  return reply;
}

// Reports the port the system picked for a socket bound to 0. The getsockname result is not
// checked, so on failure the zeroed address gives port 0.
int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

class GanilLink : public ::testing::Test {
 protected:
  // Both ports are set to 0 before each case, so the services take free ports from the system and
  // the cases need no fixed ports.
  void SetUp() override {
    setenv("VXDAQ_GANIL_ADDR_PORT", "0", 1);
    setenv("VXDAQ_GANIL_DATA_PORT", "0", 1);
  }

  void start(const char* source = "10.1.2.3:exogam") {
    ASSERT_EQ(GANILtransferInit(source), 0);
    // The services start in threads of their own and report port 0 until they listen, so
    // connecting before both are non-zero could find no listener.
    ASSERT_TRUE(testkit_wait_until([] { return GANILtransferAddrPort() != 0 && GANILtransferDataPort() != 0; }));
    addr_port = GANILtransferAddrPort();
    data_port = GANILtransferDataPort();
  }

  // Connects to the data service, initialises and starts the session.
  int open_session() {
    // Command 1 must come back as status 0 with p and q echoed. Command 2 gets no reply once the
    // session is initialised, so whatever arrives next on fd is a frame.
    int fd = gc_connect(data_port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(gc_send(fd, gc_words({1, P, Q})));
    EXPECT_EQ(gc_recv(fd, 12), gc_words({0, P, Q}));
    EXPECT_TRUE(gc_send(fd, gc_words({2, P, Q})));
    return fd;
  }

  // Ships a block as soon as the link is in data transfer.
  static bool ship(std::uint8_t* block, int length) {
    // TxData returns -1 and sends nothing until the data service has read the start command, so
    // the hand-off is retried until it is accepted.
    return testkit_wait_until([&] { return GANILtransferTxData(block, 1, length) == 0; });
  }

  // Says goodbye on a second connection once the data service waits for the
  // next frame (the verbose trace must be on); true when it was answered.
  bool goodbye() {
    // The bye service exists only as a second connection during data transfer. The verbose trace
    // of the wait for a frame shows the service is there before connecting.
    EXPECT_TRUE(gc_link_waits_for_frame(out));
    int fd = gc_connect(data_port);
    EXPECT_TRUE(gc_send(fd, gc_words({0xB0B0B0B0, 0xB1B1B1B1, 0xB2B2B2B2})));
    Bytes reply = gc_recv(fd, 12);
    bool closed = gc_closed_by_peer(fd);
    close(fd);
    // Answered means word 0 came back as 0 with the other two words unchanged, and the peer then
    // closed the second connection.
    return reply == gc_words({0, 0xB1B1B1B1, 0xB2B2B2B2}) && closed;
  }

  // Captures stdout so cases can wait for, and count, the lines the link prints.
  StdoutCapture out;
  int addr_port = 0;
  int data_port = 0;
};

TEST_F(GanilLink, WorkedSession) {
  GANILtransferSetVerbose(1);  // for goodbye()
  start("10.1.2.3:exogam");

  // The address exchange: request 0x10 gets the fixed reply, then 80 bytes of text. The text is
  // compared only up to and including its terminating zero.
  int a = gc_connect(addr_port);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(gc_send(a, gc_addr_request(0x10)));
  EXPECT_EQ(gc_recv(a, 24), addr_reply());
  Bytes text = gc_recv(a, 80);
  ASSERT_EQ(text.size(), 80u);
  const std::string source = "10.1.2.3:exogam";
  EXPECT_EQ(std::string(text.begin(), text.begin() + static_cast<long>(source.size()) + 1), source + '\0');
  // The second request (2) gets the fixed reply again, after which the address service closes the
  // connection.
  ASSERT_TRUE(gc_send(a, gc_addr_request(2)));
  EXPECT_EQ(gc_recv(a, 24), addr_reply());
  EXPECT_TRUE(gc_closed_by_peer(a));
  close(a);
  EXPECT_TRUE(out.wait_for("Supplied address 10.1.2.3:exogam to GANIL server\n"));
  // Both requests carried the expected byte, so no complaint about a command is printed.
  EXPECT_EQ(out.count("AddrHandler received cmd"), 0);

  int d = gc_connect(data_port);
  ASSERT_GE(d, 0);
  ASSERT_TRUE(gc_send(d, gc_words({1, P, Q})));
  EXPECT_EQ(gc_recv(d, 12), gc_words({0, P, Q}));
  EXPECT_TRUE(out.wait_for("Session initialized\n"));
  ASSERT_TRUE(gc_send(d, gc_words({2, P, Q})));

  Block first(1);
  // A block of only 1000 bytes still fills a whole 16384-byte frame: head word 0, then the first
  // 16372 bytes of the block.
  ASSERT_TRUE(ship(first.block(), 1000));
  Bytes frame = gc_recv(d, GANIL_FRAME_SIZE);
  ASSERT_EQ(frame.size(), static_cast<std::size_t>(GANIL_FRAME_SIZE));
  EXPECT_EQ(head_word(frame), gc_words({0}));
  EXPECT_EQ(frame_payload(frame), first.payload()) << "the first 16372 bytes of the block";

  Block empty(0);
  // Length 0 sends only the 12-byte empty frame, whose first word is 2.
  ASSERT_EQ(GANILtransferTxData(empty.block(), 1, 0), 0) << "a push of an empty block";
  Bytes short_frame = gc_recv(d, GANIL_FRAME_HEAD);
  ASSERT_EQ(short_frame.size(), static_cast<std::size_t>(GANIL_FRAME_HEAD));
  EXPECT_EQ(head_word(short_frame), gc_words({2}));

  Block second(2);
  ASSERT_EQ(GANILtransferTxData(second.block(), 1, 16352), 0);
  frame = gc_recv(d, GANIL_FRAME_SIZE);
  EXPECT_EQ(head_word(frame), gc_words({0}));
  EXPECT_EQ(frame_payload(frame), second.payload());

  EXPECT_TRUE(goodbye());
  // After goodbye the data connection stays open until one more frame has been sent.
  EXPECT_TRUE(gc_silent_for(d, 50ms)) << "the data connection waits for the next frame";
  Block last(3);
  ASSERT_EQ(GANILtransferTxData(last.block(), 1, 64), 0) << "at most one more frame";
  frame = gc_recv(d, GANIL_FRAME_SIZE);
  EXPECT_EQ(frame_payload(frame), last.payload());
  // That last frame is followed by the link closing the data connection.
  EXPECT_TRUE(gc_closed_by_peer(d));
  close(d);
  EXPECT_TRUE(out.wait_for("Network connection closed\n"));
  // The transfer ends asynchronously in the data thread, so the test polls until TxData refuses
  // with -1.
  EXPECT_TRUE(testkit_wait_until([&] { return GANILtransferTxData(last.block(), 1, 64) == -1; }));
  EXPECT_EQ(GANILtransferTxWait(), 0);
  // The version banner appears exactly once, though several connections came and went.
  EXPECT_EQ(out.count("TCP GANIL transfer library version 1.1\n"), 1);
}

TEST_F(GanilLink, SecondSessionAfterGoodbye) {
  GANILtransferSetVerbose(1);  // for goodbye()
  start();
  // Two rounds show that after a goodbye the data service accepts and runs a fresh session; the
  // "connection closed" count rises by one per round.
  for (int session = 0; session < 2; session++) {
    SCOPED_TRACE(session);
    int d = open_session();
    Block b(static_cast<std::uint8_t>(session));
    ASSERT_TRUE(ship(b.block(), 200));
    EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), b.payload());
    EXPECT_TRUE(goodbye());
    ASSERT_EQ(GANILtransferTxData(b.block(), 1, 200), 0);
    EXPECT_EQ(gc_recv(d, GANIL_FRAME_SIZE).size(), static_cast<std::size_t>(GANIL_FRAME_SIZE));
    EXPECT_TRUE(gc_closed_by_peer(d));
    close(d);
    EXPECT_TRUE(testkit_wait_until([&] { return out.count("Network connection closed\n") == session + 1; }));
  }
}

TEST_F(GanilLink, CommandLoop) {
  struct Case {
    const char* name;
    std::uint32_t code;
    bool replies;
    std::uint32_t status;
    bool stays_open;
    const char* message;
  };
  // Cases with replies false are closed without an answer. Code 0x10000 checks that a code above
  // 0xFFFF is refused rather than matched on its low 16 bits, which would make it a no-op.
  const std::array cases{
      Case{"no operation", 0, true, 0, true, nullptr},
      Case{"start without initialise", 2, true, 1, true, nullptr},
      Case{"end connection", 0xFFFF, true, 0, false, nullptr},
      Case{"unknown command", 7, false, 0, false, "Unknown command code 0x7\n"},
      Case{"unknown command above 0xFFFF", 0x10000, false, 0, false, "Unknown command code 0x10000\n"},
  };
  start();
  int closed_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int d = gc_connect(data_port);
    ASSERT_GE(d, 0);
    ASSERT_TRUE(gc_send(d, gc_words({c.code, P, Q})));
    if (c.replies) {
      EXPECT_EQ(gc_recv(d, 12), gc_words({c.status, P, Q}));
    }
    // A connection that stays open must still echo a no-op, then end cleanly on 0xFFFF with status
    // 0.
    if (c.stays_open) {
      ASSERT_TRUE(gc_send(d, gc_words({0, 5, 6})));
      EXPECT_EQ(gc_recv(d, 12), gc_words({0, 5, 6})) << "still in the command loop";
      ASSERT_TRUE(gc_send(d, gc_words({0xFFFF, 0, 0})));
      EXPECT_EQ(gc_recv(d, 12), gc_words({0, 0, 0}));
    }
    EXPECT_TRUE(gc_closed_by_peer(d));
    close(d);
    if (c.message) {
      EXPECT_TRUE(out.wait_for(c.message));
    }
    // Every case ends exactly one connection, so the count must grow by exactly one.
    EXPECT_TRUE(testkit_wait_until([&] { return out.count("Network connection closed\n") == closed_before + 1; }));
    closed_before++;
    // No case starts a data transfer, so a block is refused.
    EXPECT_EQ(GANILtransferTxData(Block(0).block(), 1, 10), -1) << "no data transfer";
  }
}

TEST_F(GanilLink, EndServiceStopsAcceptingForGood) {
  start();
  int d = gc_connect(data_port);
  ASSERT_TRUE(gc_send(d, gc_words({0xFFFFFFFF, P, Q})));
  EXPECT_EQ(gc_recv(d, 12), gc_words({0, P, Q}));
  EXPECT_TRUE(gc_closed_by_peer(d));
  close(d);
  EXPECT_TRUE(out.wait_for("Network connection closed\n"));
  int again = gc_connect(data_port);
  // After ending the service the listening socket still completes connections, but no command is
  // read, so nothing comes back within 300 ms.
  ASSERT_GE(again, 0) << "the listening socket stays, nobody accepts";
  ASSERT_TRUE(gc_send(again, gc_words({0, 1, 2})));
  EXPECT_TRUE(gc_silent_for(again, 300ms));
  close(again);
  // The data service announced its wait for a connection only once, so it never went back to
  // accepting.
  EXPECT_EQ(out.count("Waiting network connection request\n"), 1);
}

TEST_F(GanilLink, CloseEndsTheTransferAndServicesStay) {
  start();
  int d = open_session();
  Block b(4);
  ASSERT_TRUE(ship(b.block(), 40));
  EXPECT_EQ(gc_recv(d, GANIL_FRAME_SIZE).size(), static_cast<std::size_t>(GANIL_FRAME_SIZE));
  // Close during a transfer sends the empty frame and ends the connection. The services keep
  // running, so a second session opens afterwards.
  GANILtransferClose();
  EXPECT_EQ(head_word(gc_recv(d, GANIL_FRAME_HEAD)), gc_words({2})) << "the close is an empty frame";
  EXPECT_TRUE(gc_closed_by_peer(d));
  close(d);
  EXPECT_TRUE(out.wait_for("Network connection closed\n"));

  d = open_session();
  ASSERT_TRUE(ship(b.block(), 40));
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), b.payload()) << "a new session after the close";
  close(d);
}

TEST_F(GanilLink, CloseOutsideTransferIsSentAtTheNextStart) {
  start();
  // With no transfer running, the close stays pending. TxWait returns 0, and the empty frame comes
  // out as soon as the next session starts.
  GANILtransferClose();
  EXPECT_EQ(GANILtransferTxWait(), 0) << "no transfer to wait for";
  int d = open_session();
  EXPECT_EQ(head_word(gc_recv(d, GANIL_FRAME_HEAD)), gc_words({2}));
  Block b(5);
  ASSERT_TRUE(ship(b.block(), 80));
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), b.payload()) << "the transfer goes on after it";
  close(d);
}

TEST_F(GanilLink, BlockLargerThanAFrameIsRefused) {
  start();
  int d = open_session();
  // One byte longer than a frame, so a pointer 12 bytes in always has a full frame span available.
  std::vector<std::uint8_t> big(GANIL_FRAME_HEAD + GANIL_BLOCK_MAX + 1, 0xEE);
  // A one-byte block puts the link into data transfer, so the following refusals come from the
  // length check, not from a missing transfer.
  ASSERT_TRUE(testkit_wait_until([&] { return GANILtransferTxData(big.data() + GANIL_FRAME_HEAD, 1, 1) == 0; }));
  ASSERT_EQ(gc_recv(d, GANIL_FRAME_SIZE).size(), static_cast<std::size_t>(GANIL_FRAME_SIZE));

  // 16373 bytes and a negative length are both refused, and nothing is handed over, so State stays
  // 0.
  EXPECT_EQ(GANILtransferTxData(big.data() + GANIL_FRAME_HEAD, 1, GANIL_BLOCK_MAX + 1), -1);
  EXPECT_TRUE(out.wait_for("GANILtransferTxData: block of 16373 bytes refused, a frame holds 0 to 16372\n"));
  EXPECT_EQ(GANILtransferTxData(big.data() + GANIL_FRAME_HEAD, 1, -4), -1);
  EXPECT_EQ(GANILtransferState(), 0) << "nothing was handed over";

  Block full(6);
  // Exactly 16372 bytes is accepted: the upper bound is inclusive.
  ASSERT_EQ(GANILtransferTxData(full.block(), 1, GANIL_BLOCK_MAX), 0);
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), full.payload()) << "the next frame is the fitting block";
  close(d);
}

TEST_F(GanilLink, OverlapModeKeepsFramesInOrder) {
  GANILtransferUseOverlap(1);
  start();
  EXPECT_TRUE(out.wait_for("Setting Overlap Mode 1\n"));
  int d = open_session();
  std::array<Block, 2> buffers{Block(10), Block(20)};
  ASSERT_TRUE(ship(buffers[0].block(), 100));
  // The second block is handed at once, while the first may still be in flight; the frames must
  // arrive in hand-off order.
  ASSERT_EQ(GANILtransferTxData(buffers[1].block(), 1, 100), 0);
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), buffers[0].payload());
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), buffers[1].payload());
  // After the wait no frame is left in hand.
  GANILtransferTxWait();
  EXPECT_EQ(GANILtransferState(), 0);
  close(d);
}

TEST_F(GanilLink, PeerVanishingMidTransferEndsTheConnectionOnly) {
  start();
  int d = open_session();
  Block b(7);
  ASSERT_TRUE(ship(b.block(), 500));
  // The test reads only half a frame and closes, so the link's later sends hit a vanished peer.
  EXPECT_EQ(gc_recv(d, GANIL_FRAME_SIZE / 2).size(), static_cast<std::size_t>(GANIL_FRAME_SIZE / 2));
  close(d);
  // The limit of 200 keeps the loop finite if sends kept succeeding. The test expects a send error
  // and then the end of the connection only.
  int shipped = 0;
  while (shipped < 200 && GANILtransferTxData(b.block(), 1, 500) == 0) shipped++;
  EXPECT_LT(shipped, 200) << "sends to a closed peer must fail";
  EXPECT_TRUE(out.wait_for("TcpWrite error at location 6: code 0x10009\n"));
  EXPECT_TRUE(out.wait_for("Network connection closed\n"));

  // The services survive the fault, and a new session carries frames again.
  d = open_session();
  ASSERT_TRUE(ship(b.block(), 500));
  EXPECT_EQ(frame_payload(gc_recv(d, GANIL_FRAME_SIZE)), b.payload());
  close(d);
}

TEST_F(GanilLink, UnexpectedAddressRequestIsAnsweredAllTheSame) {
  start("ganil-source");
  int a = gc_connect(addr_port);
  // Unexpected request bytes (0x11, then 3) are still answered in full, and each mismatch is
  // printed once.
  ASSERT_TRUE(gc_send(a, gc_addr_request(0x11)));
  EXPECT_EQ(gc_recv(a, 24), addr_reply());
  EXPECT_EQ(gc_recv(a, 80).size(), 80u);
  ASSERT_TRUE(gc_send(a, gc_addr_request(3)));
  EXPECT_EQ(gc_recv(a, 24), addr_reply());
  EXPECT_TRUE(gc_closed_by_peer(a));
  close(a);
  EXPECT_TRUE(out.wait_for("Supplied address ganil-source to GANIL server\n"));
  EXPECT_EQ(out.count("AddrHandler received cmd with 0x11 when 0x10 expected\n"), 1);
  EXPECT_EQ(out.count("AddrHandler received cmd with 0x3 when 0x2 expected\n"), 1);
}

TEST_F(GanilLink, LongAddressIsCutTo79Characters) {
  std::string source(120, 'x');
  start(source.c_str());
  int a = gc_connect(addr_port);
  ASSERT_TRUE(gc_send(a, gc_addr_request(0x10)));
  gc_recv(a, 24);
  Bytes text = gc_recv(a, 80);
  ASSERT_EQ(text.size(), 80u);
  // 120 characters are cut to 79 plus the terminating zero, which fills the 80 bytes exactly.
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string(79, 'x') + '\0');
  close(a);
}

TEST_F(GanilLink, NiceLowersTheDataThreadAtItsNextConnection) {
  // Priorities are reported as negated niceness, so a nice of 2 lowers the reported value by 2.
  // For example, niceness 0 gives "from 0 to -2".
  int before = -getpriority(PRIO_PROCESS, 0);
  GANILtransferNice(2);
  start();
  EXPECT_TRUE(out.wait_for("Setting Nice 2\n"));
  std::string expected = "Thread priority changed from " + std::to_string(before) + " to " + std::to_string(before - 2) + "\n";
  EXPECT_TRUE(out.wait_for(expected));
  // The priority changes at the data thread's connection, and only once.
  EXPECT_EQ(out.count("Thread priority changed"), 1);
}

TEST_F(GanilLink, SettingsThatDoNothing) {
  EXPECT_EQ(GANILtransferBlockSize(8192), 0);
  EXPECT_EQ(GANILtransferMode(5), 0);
  EXPECT_EQ(GANILtransferPort(3001), 0);
  EXPECT_EQ(GANILtransferSetUser(1), 0);
  EXPECT_EQ(GANILtransferTxReset(0), 0);
  // 0x10000 has its lower 16 bits zero, so verbose stays off. No services run in this process, so
  // TxWait and State return 0.
  EXPECT_EQ(GANILtransferSetVerbose(0x10000), 0);
  EXPECT_EQ(GANILtransferTxWait(), 0);
  EXPECT_EQ(GANILtransferState(), 0);
}

TEST_F(GanilLink, VerboseTracesTheHandOff) {
  GANILtransferSetVerbose(1);
  start();
  int d = open_session();
  Block b(8);
  ASSERT_TRUE(ship(b.block(), 32));
  gc_recv(d, GANIL_FRAME_SIZE);
  EXPECT_TRUE(out.wait_for("Sent 32 bytes to server\n"));
  // Each of these trace lines must appear somewhere in the captured output; their order is not
  // checked.
  for (const char* line : {"AddrHandler running\n", "Thread_Send waiting\n", "Thread_Send finishing\n",
                           "GANILtransferTxData sending\n", "TransferTxWait complete\n"})
    EXPECT_NE(out.text().find(line), std::string::npos) << line;
  close(d);
}

// ---- Faults that end the process ------------------------------------------

// Runs fn in a child of this (still single-threaded) test process; the child
// ends with 99 once `printed` shows in the output (or after 10 seconds),
// unless the link ends it first.
int run_child(const StdoutCapture& out, const char* printed, const std::function<void()>& fn) {
  std::fflush(stdout);  // or the child's exit prints it a second time
  // In the cases below, a fatal fault is expected to end the child with status 0 before fn's wait
  // returns 99.
  pid_t pid = testkit_fork([&] {
    fn();
    out.wait_for(printed, 10s);
    return 99;
  });
  // The parent allows 20 seconds, longer than the child's own 10-second wait.
  return testkit_wait_child(pid, 20s);
}

TEST_F(GanilLink, BusyAddressPortEndsTheProcess) {
  int busy = 0;
  // With *socket 0 and no host, TcpOpen creates a listening socket on a system-picked port.
  // Pointing the link at that port makes its bind fail with 0x10003.
  ASSERT_EQ(TcpOpen(&busy, nullptr, 0, 0, 0), 0);
  setenv("VXDAQ_GANIL_ADDR_PORT", std::to_string(port_of(busy)).c_str(), 1);
  const char* fatal = "Fatal error 0x10003 on TcpOpen() in AddrHandler\n";
  // The address service's failure to listen ends the child with status 0.
  EXPECT_EQ(run_child(out, fatal, [] { GANILtransferInit("x"); }), 0);
  EXPECT_TRUE(out.wait_for(fatal));
  close(busy);
}

TEST_F(GanilLink, BusyDataPortEndsTheProcess) {
  int busy = 0;
  ASSERT_EQ(TcpOpen(&busy, nullptr, 0, 0, 0), 0);
  setenv("VXDAQ_GANIL_DATA_PORT", std::to_string(port_of(busy)).c_str(), 1);
  const char* fatal = "TCP/IP server socket creation failed, error 0x10003\n";
  // The data service's failure to listen likewise ends the child with status 0.
  EXPECT_EQ(run_child(out, fatal, [] { GANILtransferInit("x"); }), 0);
  EXPECT_TRUE(out.wait_for(fatal));
  close(busy);
}

// Under ThreadSanitizer every end of a process with threads waits a second
// for them, and that run looks for data races, not for this.
constexpr int kWholeLineRuns = testkit_under_tsan ? 2 : 150;

// Both services start at once and print beside each other: the fatal
// message of the one that cannot listen must come out as a whole line all
// the same, every time (a line cut by the other's was seen now and then).
TEST_F(GanilLink, FatalMessageIsAWholeLineBesideTheOtherService) {
  struct Case {
    const char* variable;
    const char* fatal;
  };
  const std::array cases{Case{"VXDAQ_GANIL_ADDR_PORT", "Fatal error 0x10003 on TcpOpen() in AddrHandler\n"},
                         Case{"VXDAQ_GANIL_DATA_PORT", "TCP/IP server socket creation failed, error 0x10003\n"}};
  int busy = 0;
  ASSERT_EQ(TcpOpen(&busy, nullptr, 0, 0, 0), 0);
  const std::string port = std::to_string(port_of(busy));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    setenv(c.variable, port.c_str(), 1);
    // The cut line appeared only now and then, so each case runs many children.
    for (int run = 0; run < kWholeLineRuns; run++)
      ASSERT_EQ(run_child(out, c.fatal, [] { GANILtransferInit("x"); }), 0);
    // Every child must have printed the fatal line whole, so the count equals the number of runs.
    EXPECT_EQ(out.count(c.fatal), kWholeLineRuns);
    // The variable is reset to 0, so the next case has only its own port busy.
    setenv(c.variable, "0", 1);
  }
  close(busy);
}

// The listening socket of the data port, found by its port among this
// process's descriptors.
int find_listener(int port) {
  // SO_ACCEPTCONN is non-zero only for listening sockets; matching the port tells the data
  // listener apart from the address listener.
  for (int fd = 3; fd < 1024; fd++) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening && port_of(fd) == port) return fd;
  }
  return -1;
}

TEST_F(GanilLink, FailingAcceptOnTheDataPortEndsTheProcess) {
  const char* fatal = "TCP/IP clone socket creation failed, error 0x10005\n";
  EXPECT_EQ(run_child(out, fatal, [] {
              GANILtransferInit("x");
              testkit_wait_until([] { return GANILtransferDataPort() != 0; });
              // A listening socket shut down fails every accept.
              shutdown(find_listener(GANILtransferDataPort()), SHUT_RDWR);
            }),
            0);
  EXPECT_TRUE(out.wait_for(fatal));
}

TEST_F(GanilLink, FailingAcceptOnTheAddressPortIsOnlyReported) {
  const char* reported = "TcpOpen error in AddrHandler at location 0: code 0x10005\n";
  EXPECT_EQ(run_child(out, reported, [] {
              GANILtransferInit("x");
              testkit_wait_until([] { return GANILtransferAddrPort() != 0; });
              // Accept then fails with an error tcp_accept does not retry. On the address port
              // this is only printed, so the child lives on and returns 99 once the line is seen.
              shutdown(find_listener(GANILtransferAddrPort()), SHUT_RDWR);
            }),
            99);
  EXPECT_TRUE(out.wait_for(reported));
}

}  // namespace
