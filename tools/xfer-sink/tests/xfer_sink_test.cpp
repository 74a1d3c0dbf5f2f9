// xfer-sink as a black box: the transfer client (in this process) sends to
// the real program over loopback; the files it writes, its answers, its
// reports and its exit status are compared with what was sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "tools/xfer-sink/tests/sink_process.h"
#include "transfer/transfer.h"

namespace {

// Block size the client and the sink agree on in most tests; in the modes with headers 32 bytes of
// it are the header, which leaves 992 bytes of data per record.
constexpr int kBlock = 1024;

// Output buffer with the 32 reserved bytes in front of the block.
struct Block {
  std::vector<char> mem;
  // The pattern depends on the seed, so blocks sent in a different order or from a different seed
  // fail the comparison; seed 1 puts 31, 32, 33, … (as char) from data() on.
  Block(int size, int seed) : mem(static_cast<std::size_t>(size) + 32) {
    for (int i = 0; i < size; ++i) mem[static_cast<std::size_t>(i) + 32] = static_cast<char>(seed * 31 + i);
  }
  // The pointer handed to the client; the 32 bytes in front of it stay inside mem.
  char* data() { return mem.data() + 32; }
  // The bytes the sink is expected to write for this block when only the first n count.
  std::string first(int n) { return std::string(data(), static_cast<std::size_t>(n)); }
};

// All settings are made before transferInit. ASSERT_EQ in a void helper only returns from the
// helper, so the calling test goes on after a failed init.
void openStream(int mode, int port, int overlap = 0, int blockSize = kBlock) {
  transferSetUser(0);
  transferBlockSize(blockSize);
  transferMode(mode);
  transferPort(port);
  transferUseOverlap(overlap);
  transferNice(0);
  ASSERT_EQ(transferInit("127.0.0.1"), 0);
}

// Output base inside the test's private directory; the sink appends .<connection>.<part>, so the
// first file is run.1.0.
std::string base() { return testkit_dir() + "/run"; }

class XferSink : public ::testing::Test {
 protected:
  // Closes the client stream after every test, including one that stopped at a failed assertion
  // with a connection still open.
  void TearDown() override {
    transferSetUser(0);
    transferClose();
  }
};

// Every mode: three data blocks; the default file holds each record's data
// part back to back.
TEST_F(XferSink, EveryModeIsReceivedAndWrittenWithoutHeaders) {
  // Each mode gets its own sink and output base; --connections 1 makes the sink exit once the
  // client's connection ends, so wait() returns its exit status.
  for (int mode : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    SinkProcess sink({"--mode", std::to_string(mode), "--output", base() + std::to_string(mode), "--connections",
                      "1"});
    ASSERT_NE(sink.port(), 0);
    // Overlap is turned on for the odd modes 1, 3 and 5 only.
    openStream(mode, sink.port(), mode % 2);
    std::string expected;
    // Modes 2 and 4 send bare blocks, so all 1024 bytes are data; the other modes keep 1024 - 32 =
    // 992 bytes of each record.
    const int dataPart = (mode == 2 || mode == 4) ? kBlock : kBlock - 32;
    for (int i = 0; i < 3; ++i) {
      Block b(kBlock, i);
      ASSERT_EQ(transferTxData(b.data(), 1, 100 + i), 0);
      transferTxWait();
      expected += b.first(dataPart);
    }
    transferClose();
    ASSERT_EQ(sink.wait(), 0) << sink.output();
    EXPECT_EQ(readFile(base() + std::to_string(mode) + ".1.0"), expected);
    // The sink counts the opening record as a record: 1 + 3 = 4. Mode 6 has no opening record, so
    // 3.
    const int records = mode == 6 ? 3 : 4;
    EXPECT_NE(sink.output().find(std::to_string(records) + " records, "), std::string::npos) << sink.output();
    EXPECT_NE(sink.output().find(", 0 gaps, 0 bad records"), std::string::npos) << sink.output();
  }
}

TEST_F(XferSink, RecordsOptionKeepsTheWholeWireRecords) {
  SinkProcess sink({"--mode", "3", "--records", "--output", base(), "--connections", "1"});
  openStream(3, sink.port());
  Block b(kBlock, 5);
  ASSERT_EQ(transferTxData(b.data(), 1, 77), 0);
  transferClose();
  ASSERT_EQ(sink.wait(), 0) << sink.output();
  const std::string file = readFile(base() + ".1.0");
  // With --records the file is the whole wire stream: the 1024-byte restart record, then the
  // 1024-byte data record.
  ASSERT_EQ(file.size(), 1024u + kBlock);
  // Offset 16 holds 0xFFFFFFFF in a restart record and the data length (77 here) in a data header.
  EXPECT_EQ(be::load32(file.data() + 16), 0xFFFFFFFFu) << "the restart record comes first";
  EXPECT_EQ(be::load32(file.data() + 1024 + 16), 77u) << "then the data header";
  // After the data record's 32 header bytes come the first 992 bytes of the client's block.
  EXPECT_EQ(file.substr(1024 + 32), b.first(kBlock - 32));
}

TEST_F(XferSink, ModeOneAnswersEveryNthRecordWithTheChosenStatus) {
  // With --ack-every 2, only the second and fourth data records are answered with status 7; the
  // opening record is not counted.
  SinkProcess sink({"--mode", "1", "--ack-status", "7", "--ack-every", "2", "--connections", "1"});
  openStream(1, sink.port());
  Block b(kBlock, 1);
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) results.push_back(transferTxData(b.data(), 1, 10));
  EXPECT_EQ(results, (std::vector<int>{0, 7, 0, 7}));
}

TEST_F(XferSink, SequenceGapsAreReportedAndCounted) {
  SinkProcess sink({"--mode", "3", "--connections", "1"});
  openStream(3, sink.port());
  Block b(kBlock, 1);
  ASSERT_EQ(transferTxData(b.data(), 1, 10), 0);
  ASSERT_EQ(transferTxData(b.data(), 1, 10), 0);
  // The first two records carried 0 and 1, so the sink expects 2 and reports the 0.
  transferTxReset();  // the next record carries 0 again
  ASSERT_EQ(transferTxData(b.data(), 1, 10), 0);
  transferClose();
  // The sink's exit status is 2 whenever it saw a gap or a bad record.
  EXPECT_EQ(sink.wait(), 2) << "gaps make a non-zero exit status";
  EXPECT_NE(sink.output().find("stream 1 sequence 0, expected 2"), std::string::npos) << sink.output();
  EXPECT_NE(sink.output().find(", 1 gaps, 0 bad records"), std::string::npos) << sink.output();
}

// Hand-made records from a plain socket: what the sink says about each fault.
struct BadCase {
  const char* name;
  int offset;           // field of the first data header to spoil
  // Stored big-endian at offset, over the good value of dataRecord().
  std::uint32_t value;
  // Text the sink prints after "record 3: ".
  const char* report;
};

// Each case spoils one field only. The sink checks type, stream, constants, block size and length
// in that order, so each case stops at its own check; for example 0x00020009 at offset 0 keeps
// type 2 but names stream 9, which is not below the sink's limit of 5.
const BadCase kBadCases[] = {
    {"record type", 0, 0x00010001, "record type 1, expected 2"},
    {"stream", 0, 0x00020009, "stream 9"},
    {"magic", 24, 0x12345678, "header constants wrong"},
    {"block size", 12, 2048, "block size 2048, expected 1024"},
    {"data length", 16, 1000, "data length 1000 beyond the block of 992"},
};

// A mode-3 restart record as the sink's isRestart accepts it: type 2, stream 0, 1 at byte 4, the
// block size at 12, 0xFFFFFFFF at 16, all other bytes zero.
std::string restartRecord() {
  std::string r(1024, '\0');
  be::store16(r.data(), 2);
  be::store16(r.data() + 4, 1);
  be::store32(r.data() + 12, kBlock);
  be::store32(r.data() + 16, 0xFFFFFFFFu);
  return r;
}

// A data header that passes every check of a mode-3 sink: type 2 and stream 1, the constant 1 at
// byte 4, sequence 0, block size, length 10, a zero word, then the two words the sink compares
// with kMagic1 and kMagic2; the body is all 'x'.
std::string dataRecord() {
  std::string r(kBlock, 'x');
  const std::uint32_t words[] = {0x00020001, 0x00010000, 0, kBlock, 10, 0, 0x19062002, 0x09592400};
  for (int i = 0; i < 8; ++i) be::store32(r.data() + 4 * i, words[i]);
  return r;
}

void sendRaw(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // MSG_NOSIGNAL makes a sink that already closed give a failed send instead of a SIGPIPE that
  // would end the test process.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Closing ends the sink's input, which ends the connection and, with --connections 1, the sink.
  close(fd);
}

TEST_F(XferSink, BadHeadersAreReportedAndEndTheConnection) {
  for (const auto& c : kBadCases) {
    SCOPED_TRACE(c.name);
    SinkProcess sink({"--mode", "3", "--output", base(), "--connections", "1"});
    std::string record = dataRecord();
    be::store32(record.data() + c.offset, c.value);
    // Restart is record 1, the first good record 2, the spoiled one 3; the last good record is
    // never taken because the bad header ends the connection.
    sendRaw(sink.port(), restartRecord() + dataRecord() + record + dataRecord());
    EXPECT_EQ(sink.wait(), 2);
    EXPECT_NE(sink.output().find(std::string("record 3: ") + c.report), std::string::npos) << sink.output();
    // Only the data part of record 2 (1024 - 32 bytes) reached the file.
    EXPECT_EQ(readFile(base() + ".1.0").size(), kBlock - 32u) << "only the good record is kept";
  }
}

TEST_F(XferSink, AWrongOpeningRecordIsRefused) {
  SinkProcess sink({"--mode", "4", "--connections", "1"});
  // A mode-3 restart record sent to a mode-4 sink: its first word is not 1, so the opening check
  // fails.
  sendRaw(sink.port(), restartRecord());
  EXPECT_EQ(sink.wait(), 2);
  EXPECT_NE(sink.output().find("not a mode-4 restart record"), std::string::npos) << sink.output();
}

TEST_F(XferSink, CloseAfterDropsTheConnectionAndTheClientReconnects) {
  // --close-after 2 counts the opening record as the first, so each connection is dropped at its
  // first data record, before any answer.
  SinkProcess sink({"--mode", "1", "--close-after", "2", "--connections", "2"});
  openStream(1, sink.port());
  Block b(kBlock, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(transferTxData(b.data(), 1, 10), -1) << "dropped without an answer";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Server closed connection"), std::string::npos) << err;
  // A -1 again shows the client made a second connection that the sink dropped the same way.
  EXPECT_EQ(transferTxData(b.data(), 1, 10), -1) << "the second connection is dropped at the same point";
  EXPECT_EQ(sink.wait(), 0);
  // Two connections of two records each: the opening record and the dropped data record.
  EXPECT_NE(sink.output().find("2 connections, 4 records"), std::string::npos) << sink.output();
}

TEST_F(XferSink, OutputRollsBySize) {
  // A roll size of 2048 holds two 1024-byte blocks per part, so five blocks give parts of 2, 2 and
  // 1 block.
  SinkProcess sink({"--mode", "4", "--output", base(), "--roll-size", std::to_string(2 * kBlock), "--connections",
                    "1"});
  openStream(4, sink.port());
  std::string all;
  for (int i = 0; i < 5; ++i) {
    Block b(kBlock, i);
    ASSERT_EQ(transferTxData(b.data(), 1, kBlock), 0);
    all += b.first(kBlock);
  }
  transferClose();
  ASSERT_EQ(sink.wait(), 0);
  EXPECT_EQ(readFile(base() + ".1.0"), all.substr(0, 2 * kBlock));
  EXPECT_EQ(readFile(base() + ".1.1"), all.substr(2 * kBlock, 2 * kBlock));
  EXPECT_EQ(readFile(base() + ".1.2"), all.substr(4 * kBlock));
}

TEST_F(XferSink, SlowReaderLosesNothing) {
  SinkProcess sink({"--mode", "3", "--slow-us", "2000", "--output", base(), "--connections", "1"});
  // 256 KiB blocks with a 2 ms pause before each of the sink's reads, so the client has to wait on
  // a slow reader.
  openStream(3, sink.port(), 1, 256 << 10);
  std::string all;
  Block b(256 << 10, 3);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(transferTxData(b.data(), 1, 10), 0);
    all += b.first((256 << 10) - 32);
  }
  transferClose();
  ASSERT_EQ(sink.wait(), 0) << sink.output();
  // EXPECT_TRUE on == keeps gtest from printing two megabytes of bytes on a failure.
  EXPECT_TRUE(readFile(base() + ".1.0") == all);
}

TEST_F(XferSink, SigtermPrintsTheSummary) {
  // Without --connections the sink runs until a signal.
  SinkProcess sink({"--mode", "3"});
  openStream(3, sink.port());
  Block b(kBlock, 1);
  ASSERT_EQ(transferTxData(b.data(), 1, 10), 0);
  ASSERT_TRUE(testkit_wait_until([&] { return sink.output().find("connection 1 from") != std::string::npos; }));
  transferClose();
  // The summary counts only what the sink had taken, so the test waits for its "closed" line
  // before sending SIGTERM.
  ASSERT_TRUE(testkit_wait_until([&] { return sink.output().find("connection 1 closed") != std::string::npos; }));
  sink.signal(SIGTERM);
  EXPECT_EQ(sink.wait(), 0);
  // 2 records: the opening record and one data record, 1024 bytes each.
  EXPECT_NE(sink.output().find("xfer-sink: 1 connections, 2 records, 2048 bytes in "), std::string::npos)
      << sink.output();
}

// A peer that closes part way through a record has sent a record that is
// not whole: it is counted bad and reported with the bytes that came.
TEST_F(XferSink, ARecordCutByTheConnectionIsReportedAsPartial) {
  SinkProcess sink({"--mode", "3", "--output", base(), "--connections", "1"});
  std::string cut = dataRecord();
  // Sequence 1 follows the good record's 0, so the cut record adds no gap and only the bad count
  // changes.
  be::store32(cut.data() + 8, 1);
  // 100 bytes hold the whole 32-byte header, so every header check passes; only the wait for the
  // full 1024 bytes fails.
  sendRaw(sink.port(), restartRecord() + dataRecord() + cut.substr(0, 100));
  EXPECT_EQ(sink.wait(), 2);
  EXPECT_NE(sink.output().find("connection 1: record 3: partial record: the connection closed after 100 of its "
                               "1024 bytes"),
            std::string::npos)
      << sink.output();
  // The trailing newline shows the summary has no "not written" suffix.
  EXPECT_NE(sink.output().find(", 0 gaps, 1 bad records\n"), std::string::npos) << sink.output();
  EXPECT_EQ(readFile(base() + ".1.0").size(), kBlock - 32u);
}

// Output the sink cannot keep is a failure: a missing directory before any
// connection, a file that stops growing (here a file-size limit) at the
// record it could not write.
TEST_F(XferSink, OutputThatCannotBeWrittenFails) {
  // A missing output directory is refused at start, before the sink listens, with exit status 1.
  const auto missing = testkit_run({testkit_program("xfer-sink"), "--port", "0", "--output",
                                    testkit_dir() + "/no/such/run", "--connections", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "xfer-sink: cannot write the output files " + testkit_dir() + "/no/such/run.*: " +
                             testkit_dir() + "/no/such: No such file or directory\n");

  signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG instead
  rlimit limit{4096, 4096};
  // The limit also holds for this process and is inherited by the child. 4096 bytes take four
  // 992-byte data parts (3968); the fifth does not fit. The restart record is not written at all.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  SinkProcess sink({"--mode", "3", "--output", base(), "--connections", "1"});
  std::string records = restartRecord();
  for (int i = 0; i < 8; ++i) {
    std::string r = dataRecord();
    // Sequence numbers 0 to 7 make no gap, so the write failure is the only fault.
    be::store32(r.data() + 8, static_cast<std::uint32_t>(i));
    records += r;
  }
  sendRaw(sink.port(), records);
  // A record that was not written gives 1, even though the sink also counts a bad record or gap
  // otherwise giving 2.
  EXPECT_EQ(sink.wait(), 1);
  EXPECT_NE(sink.output().find("xfer-sink: write to " + base() + ".1.0 failed: File too large"), std::string::npos)
      << sink.output();
  EXPECT_NE(sink.output().find(", 1 not written\n"), std::string::npos) << sink.output();
}

TEST(XferSinkCommandLine, HelpAndUsageErrors) {
  const auto help = testkit_run({testkit_program("xfer-sink"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);
  // 70000 is outside the port range 0 to 65535.
  const auto bad = testkit_run({testkit_program("xfer-sink"), "--port", "70000"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "xfer-sink: bad number '70000'\nTry 'xfer-sink --help'.\n");
}

}  // namespace
