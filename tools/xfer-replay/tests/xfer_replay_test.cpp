// xfer-replay into xfer-sink, both as real programs: what arrives is what the
// file holds, in bare and in record form, and blockdump finds every event.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "tools/xfer-sink/tests/sink_process.h"
#include "transfer/transfer.h"

namespace {

constexpr int kBlockSize = 1024;  // bytes per record on the wire
constexpr int kSlot = kBlockSize - 32;

// EUROGAM block of `events` copies of a three-word event, then the trailer.
std::string eurogamBlock(int events, int seed) {
  std::string b;
  for (int e = 0; e < events; ++e) {
    std::string ev(12, '\0');
    be::store32(ev.data(), 0xFFFF000Cu);
    be::store32(ev.data() + 4, 0x11110000u + static_cast<std::uint32_t>(seed));
    be::store32(ev.data() + 8, 0x22220000u + static_cast<std::uint32_t>(e));
    b += ev;
  }
  std::string trailer(4, '\0');
  be::store32(trailer.data(), 0xFFFF0000u);
  return b + trailer;
}

std::string path(const std::string& name) { return testkit_dir() + "/" + name; }

void writeFile(const std::string& name, const std::string& bytes) {
  std::ofstream(path(name), std::ios::binary) << bytes;
}

std::vector<std::string> replayArgs(int port, const std::vector<std::string>& extra, const std::string& file) {
  std::vector<std::string> argv = {testkit_program("xfer-replay"), "--host", "127.0.0.1",
                                   "--port", std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return argv;
}

// A bare file of blocks in slots: every mode and overlap setting delivers the
// same bytes (a short last slot padded with zeros).
TEST(XferReplay, BareFileArrivesUnchangedInEveryMode) {
  std::string file;
  for (int i = 0; i < 5; ++i) {
    std::string b = eurogamBlock(i + 1, i);
    file += b + std::string(static_cast<std::size_t>(kSlot) - b.size(), '\0');
  }
  file += "tail";  // a partial last block
  writeFile("in.dat", file);
  struct Case {
    const char* mode;
    const char* overlap;
  };
  for (const Case& c : {Case{"1", ""}, Case{"3", "--overlap"}, Case{"3", ""}, Case{"6", "--overlap"}}) {
    SCOPED_TRACE(std::string("mode ") + c.mode + " " + c.overlap);
    SinkProcess sink({"--mode", c.mode, "--output", path("out"), "--connections", "1"});
    std::vector<std::string> extra = {"--mode", c.mode, "--block-size", std::to_string(kBlockSize)};
    if (*c.overlap) extra.push_back(c.overlap);
    const auto r = testkit_run(replayArgs(sink.port(), extra, path("in.dat")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("xfer-replay: 6 blocks, 6144 bytes in "), std::string::npos) << r.out;
    ASSERT_EQ(sink.wait(), 0) << sink.output();
    const std::string got = readFile(path("out.1.0"));
    EXPECT_TRUE(got == file + std::string(static_cast<std::size_t>(kSlot) - 4, '\0')) << "size " << got.size();
  }
}

// Records with their real data lengths (as the transfer client ships them),
// kept by one sink, replayed into a second: the two captures are identical and
// blockdump finds every block and event in both forms.
TEST(XferReplay, RecordFilesReplayExactlyAndBlockdumpFindsEveryEvent) {
  const int blocks = 6;
  int events = 0;
  {
    SinkProcess first({"--mode", "3", "--records", "--output", path("first"), "--connections", "1"}, "first");
    transferSetUser(0);
    transferBlockSize(kBlockSize);
    transferMode(3);
    transferPort(first.port());
    transferUseOverlap(0);
    ASSERT_EQ(transferInit("127.0.0.1"), 0);
    std::vector<char> buffer(32 + kBlockSize);
    for (int i = 0; i < blocks; ++i) {
      const std::string b = eurogamBlock(2 * i + 1, i);
      events += 2 * i + 1;
      std::copy(b.begin(), b.end(), buffer.begin() + 32);
      ASSERT_EQ(transferTxData(buffer.data() + 32, 1, static_cast<int>(b.size())), 0);
    }
    transferClose();
    ASSERT_EQ(first.wait(), 0) << first.output();
  }
  SinkProcess second({"--mode", "1", "--records", "--output", path("second"), "--connections", "1"}, "second");
  const auto r = testkit_run(replayArgs(second.port(), {"--mode", "1", "--records", "--rate", "1000"},
                                        path("first.1.0")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(second.wait(), 0) << second.output();

  const std::string a = readFile(path("first.1.0"));
  std::string b = readFile(path("second.1.0"));
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t off = 0; off < b.size(); off += off == 0 ? 1024 : kBlockSize) b[off + 1] = a[off + 1];
  EXPECT_TRUE(a == b) << "identical but for the record type (mode 1 sends type 0)";

  const std::string summary = std::to_string(blocks) + " blocks, " + std::to_string(events) + " events";
  const auto dumpRecords = testkit_run({testkit_program("blockdump"), "-s", "-r", path("first.1.0")});
  EXPECT_EQ(dumpRecords.status, 0) << dumpRecords.err;
  EXPECT_NE(dumpRecords.out.find(summary), std::string::npos) << dumpRecords.out;

  SinkProcess bare({"--mode", "3", "--output", path("bare"), "--connections", "1"}, "bare");
  EXPECT_EQ(testkit_run(replayArgs(bare.port(), {"--records"}, path("first.1.0"))).status, 0);
  ASSERT_EQ(bare.wait(), 0);
  const auto dumpBare =
      testkit_run({testkit_program("blockdump"), "-s", "-n", "-b", std::to_string(kSlot), path("bare.1.0")});
  EXPECT_EQ(dumpBare.status, 0) << dumpBare.err;
  EXPECT_NE(dumpBare.out.find(summary), std::string::npos) << dumpBare.out;
}

// Bare blocks in slots replayed into a record capture: each header gives
// its block's own length, so blockdump reads the capture back.
TEST(XferReplay, ACaptureOfABareReplayReadsBack) {
  std::string file;
  int events = 0;
  for (int i = 0; i < 4; ++i) {
    std::string b = eurogamBlock(3 * i + 2, i);
    events += 3 * i + 2;
    file += b + std::string(static_cast<std::size_t>(kSlot) - b.size(), '\0');
  }
  writeFile("slots.dat", file);
  SinkProcess sink({"--mode", "3", "--records", "--output", path("cap"), "--connections", "1"});
  const auto r = testkit_run(replayArgs(sink.port(), {"--block-size", std::to_string(kBlockSize)}, path("slots.dat")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(sink.wait(), 0) << sink.output();
  const auto dump = testkit_run({testkit_program("blockdump"), "-s", path("cap.1.0")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out.rfind("4 blocks, " + std::to_string(events) + " events", 0), 0u) << dump.out;
}

// Captures of the other record layouts (little-endian mode-6 headers; modes 2
// and 4 with an opening record and bare blocks) replay into identical captures.
TEST(XferReplay, RecordFilesOfEveryLayoutReplayExactly) {
  for (const int mode : {2, 4, 6}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::string m = std::to_string(mode);
    const std::string first = "first" + m, second = "second" + m;
    {
      SinkProcess sink({"--mode", m, "--records", "--output", path(first), "--connections", "1"}, first);
      transferSetUser(0);
      transferBlockSize(kBlockSize);
      transferMode(mode);
      transferPort(sink.port());
      transferUseOverlap(0);
      ASSERT_EQ(transferInit("127.0.0.1"), 0);
      std::vector<char> buffer(32 + kBlockSize);
      for (int i = 0; i < 4; ++i) {
        const std::string b = eurogamBlock(i + 1, i + mode);
        std::copy(b.begin(), b.end(), buffer.begin() + 32);
        ASSERT_EQ(transferTxData(buffer.data() + 32, 1, static_cast<int>(b.size())), 0);
      }
      transferClose();
      ASSERT_EQ(sink.wait(), 0) << sink.output();
    }
    SinkProcess sink({"--mode", m, "--records", "--output", path(second), "--connections", "1"}, second);
    const auto r = testkit_run(replayArgs(sink.port(), {"--mode", m, "--records"}, path(first + ".1.0")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("xfer-replay: 4 blocks, 4096 bytes in "), std::string::npos) << r.out;
    ASSERT_EQ(sink.wait(), 0) << sink.output();
    const std::string a = readFile(path(first + ".1.0"));
    EXPECT_EQ(a.size(), mode == 6 ? 4u * kBlockSize : 1024u + 4u * kBlockSize);
    EXPECT_TRUE(a == readFile(path(second + ".1.0")));
  }
  // A bare block fills a whole record: there is no room for a header in front.
  const auto r = testkit_run({testkit_program("xfer-replay"), "--mode", "3", "--records", path("first4.1.0")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("fit modes 2 and 4 only"), std::string::npos) << r.err;
}

TEST(XferReplay, RefusedBlocksMakeTheExitStatusOne) {
  writeFile("in.dat", std::string(3 * kSlot, 'a'));
  SinkProcess sink({"--mode", "1", "--ack-status", "9", "--ack-every", "3", "--connections", "1"});
  const auto r = testkit_run(replayArgs(sink.port(), {"--mode", "1", "--block-size", "1024"}, path("in.dat")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("3 blocks, 3072 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 refused or failed"), std::string::npos) << r.out;
}

TEST(XferReplay, CommandLineErrors) {
  const auto help = testkit_run({testkit_program("xfer-replay"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);
  EXPECT_EQ(testkit_run({testkit_program("xfer-replay")}).status, 2);
  const auto missing = testkit_run({testkit_program("xfer-replay"), path("nothing-here")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
  writeFile("junk.dat", std::string(100, 'j'));
  const auto junk = testkit_run({testkit_program("xfer-replay"), "--records", path("junk.dat")});
  EXPECT_EQ(junk.status, 2);
  EXPECT_NE(junk.err.find("does not start with a transfer record"), std::string::npos) << junk.err;
  // A rate that is no finite number would turn the pacing arithmetic into nonsense.
  for (const char* rate : {"nan", "-1", "1e400", "fast", "1e-300"}) {
    const auto bad = testkit_run({testkit_program("xfer-replay"), "--rate", rate, path("junk.dat")});
    EXPECT_EQ(bad.status, 2) << rate;
    EXPECT_EQ(bad.err, "xfer-replay: bad rate\nTry 'xfer-replay --help'.\n") << rate;
  }
}

}  // namespace
