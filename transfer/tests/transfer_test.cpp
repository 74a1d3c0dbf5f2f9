// Transfer client against a loopback server in the test process: exact wire
// records of every mode, acknowledgements, sequence counters, reconnection,
// send-thread failures, overlap and the wait results, messages and logging.
//
// The client library is process-wide state (four users, four send threads);
// each case sets every setting it relies on, so cases also pass when the
// whole executable runs in one process.
#include "transfer/transfer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Default block size; the worked exchanges in kWireCases are all built on it.
constexpr int kBlock = 16384;
// Bytes each Block reserves in front of its data and fills with a canary; also the size of a
// record header and of an acknowledgement.
constexpr int kRecordHeader = 32;
// Size of the opening record the server expects first on every connection before any data record.
constexpr int kRestart = 1024;

// A loopback server that serves one connection at a time and keeps every
// byte it receives, per connection. In acknowledging mode it reads whole
// records (the restart record, then records of blockSize bytes) and answers
// each with 32 bytes carrying 0, or `status` for record `statusRecord`.
struct ServerOptions {
  // When set, the server reads whole records and answers each with 32 bytes, so a mode that waits
  // for an answer can make progress.
  bool ack = false;
  // Size of every record after the restart record; used only when serve reads record by record
  // (ack set or closeAfter given).
  int blockSize = kBlock;
  int statusRecord = -1;   // record index (0 = restart) answered with `status`
  std::uint16_t status = 0;
  int closeAfter = -1;     // records after which the first connection is dropped unanswered
  bool resetInData = false;  // first connection: reset once a data record has begun to arrive
  // Set on the listening socket before listen, so accepted connections start with a small window
  // and a paused server stops taking data sooner.
  int rcvbuf = 0;          // small receive buffer for back-pressure
};

// Runs an accept loop on its own thread and serves one connection at a time. Each accepted
// connection gets a fresh byte vector in conns_, and serve appends to the last one. The test
// thread reads those vectors under m_ while the server thread is still writing, and it steers
// reading through the atomics stop_ and paused_.
class TestServer {
 public:
  // Binds the loopback address with port 0 so the kernel picks a free port, then reads the chosen
  // port back with getsockname; the thread starts last, once fd_ and port_ are set.
  explicit TestServer(ServerOptions o = {}) : opt_(o) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (opt_.rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ makes run and readSome return within one 20 ms poll; the thread is joined before
  // fd_ is closed, so it never polls a closed descriptor.
  ~TestServer() {
    stop_ = true;
    paused_ = false;
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  // While paused, readSome takes nothing, so the client's send backs up in the socket buffers and
  // stays in flight.
  void pause(bool p) { paused_ = p; }

  // Returns a copy taken under the lock, so the caller can inspect it while the server thread
  // keeps appending.
  std::vector<Bytes> connections() {
    std::lock_guard<std::mutex> g(m_);
    return conns_;
  }
  // Returns 0 for a connection not yet accepted, so a test can wait on index 1 before the
  // reconnection exists.
  std::size_t bytesOn(std::size_t conn) {
    std::lock_guard<std::mutex> g(m_);
    return conn < conns_.size() ? conns_[conn].size() : 0;
  }
  std::size_t connectionCount() {
    std::lock_guard<std::mutex> g(m_);
    return conns_.size();
  }
  // Returns what testkit_wait_until reports for the condition that connection conn holds at least
  // n bytes.
  bool waitBytes(std::size_t conn, std::size_t n) {
    return testkit_wait_until([&] { return bytesOn(conn) >= n; });
  }

 private:
  // The 20 ms timeout lets the callers' loops recheck stop_ and paused_ between waits.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0;
  }

  // Reads up to n bytes; 0 at end of stream or stop, -1 on error.
  ssize_t readSome(int c, unsigned char* buf, std::size_t n) {
    // While paused, the loop goes round without reading; it falls through to 0 once stop_ is set,
    // which callers treat like end of stream.
    while (!stop_) {
      if (paused_ || !readable(c)) continue;
      return recv(c, buf, n, 0);
    }
    return 0;
  }

  // Appends to the newest connection, which is the one being served, since run serves only one
  // connection at a time.
  void append(const unsigned char* p, std::size_t n) {
    std::lock_guard<std::mutex> g(m_);
    conns_.back().insert(conns_.back().end(), p, p + n);
  }

  // Keeps the bytes only once all n have arrived, so a record cut off by a close or a reset leaves
  // nothing in conns_.
  bool readExactly(int c, std::size_t n) {
    std::vector<unsigned char> buf(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = readSome(c, buf.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    append(buf.data(), n);
    return true;
  }

  // Chooses one of three ways to serve. The first connection may reset or drop, later ones never
  // do, so a reconnection is always served normally.
  void serve(int c, bool first) {
    const int closeAfter = first ? opt_.closeAfter : -1;
    // Takes the restart record and waits for one byte of the first data record. The zero-linger
    // option then makes the close in run send a reset instead of an orderly close. The byte read
    // here is not kept.
    if (first && opt_.resetInData) {
      unsigned char byte;
      if (!readExactly(c, kRestart) || readSome(c, &byte, 1) <= 0) return;
      const linger reset{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    // Plain mode: keeps every byte in whatever chunks recv returns, without any record boundaries.
    if (!opt_.ack && closeAfter < 0) {
      unsigned char buf[65536];
      for (ssize_t r; (r = readSome(c, buf, sizeof buf)) > 0;) append(buf, static_cast<std::size_t>(r));
      return;
    }
    // Record 0 is the restart record of kRestart bytes; every later record is blockSize bytes.
    for (int record = 0;; ++record) {
      const std::size_t size = record == 0 ? kRestart : static_cast<std::size_t>(opt_.blockSize);
      if (!readExactly(c, size)) return;
      // For example, with closeAfter 2 the server reads record 0, acknowledges it if ack is set,
      // then reads record 1 and returns without answering. With closeAfter 1 it returns right
      // after the restart record.
      if (record + 1 == closeAfter) return;
      if (!opt_.ack) continue;
      // The answer is all zeros, except the statusRecord answer, which carries status big-endian
      // at bytes 2 and 3.
      unsigned char ack[32] = {};
      if (record == opt_.statusRecord) be::store16(ack + 2, opt_.status);
      // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
      // process.
      if (send(c, ack, sizeof ack, MSG_NOSIGNAL) != sizeof ack) return;
    }
  }

  // The slot is added under the lock before serve runs, so append always has a target and
  // connectionCount counts a connection as soon as it is accepted.
  void run() {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      bool first;
      {
        std::lock_guard<std::mutex> g(m_);
        first = conns_.empty();
        conns_.emplace_back();
      }
      serve(c, first);
      close(c);
    }
  }

  ServerOptions opt_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test thread writes stop_ and paused_ while the server thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  // Guards conns_, which the server thread appends to and the test thread reads.
  std::mutex m_;
  std::vector<Bytes> conns_;
  std::thread thread_;
};

// A port with nothing listening on it.
int deadPort() {
  // Binds port 0 to learn a free port, then closes the socket, so a connect to that port is
  // normally refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Reads two hex digits per byte and skips spaces and commas; for example "00 02,FF" gives {0x00,
// 0x02, 0xFF}. A lone character at the end is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ' || text[i] == ',') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An output buffer as the dispatch keeps it: 32 reserved bytes (filled with
// a canary the library must not touch), then the block.
struct Block {
  // Holds the size plus 32 bytes, all set to 0xEE. The data bytes are then seed + 7*i, wrapping at
  // 256, so with seed 1 they begin 1, 8, 15, 22.
  std::vector<unsigned char> mem;
  explicit Block(int size, unsigned char seed = 1) : mem(static_cast<std::size_t>(size) + kRecordHeader, 0xEE) {
    for (int i = 0; i < size; ++i) data()[i] = static_cast<unsigned char>(seed + i * 7);
  }
  unsigned char* data() { return mem.data() + kRecordHeader; }
  Bytes first(int n) { return Bytes(data(), data() + n); }
  // True only if all 32 reserved bytes still hold 0xEE, which shows that no header was written
  // into the buffer's reserved front.
  bool canaryIntact() const {
    for (int i = 0; i < kRecordHeader; ++i)
      if (mem[static_cast<std::size_t>(i)] != 0xEE) return false;
    return true;
  }
};

// One user set up the way the exec opens a stream.
int openUser(int user, int mode, int port, int blockSize = kBlock, int overlap = 0) {
  // Selects the user first: the setters and transferInit that follow act on the current user, as
  // the tests that switch users rely on. The result is transferInit's result.
  transferSetUser(user);
  transferBlockSize(blockSize);
  transferMode(mode);
  transferPort(port);
  transferUseOverlap(overlap);
  transferNice(0);
  return transferInit("127.0.0.1");
}

// Closes all four users and leaves user 0 current, so the next case does not inherit an open
// connection or a switched user.
void closeAll() {
  for (int u = 0; u < 4; ++u) {
    transferSetUser(u);
    transferClose();
  }
  transferSetUser(0);
}

struct LogRecord {
  std::uint32_t source, level;
  std::string text;
};

// Reads the logger file as fixed 116-byte records. Source and level are big-endian at offsets 4
// and 8, and the text is the NUL-terminated string from offset 16. A partial record at the end
// stops the loop.
std::vector<LogRecord> loggerRecords() {
  std::ifstream in(testkit_dir() + "/logger", std::ios::binary);
  std::vector<LogRecord> out;
  unsigned char rec[116];
  while (in.read(reinterpret_cast<char*>(rec), sizeof rec))
    out.push_back({be::load32(rec + 4), be::load32(rec + 8), reinterpret_cast<const char*>(rec + 16)});
  return out;
}

// Matches only source 11 records, with the exact level and the whole text.
bool logged(std::uint32_t level, const std::string& text) {
  for (const auto& r : loggerRecords())
    if (r.source == 11 && r.level == level && r.text == text) return true;
  return false;
}

class Transfer : public ::testing::Test {
 protected:
  // The profile and verbosity are process-wide, so each case resets them rather than inheriting
  // another case's settings.
  void SetUp() override {
    transferSetProfile(TransferProfile::Readout39T);
    transferSetVerbose(0);
  }
  // Runs even when an assertion ended the case early, so no connection outlives the case.
  void TearDown() override { closeAll(); }
};

// transferStatus is nonzero while the current user is connected and 0 otherwise, so the checks
// tell which user is current: user 2 has an open connection and user 3 has none.
TEST_F(Transfer, SetUserOutsideRangeKeepsCurrentUser) {
  TestServer server;
  ASSERT_EQ(openUser(2, 3, server.port()), 0);
  EXPECT_EQ(transferSetUser(4), -1);
  EXPECT_EQ(transferSetUser(-1), -1);
  EXPECT_NE(transferStatus(), 0) << "user 2 should still be current";
  EXPECT_EQ(transferSetUser(3), 0);
  EXPECT_EQ(transferStatus(), 0);
}

// The worked exchanges: BlockSize 16384, data length 60, two data records.
struct WireCase {
  // The strings are read by hex. restart holds 20 bytes that the test pads with zeros to kRestart;
  // each header holds 32 bytes.
  const char* name;
  int mode;
  std::string restart;   // first 32 bytes of the 1024-byte opening record; empty = none
  std::string header1;   // first data record's header; empty = block sent as it is
  std::string header2;
};

// In each mode that sends headers, header2 differs from header1 only in the stream counter byte:
// index 11 for modes 1, 3 and 5, and index 28 for mode 6. Mode 5 expects exactly the bytes of mode
// 3.
const WireCase kWireCases[] = {
    {"mode3", 3, "00 02 00 00 00 01 00 00 00 00 00 00 00 00 40 00 FF FF FF FF",
     "00 02 00 01 00 01 00 00 00 00 00 00 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00",
     "00 02 00 01 00 01 00 00 00 00 00 01 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00"},
    {"mode1", 1, "00 00 00 00 00 01 00 00 00 00 00 00 00 00 40 00 FF FF FF FF",
     "00 00 00 01 00 01 00 00 00 00 00 00 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00",
     "00 00 00 01 00 01 00 00 00 00 00 01 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00"},
    {"mode2", 2, "00 02 00 00 00 01 00 00 00 00 00 00 00 00 40 00 FF FF FF FF", "", ""},
    {"mode4", 4, "00 00 00 01 00 00 40 00 00 00 00 00 00 00 40 00 FF FF FF FF", "", ""},
    {"mode5_as_mode3", 5, "00 02 00 00 00 01 00 00 00 00 00 00 00 00 40 00 FF FF FF FF",
     "00 02 00 01 00 01 00 00 00 00 00 00 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00",
     "00 02 00 01 00 01 00 00 00 00 00 01 00 00 40 00 00 00 00 3C 00 00 00 00 19 06 20 02 09 59 24 00"},
    {"mode6", 6, "",
     "00 00 00 10 0F E0 00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 17 00 00 01 01 00 00 00",
     "00 00 00 10 0F E0 00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 17 00 00 01 02 00 00 00"},
};

// Each mode and each overlap setting gets a fresh server. Only mode 1 gets an acknowledging
// server, because it waits for an answer to each record.
TEST_F(Transfer, WorkedExchangesOfEveryModeAreExactOnTheWire) {
  for (const auto& c : kWireCases) {
    SCOPED_TRACE(c.name);
    for (int overlap : {0, 1}) {
      SCOPED_TRACE(overlap ? "overlap on" : "overlap off");
      TestServer server({.ack = c.mode == 1});
      ASSERT_EQ(openUser(0, c.mode, server.port(), kBlock, overlap), 0);
      Block block(kBlock);
      // In the header modes, each record is the 32-byte header followed by the first kBlock - 32
      // bytes of the block, so every record is kBlock bytes long.
      EXPECT_EQ(transferTxData(block.data(), 0, 60), 0);  // stream 0: nothing in modes 2 and 4
      EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
      EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
      transferTxWait();
      EXPECT_TRUE(block.canaryIntact());

      Bytes expected;
      if (!c.restart.empty()) expected = cat({hex(c.restart), zeros(kRestart - 20)});
      if (c.header1.empty()) {
        expected = cat({expected, block.first(kBlock), block.first(kBlock)});
      } else {
        Bytes stream0 = hex(c.header1);
        // Stream 0: its own field, and its counter, which stays 0 in every mode.
        if (c.mode == 6) stream0[28] = 0;
        else stream0[3] = 0;
        expected = cat({expected, stream0, block.first(kBlock - 32), hex(c.header1), block.first(kBlock - 32),
                        hex(c.header2), block.first(kBlock - 32)});
      }
      // Waits for the full expected length first; the whole first connection is then compared, so
      // one extra or missing byte fails too.
      ASSERT_TRUE(server.waitBytes(0, expected.size()));
      closeAll();
      ASSERT_TRUE(testkit_wait_until([&] { return server.connections().size() == 1; }));
      EXPECT_TRUE(server.connections()[0] == expected) << "bytes differ from the worked exchange";
    }
  }
}

TEST_F(Transfer, ModeOneReturnsTheServersStatus) {
  // statusRecord 2 is the second data record, because record 0 is the restart record, so only the
  // second call gets 7 back.
  TestServer server({.ack = true, .statusRecord = 2, .status = 7});
  ASSERT_EQ(openUser(0, 1, server.port()), 0);
  Block block(kBlock);
  EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
  EXPECT_EQ(transferTxData(block.data(), 1, 60), 7);
  EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
  // After a non-zero answer the connection stays open, so transferStatus remains nonzero.
  EXPECT_NE(transferStatus(), 0) << "a refusal is not a connection failure";
}

TEST_F(Transfer, ModeOneRefusedRestartIsTheInitResult) {
  // An answer of 3 to the restart record becomes transferInit's result.
  TestServer server({.ack = true, .statusRecord = 0, .status = 3});
  EXPECT_EQ(openUser(0, 1, server.port()), 3);
}

// Reads the big-endian word at offset 8 of a data record; for example, record 2 with 256-byte
// blocks starts its word at 1024 + 512 + 8 = 1544.
std::uint32_t sequenceOf(const Bytes& conn, std::size_t record, int blockSize) {
  return be::load32(conn.data() + kRestart + record * static_cast<std::size_t>(blockSize) + 8);
}

TEST_F(Transfer, SequenceCountersPerStreamAndReset) {
  TestServer server;
  ASSERT_EQ(openUser(0, 3, server.port(), 256), 0);
  Block block(256);
  // Stream 1 counts 0, 1, 2; streams 2 and 4 give 0 on their first record; stream 0 stays 0.
  // Stream 5 is refused with -3 and sends nothing, so 7 records plus the one after the reset make
  // 8. transferTxReset brings stream 1 back to 0.
  const int streams[] = {1, 1, 2, 0, 1, 4, 0};
  for (int s : streams) ASSERT_EQ(transferTxData(block.data(), s, 10), 0);
  EXPECT_EQ(transferTxData(block.data(), 5, 10), -3);
  transferTxReset();
  ASSERT_EQ(transferTxData(block.data(), 1, 10), 0);
  const std::uint32_t expected[] = {0, 1, 0, 0, 2, 0, 0, 0};
  ASSERT_TRUE(server.waitBytes(0, kRestart + 8 * 256));
  const Bytes conn = server.connections()[0];
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(sequenceOf(conn, i, 256), expected[i]) << "record " << i;
}

TEST_F(Transfer, BadStreamConnectsFirstThenReturnsMinusThree) {
  TestServer server;
  // User 3 connects once and is closed, so the next transferTxData must open a second connection;
  // transferInit's result is not checked here.
  transferSetUser(3);
  transferMode(3);
  transferBlockSize(kBlock);
  transferPort(server.port());
  transferUseOverlap(0);
  transferInit("127.0.0.1");
  transferClose();
  Block block(kBlock);
  EXPECT_EQ(transferTxData(block.data(), 5, 60), -3);
  EXPECT_NE(transferStatus(), 0);
  // The reconnection is connection index 1, and it starts with the restart record even though the
  // stream was refused.
  EXPECT_TRUE(server.waitBytes(1, kRestart)) << "the reconnection sends its restart record";
}

TEST_F(Transfer, ModeOneReconnectsAfterTheServerCloses) {
  // The server takes the restart record and one data record, then drops the
  // connection without answering.
  TestServer server({.ack = true, .blockSize = 512, .closeAfter = 2});
  ASSERT_EQ(openUser(0, 1, server.port(), 512), 0);
  Block block(512);
  ::testing::internal::CaptureStderr();
  // A connection closed without an answer makes the call return -1. The message goes to standard
  // error and is also logged at level 5, and the user is left unconnected.
  EXPECT_EQ(transferTxData(block.data(), 1, 60), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string closed = "Server closed connection: 127.0.0.1 port " + std::to_string(server.port());
  EXPECT_NE(err.find(closed + "\n"), std::string::npos) << err;
  EXPECT_TRUE(logged(5, closed));
  EXPECT_EQ(transferStatus(), 0);

  EXPECT_EQ(transferTxData(block.data(), 1, 60), 0) << "reconnects and sends";
  ASSERT_TRUE(server.waitBytes(1, kRestart + 512));
  const Bytes second = server.connections()[1];
  // Bytes 16 to 19 of the restart record are all FF in every worked exchange, which marks the
  // second connection as starting with a restart record.
  EXPECT_EQ(be::load32(second.data() + 16), 0xFFFFFFFFu) << "opens with a restart record";
  EXPECT_EQ(sequenceOf(second, 0, 512), 0u) << "counters restart at 0";
}

// A server that has closed the connection between records is noticed
// before the next one, which goes out on a new connection instead of into
// the dead one (where the kernel would take it and it would be lost).
TEST_F(Transfer, ServerThatClosedIsNoticedBeforeTheNextRecord) {
  // The server closes right after the restart record, without data and without any answer.
  TestServer server({.closeAfter = 1});
  ASSERT_EQ(openUser(0, 3, server.port(), 4096), 0);
  ASSERT_TRUE(server.waitBytes(0, kRestart));
  // Waits until the client's own socket (the descriptor transferStatus returns) sees the peer's
  // close. The next send then depends on the library noticing that close, not on a timing race.
  ASSERT_TRUE(testkit_wait_until([&] {
    pollfd p{transferStatus(), POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0;
  }));
  Block block(4096);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Server closed connection: 127.0.0.1 port " + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(server.waitBytes(1, kRestart + 4096)) << "the record went out on the new connection";
  // Connection 0 keeps only the restart record, so the data record went out on the new connection
  // and not into the dead one.
  EXPECT_EQ(server.bytesOn(0), static_cast<std::size_t>(kRestart));
}

// A block large enough that it cannot sit in the socket buffers while the
// server does not read, so its send stays in flight.
constexpr int kHuge = 16 << 20;

// The connection breaks while a record is on its way. Without overlap the
// call says so; in overlap mode the call has returned 0 at the hand-over, so
// transferTxResult tells the failure, once. The user reconnects at its next
// record; another user's connection is not touched.
TEST_F(Transfer, SendCutOffByAResetIsReportedOnce) {
  // User 1's 16 MiB record cannot fit in the socket buffers, so its send is still running when the
  // builder resets the connection. User 0's tape connection goes to a separate server.
  for (int overlap : {0, 1}) {
    SCOPED_TRACE(overlap ? "overlap" : "no overlap");
    TestServer tape;
    TestServer builder({.resetInData = true});
    ASSERT_EQ(openUser(0, 3, tape.port(), 4096, overlap), 0);
    ASSERT_EQ(openUser(1, 3, builder.port(), kHuge, overlap), 0);
    Block block(kHuge);
    ::testing::internal::CaptureStderr();
    const int status = transferTxData(block.data(), 1, 60);
    transferSetUser(0);
    EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
    transferSetUser(1);
    // Asked after user 0's send, so in overlap mode the failure of user 1's send has already been
    // recorded by then.
    const int result = transferTxResult();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, overlap ? 0 : -1);
    EXPECT_EQ(result, overlap ? -1 : 0);
    EXPECT_EQ(transferTxResult(), 0) << "told once";
    EXPECT_NE(err.find("send() failed: "), std::string::npos) << err;
    EXPECT_NE(err.find(", 127.0.0.1 port "), std::string::npos) << err;
    EXPECT_EQ(transferStatus(), 0);
    transferSetUser(0);
    EXPECT_NE(transferStatus(), 0) << "user 0 keeps its connection";
    EXPECT_TRUE(tape.waitBytes(0, kRestart + 4096));
    transferSetUser(1);
    EXPECT_EQ(transferTxData(block.data(), 1, 60), 0);
    EXPECT_EQ(transferTxResult(), 0);
    EXPECT_TRUE(builder.waitBytes(1, kRestart + kHuge)) << "user 1 reconnected";
    closeAll();
  }
}

TEST_F(Transfer, OverlapReturnsBeforeTheSendAndTxWaitReportsTheWait) {
  // The small receive buffer, together with the pause, keeps most of the 16 MiB record unsent, so
  // the overlapped call returns while the send is still running.
  TestServer server({.rcvbuf = 4096});
  ASSERT_EQ(openUser(0, 3, server.port(), kHuge, 1), 0);
  EXPECT_EQ(transferTxWait(), 0) << "nothing in flight";
  server.pause(true);
  Block block(kHuge);
  ASSERT_EQ(transferTxData(block.data(), 1, kHuge - 32), 0);
  EXPECT_EQ(transferState(), 1) << "the send is still in flight";
  server.pause(false);
  // Returns 1 because it had to wait for the send in flight; with nothing in flight it returns 0,
  // as the first and last calls show.
  EXPECT_EQ(transferTxWait(), 1);
  EXPECT_EQ(transferState(), 0);
  EXPECT_EQ(transferTxWait(), 0);
  ASSERT_TRUE(server.waitBytes(0, kRestart + kHuge));
  const Bytes conn = server.connections()[0];
  // The data after the 32-byte header equals the first kHuge - 32 bytes of the block, so the
  // header was sent in front of the data without overwriting the block.
  EXPECT_TRUE(Bytes(conn.begin() + kRestart + 32, conn.end()) == block.first(kHuge - 32));
}

TEST_F(Transfer, WithoutOverlapTheCallReturnsAfterTheSend) {
  TestServer server({.rcvbuf = 4096});
  ASSERT_EQ(openUser(0, 3, server.port(), 1 << 20, 0), 0);
  Block block(1 << 20);
  for (int i = 0; i < 3; ++i) {
    // Without overlap, each call has finished its send before returning, so transferState is 0 and
    // there is nothing to wait for.
    ASSERT_EQ(transferTxData(block.data(), 1, 100), 0);
    EXPECT_EQ(transferState(), 0);
    EXPECT_EQ(transferTxWait(), 0);
  }
}

// Both streams send the same block at once: each user's header must reach
// its own server intact, whatever the other user wrote meanwhile.
TEST_F(Transfer, TwoUsersSendingTheSameBlockKeepTheirOwnHeaders) {
  // The tape server is paused, so user 0's mode-3 send stays in flight while user 1 sends the same
  // buffer twice in mode 6.
  TestServer tape({.rcvbuf = 4096});
  TestServer builder;
  ASSERT_EQ(openUser(0, 3, tape.port(), kHuge, 1), 0);
  ASSERT_EQ(openUser(1, 6, builder.port(), kHuge, 1), 0);
  Block block(kHuge);
  tape.pause(true);
  transferSetUser(0);
  ASSERT_EQ(transferTxData(block.data(), 1, 1000), 0);
  ASSERT_EQ(transferState(), 1);
  transferSetUser(1);
  ASSERT_EQ(transferTxData(block.data(), 1, 2000), 0);
  ASSERT_EQ(transferTxData(block.data(), 1, 3000), 0);
  tape.pause(false);
  transferSetUser(0);
  transferTxWait();
  transferSetUser(1);
  transferTxWait();
  EXPECT_TRUE(block.canaryIntact());
  ASSERT_TRUE(tape.waitBytes(0, kRestart + kHuge));
  const Bytes t = tape.connections()[0];
  const Bytes header(t.begin() + kRestart, t.begin() + kRestart + 32);
  // The checks use the mode-3 header layout of the worked exchanges: 2 in the first two bytes, the
  // data length at offset 16, and the same four bytes as there at offset 24.
  EXPECT_EQ(be::load16(header.data()), 2);
  EXPECT_EQ(be::load32(header.data() + 16), 1000u) << "user 0's own data length";
  EXPECT_EQ(be::load32(header.data() + 24), 0x19062002u);
  EXPECT_TRUE(Bytes(t.begin() + kRestart + 32, t.end()) == block.first(kHuge - 32));
  ASSERT_TRUE(builder.waitBytes(0, 2 * static_cast<std::size_t>(kHuge)));
  const Bytes b = builder.connections()[0];
  // Each mode-6 record is kHuge bytes long, so the second header starts at kHuge; byte 28 holds
  // that user's counter, 1 and then 2.
  EXPECT_EQ(b[28], 1) << "user 1's first mode-6 header";
  EXPECT_EQ(b[kHuge + 28], 2) << "user 1's second mode-6 header";
}

TEST_F(Transfer, NiceIsAppliedOnceBeforeTheNextSend) {
  TestServer server;
  ASSERT_EQ(openUser(0, 3, server.port(), 1024, 0), 0);
  Block block(1024);
  ::testing::internal::CaptureStdout();
  transferNice(2);
  transferTxData(block.data(), 1, 10);
  transferTxData(block.data(), 1, 10);
  transferNice(0);
  transferTxData(block.data(), 1, 10);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Captures the old and the new priority from each change line that the send thread prints.
  const std::regex line("Thread 0 priority changed from (-?[0-9]+) to (-?[0-9]+)\n");
  std::vector<std::pair<int, int>> changes;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    changes.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  // Two changes for three sends: nice 2 takes effect once, at the first send after it is set, and
  // nice 0 takes effect at the third send.
  ASSERT_EQ(changes.size(), 2u) << out;
  // Nice 2 lowers the priority value by 2, for example from 0 to -2; the next change starts from
  // there and nice 0 keeps it, for example -2 to -2.
  EXPECT_EQ(changes[0].second, changes[0].first - 2);
  EXPECT_EQ(changes[1].first, changes[0].second);
  EXPECT_EQ(changes[1].second, changes[1].first) << "nice 0: the then current priority minus 0";
  EXPECT_NE(out.find("Setting nice 2\n"), std::string::npos);
}

TEST_F(Transfer, SettingsAndConnectionAreAnnounced) {
  TestServer server;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(openUser(0, 4, server.port(), 8192, 1), 0);
  // Asks for 64 and expects it to be announced as 64K; only the start of the line about the
  // current send buffer is checked, since its size depends on the system.
  EXPECT_EQ(transferSndBufSize(64), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string port = std::to_string(server.port());
  for (const std::string& text : std::vector<std::string>{"Setting Transfer Block Size 8192\n", "Setting Transfer Mode 4\n", "Setting Overlap Mode 1\n",
        "Setting nice 0\n", "TCP transfer library version 3.9T\n", "TCP socket send buffer is ",
        std::string("Connected to 127.0.0.1 port ") + port + "\n", "Setting TCP send buffer size 64K\n"})
    EXPECT_NE(out.find(text), std::string::npos) << text << " missing from\n" << out;
  // Level 3 is used here for announcements; the failures checked in other cases are logged at
  // level 5.
  EXPECT_TRUE(logged(3, "TCP transfer library version 3.9T"));
  EXPECT_TRUE(logged(3, "Connected to 127.0.0.1 port " + port));
}

TEST_F(Transfer, ConnectFailureIsReportedLoggedAndLeavesNoSocket) {
  transferSetUser(2);
  transferMode(3);
  const int port = deadPort();
  transferPort(port);
  // The two spaces after "failed:" are part of the expected text.
  const std::string failed = "connect() failed:  Connection refused, 127.0.0.1 port " + std::to_string(port);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transferInit("127.0.0.1"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Transfer Error - : Connection refused\n"), std::string::npos) << err;
  EXPECT_NE(err.find(failed + "\n"), std::string::npos) << err;
  EXPECT_TRUE(logged(5, "Error 111"));
  EXPECT_TRUE(logged(5, failed));
  // A failed connect leaves the user without a socket, so transferStatus is 0.
  EXPECT_EQ(transferStatus(), 0);
  Block block(kBlock);
  ::testing::internal::CaptureStderr();
  // The call tries to reconnect, fails against the same dead port, and returns -1; its standard
  // error is captured only to keep the output quiet.
  EXPECT_EQ(transferTxData(block.data(), 1, 60), -1) << "reconnection fails, record lost";
  ::testing::internal::GetCapturedStderr();
}

TEST_F(Transfer, AnAddressThatIsNeitherNameNorDottedIsNotUsed) {
  transferSetUser(1);
  transferMode(3);
  const int port = deadPort();
  transferPort(port);
  ::testing::internal::CaptureStderr();
  // 999 is out of range for a dotted address part, so resolving fails before any connect, and the
  // message shows the address in brackets.
  EXPECT_EQ(transferInit("1.2.3.999"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string failed = "Cannot resolve address [1.2.3.999]: 1.2.3.999 port " + std::to_string(port);
  EXPECT_NE(err.find(failed + "\n"), std::string::npos) << err;
  EXPECT_TRUE(logged(5, failed));
}

TEST_F(Transfer, MergerProfileAnnouncesItsVersionAndPlainErrors) {
  // SetUp restores the Readout39T profile at the start of each case, so this switch ends with this
  // case.
  transferSetProfile(TransferProfile::Merger36);
  TestServer server;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(openUser(0, 3, server.port()), 0);
  EXPECT_EQ(transferSndBufSize(64), -1) << "the merger's library has no send buffer setting";
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("TCP transfer library version 3.6\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Setting TCP send buffer size"), std::string::npos);

  transferSetUser(1);
  transferMode(3);
  transferPort(deadPort());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transferInit("127.0.0.1"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 is a prefix test: the error output must start with the plain reason
  // line, with no "Transfer Error" text before it.
  EXPECT_EQ(err.rfind("Connection refused\nconnect() failed:  Connection refused, 127.0.0.1 port ", 0), 0u) << err;
}

// A tape server that refuses every reconnection: the first failure is
// reported in full, the next ones only counted, and the success that ends the
// series reports how many there were. Nothing else of the attempts (library
// version, send buffer) is repeated either.
TEST_F(Transfer, RepeatedConnectFailuresAreCoalesced) {
  // 1000 connect attempts are made to a dead port. The full message is printed once, the repeats
  // only counted, and the success that ends the series reports the count.
  transferSetUser(3);
  transferMode(3);
  const int port = deadPort();
  transferPort(port);
  // Only logger records added after this point are checked, because earlier cases wrote to the
  // same file.
  const std::size_t before = loggerRecords().size();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; i++) ASSERT_EQ(transferInit("127.0.0.1"), -1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string failed = "connect() failed:  Connection refused, 127.0.0.1 port " + std::to_string(port);
  EXPECT_EQ(err.find(failed), err.rfind(failed)) << "reported once unless the attempts took seconds";

  // The server comes up on that port: the series ends with its count.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(transferInit("127.0.0.1"), 0);
  ::testing::internal::GetCapturedStdout();
  err += ::testing::internal::GetCapturedStderr();
  transferClose();
  close(fd);

  std::vector<LogRecord> records = loggerRecords();
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_LE(records.size(), 12u) << "a handful of records for 1000 failures";
  long counted = 0;
  int full = 0;
  for (const LogRecord& r : records) {
    if (r.text == failed) full++;
    // Escapes '.', '(' and ')' in the failure text, then expects a suffix such as " (repeated 999
    // times in the last 0.4 s)".
    const std::regex summary(std::regex_replace(failed, std::regex(R"([.()])"), R"(\$&)") + R"( \(repeated ([0-9]+) times? in the last [0-9.]+ s\))");
    std::smatch m;
    if (std::regex_match(r.text, m, summary)) {
      counted += std::stol(m[1]);
      EXPECT_NE(err.find(r.text + "\n"), std::string::npos) << "summaries go to standard error too";
    }
  }
  EXPECT_EQ(full, 1);
  // 1000 attempts minus the one reported in full gives 999, whether one summary or several carry
  // the count.
  EXPECT_EQ(counted, 999) << "every repeat counted once";
  // The first attempt and the first one after the failure announce the
  // library; the others are counted in the summary.
  std::size_t announced = 0;
  // Counts every announcement of the library version in the captured standard output, from the
  // first attempt through the successful one.
  for (std::size_t at = 0; (at = out.find("TCP transfer library version", at)) != std::string::npos; at++) announced++;
  EXPECT_EQ(announced, 2u) << out.substr(0, 2000);
}

}  // namespace
