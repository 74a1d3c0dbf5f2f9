// blockgen as a program: its files are what blockdump and xfer-replay take
// as is, in every format and slot layout; the events are the item words it
// promises; the same seed gives the same file; bad options are usage errors.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "output/blockFormat.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"
#include "output/blockParse.h"
#include "tools/xfer-sink/tests/sink_process.h"

namespace {

// Every file a test writes lives under testkit_dir, so each test names its files by a bare name
// such as "out.dat" and leaves the directory to testkit.
std::string path(const std::string& name) { return testkit_dir() + "/" + name; }

// Puts the path that testkit_program gives for the named tool in front of the arguments and hands
// the whole argv to testkit_run; the tests compare the status, out and err it returns.
TestkitResult run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testkit_program(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit_run(argv);
}

TestkitResult blockgen(const std::vector<std::string>& args) { return run("blockgen", args); }

// True when stat finds the path; the usage-error and failure tests use it to check that blockgen
// left no output file behind.
bool exists(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0;
}

// Every block of a file of slots, parsed; fails the test on a bad block.
std::vector<BlockRecord> recordsOf(const std::string& bytes, int format, std::size_t slot, int* markers = nullptr) {
  // The file is walked one slot of slot bytes at a time, and each slot is parsed as one block of
  // the given format.
  std::vector<BlockRecord> records;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size(); at += slot) {
    BlockInfo info;
    // Only records of type blockfmt::kMbsEvent are collected, so the size of the result is the
    // number of events; markers are counted apart, through info.markers.
    const int r = blockParse(data + at, slot, format, -1, &info, [&](const BlockRecord& rec) {
      if (rec.type == blockfmt::kMbsEvent) records.push_back(rec);
    });
    // EXPECT rather than ASSERT lets the walk go on, so every bad slot is reported with its byte
    // offset and the parser's error text.
    EXPECT_EQ(r, 0) << "slot at " << at << ": " << info.error;
    if (markers) *markers += info.markers;
  }
  return records;
}

TEST(Blockgen, EveryFormatAndLayoutRoundTripsThroughBlockdump) {
  struct Case {
    std::vector<std::string> args;  // besides the file
    std::string summary;            // blockgen's line, up to " to "
    int slot;
    std::string dump;               // blockdump -s, after blockgen's block count
  };
  // Each summary's bytes are its blocks times the slot, for example 3 × 16352 = 49056 and 134 ×
  // 992 = 132928, and its data words are events times items, for example 1000 × 8 = 8000 by
  // default and 400 × 70 = 28000.
  const Case cases[] = {
      {{}, "3 blocks, 1000 events, 49056 bytes", 16352, "1000 events, 8000 data words"},
      {{"--format", "mbs"}, "3 blocks, 1000 events, 49056 bytes", 16352, "1000 events, 8000 data words"},
      {{"--format", "eurogam"}, "3 blocks, 1000 events, 49056 bytes", 16352, "1000 events, 8000 data words"},
      // RAW events have no frame: blockdump counts their words only.
      {{"--format", "raw"}, "2 blocks, 1000 events, 32704 bytes", 16352, "0 events, 8000 data words"},
      {{"-f", "EXOGAM", "-b", "4096", "-m", "4", "-n", "300", "-k", "3"}, "2 blocks, 300 events, 8192 bytes", 4096,
       "300 events, 900 data words"},
      {{"-f", "mbs", "-b", "2048", "-m", "2", "-n", "250", "-k", "5", "-s", "9"}, "5 blocks, 250 events, 10240 bytes",
       2048, "250 events, 1250 data words"},
      {{"-f", "eurogam", "-b", "1024", "-m", "6", "-n", "400", "-k", "70"}, "134 blocks, 400 events, 132928 bytes",
       992, "400 events, 28000 data words"},
      {{"-f", "raw", "-b", "65536", "-m", "1", "-n", "5000"}, "3 blocks, 5000 events, 196512 bytes", 65504,
       "0 events, 40000 data words"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // Every failure inside the loop is tagged with the options of its case, so a failing row can
    // be found in the table.
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    // The output file goes after the options, as the one operand.
    args.push_back(path("out.dat"));
    const TestkitResult gen = blockgen(args);
    ASSERT_EQ(gen.status, 0) << gen.err;
    EXPECT_EQ(gen.err, "");
    // Only the part before " to " is compared, so the output path that follows never takes part in
    // the comparison.
    EXPECT_EQ(gen.out.substr(0, gen.out.find(" to ")), "blockgen: " + c.summary) << gen.out;
    EXPECT_NE(gen.out.find("slots of " + std::to_string(c.slot) + " bytes)\n"), std::string::npos) << gen.out;

    const std::string file = readFile(path("out.dat"));
    // A file is always written as whole slots, even when the last block is only partly filled.
    EXPECT_EQ(file.size() % static_cast<std::size_t>(c.slot), 0u);
    const TestkitResult dump = run("blockdump", {"-s", path("out.dat")});
    EXPECT_EQ(dump.status, 0) << dump.err;
    // The block count is the summary up to its first comma, for example "3 blocks".
    const std::string blocks = c.summary.substr(0, c.summary.find(','));
    // blockdump's line is cut at its last comma, which drops its byte count; "3 blocks, 1000
    // events, 8000 data words" is what remains for the first case.
    EXPECT_EQ(dump.out.substr(0, dump.out.rfind(',')), blocks + ", " + c.dump) << dump.out;
  }
}

// Five events of 8 words still take one whole 16352-byte slot, and a run of 0 events still gives
// one block, which holds 28 bytes of markers and no data words.
TEST(Blockgen, ARunShorterThanABlockIsOneSlotAndAnEmptyRunItsMarkers) {
  ASSERT_EQ(blockgen({"-n", "5", path("one.dat")}).status, 0);
  EXPECT_EQ(readFile(path("one.dat")).size(), 16352u);
  const TestkitResult dump = run("blockdump", {"-s", "-b", "16352", path("one.dat")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, "1 blocks, 5 events, 40 data words, 268 bytes\n");

  const TestkitResult none = blockgen({"-n", "0", "-f", "mbs", path("none.dat")});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.substr(0, none.out.find(" to ")), "blockgen: 1 blocks, 0 events, 16352 bytes");
  const TestkitResult markers = run("blockdump", {"-s", "-b", "16352", path("none.dat")});
  EXPECT_EQ(markers.status, 0) << markers.err;
  EXPECT_EQ(markers.out, "1 blocks, 0 events, 0 data words, 28 bytes\n");
}

// The words are the promised item words; the spectrum of one item has its two
// lines where a 60Co source puts them; EXOGAM numbers the events from 1.
TEST(Blockgen, EventsAreItemWordsWithTwoLinesOverABackground) {
  // With 70 items an event runs past 64, so its words span two groups: i = 69 is written as item 5
  // of group 2.
  const int events = 2000, items = 70;
  ASSERT_EQ(blockgen({"-n", std::to_string(events), "-k", std::to_string(items), path("ex.dat")}).status, 0);
  const std::string file = readFile(path("ex.dat"));
  // 16352 is the slot for the default block size in the default format.
  const std::vector<BlockRecord> records = recordsOf(file, blockfmt::EXOGAM, 16352);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(events));
  std::array<int, 4096> spectrum{};
  for (std::size_t e = 0; e < records.size(); e++) {
    const BlockRecord& r = records[e];
    ASSERT_EQ(r.words, items);
    // The event number is split over numberMsw and numberLsw and counts from 1, so the e-th record
    // carries e + 1.
    EXPECT_EQ(static_cast<std::size_t>(r.numberMsw) << 16 | r.numberLsw, e + 1);
    for (int i = 0; i < items; i++) {
      // Item words are stored big-endian. Bits 31–30 must be 0, bits 29–24 hold the item and bits
      // 23–16 the group, and the low 16 bits hold a channel below 4096.
      const std::uint32_t w = be::load32(r.data + 4 * i);
      ASSERT_EQ(w >> 30, 0u);                                     // q
      ASSERT_EQ(w >> 24 & 0x3F, static_cast<std::uint32_t>(i % 64));  // item
      ASSERT_EQ(w >> 16 & 0xFF, static_cast<std::uint32_t>(1 + i / 64));  // group
      ASSERT_LT(w & 0xFFFF, 4096u);
      // Only item 0's values are added to the spectrum, so it is the spectrum of a single item.
      if (i == 0) spectrum[w & 0xFFFF]++;
    }
  }
  // Sums the 21 channels from centre − 10 to centre + 10.
  auto around = [&](int centre) {
    int sum = 0;
    for (int c = centre - 10; c <= centre + 10; c++) sum += spectrum[static_cast<std::size_t>(c)];
    return sum;
  };
  // About 35 % of the counts in each line, 30 % spread below.
  EXPECT_GT(around(1173), events / 4);
  EXPECT_GT(around(1332), events / 4);
  EXPECT_LT(around(1173) + around(1332), events * 3 / 4);
  EXPECT_LT(around(700), events / 20);
}

// A 1024-byte MBS block gives 992-byte slots. All 100 events come back, along with exactly two
// markers, one at the start and one at the stop.
TEST(Blockgen, MbsMarkersComeFromTheOutputPath) {
  ASSERT_EQ(blockgen({"-f", "mbs", "-b", "1024", "-n", "100", path("m.dat")}).status, 0);
  int markers = 0;
  EXPECT_EQ(recordsOf(readFile(path("m.dat")), blockfmt::MBS, 992, &markers).size(), 100u);
  EXPECT_EQ(markers, 2) << "start and stop marker";
}

// "-s" and "--seed" must give the same bytes for the same seed, a different seed must change the
// file, and a run without a seed must match seed 1.
TEST(Blockgen, TheSameSeedGivesTheSameFile) {
  ASSERT_EQ(blockgen({"-s", "42", path("a.dat")}).status, 0);
  ASSERT_EQ(blockgen({"--seed", "42", path("b.dat")}).status, 0);
  ASSERT_EQ(blockgen({"-s", "43", path("c.dat")}).status, 0);
  ASSERT_EQ(blockgen({path("d.dat")}).status, 0);
  ASSERT_EQ(blockgen({"-s", "1", path("e.dat")}).status, 0);
  EXPECT_TRUE(readFile(path("a.dat")) == readFile(path("b.dat")));
  EXPECT_FALSE(readFile(path("a.dat")) == readFile(path("c.dat")));
  EXPECT_TRUE(readFile(path("d.dat")) == readFile(path("e.dat"))) << "the default seed is 1";
}

TEST(Blockgen, BadOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Every case names this file, and none may create it.
  const std::string out = path("never.dat");
  const Case cases[] = {
      {{"--frob", out}, "unknown option --frob"},
      {{"-nx", "5", out}, "--events needs a number from 0 to 1000000000"},
      {{"-q", out}, "unknown option -q"},
      {{"-f", "xml", out}, "--format needs exogam, mbs, eurogam or raw"},
      {{"-b", "1002", out}, "--block-size needs a multiple of 4 from 64 to 65536"},
      {{"-b", "65540", out}, "--block-size needs a multiple of 4 from 64 to 65536"},
      {{"-b", "60", out}, "--block-size needs a multiple of 4 from 64 to 65536"},
      {{"-n", "-1", out}, "--events needs a number from 0 to 1000000000"},
      {{"-n", "12x", out}, "--events needs a number from 0 to 1000000000"},
      {{"-k", "0", out}, "--items needs a number from 1 to 15808"},
      {{"-k", "15809", out}, "--items needs a number from 1 to 15808"},
      {{"-s", "-3", out}, "--seed needs a number from 0 to 18446744073709551615"},
      {{"-m", "7", out}, "--mode needs a transfer mode from 1 to 6"},
      {{"-m", "0", out}, "--mode needs a transfer mode from 1 to 6"},
      {{out, "--events"}, "option --events needs a value"},
      {{}, "no OUTFILE named"},
      {{out, "extra"}, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const TestkitResult r = blockgen(c.args);
    // A usage error exits with 2, writes nothing on standard output, and gives one error line
    // followed by the hint.
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, std::string("blockgen: ") + c.error + "\nTry 'blockgen --help'.\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_FALSE(exists(out)) << shown;
  }
}

TEST(Blockgen, FailuresLeaveNoFile) {
  // 4090 items do not fit the default 16384-byte block, so blockgen exits with 1 and names the
  // block size, format and mode in its message.
  const TestkitResult big = blockgen({"-k", "4090", path("big.dat")});
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("blockgen: an event of 4090 items does not fit a block of 16384 bytes (exogam, mode 3)\n"),
            std::string::npos)
      << big.err;
  EXPECT_FALSE(exists(path("big.dat")));
  // The same event fits once the block is large enough.
  EXPECT_EQ(blockgen({"-k", "4090", "-b", "32768", "-n", "3", path("big.dat")}).status, 0);

  // An output path whose directory does not exist is a failure (1), not a usage error.
  const TestkitResult nodir = blockgen({path("no/such/dir.dat")});
  EXPECT_EQ(nodir.status, 1);
  EXPECT_NE(nodir.err.find("blockgen: cannot create "), std::string::npos) << nodir.err;
}

// xfer-replay sends the file as it stands and xfer-sink stores the same bytes.
TEST(Blockgen, XferReplaySendsTheFileUnchanged) {
  struct Case {
    const char* mode;
    const char* blockSize;
  };
  // Each case pairs a transfer mode with the block size given to blockgen, xfer-replay and the
  // sink alike.
  for (const Case& c : {Case{"3", "16384"}, Case{"4", "4096"}, Case{"2", "2048"}}) {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    ASSERT_EQ(blockgen({"-m", c.mode, "-b", c.blockSize, "-f", "eurogam", path("gen.dat")}).status, 0);
    // The sink takes a single connection; sink.wait() returns once it has ended, and only after
    // that is its file complete.
    SinkProcess sink({"--mode", c.mode, "--output", path("sink"), "--connections", "1"});
    // A port above 0 shows that the sink is listening before xfer-replay starts.
    ASSERT_GT(sink.port(), 0) << sink.output();
    const TestkitResult replay = run("xfer-replay", {"--port", std::to_string(sink.port()), "--mode", c.mode,
                                                     "--block-size", c.blockSize, path("gen.dat")});
    EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
    ASSERT_EQ(sink.wait(), 0) << sink.output();
    // The sink's file for the first connection must match the generated file byte for byte.
    EXPECT_TRUE(readFile(path("sink.1.0")) == readFile(path("gen.dat")));
  }
}

// The help text must contain the five section headings of a manual page; their order is not
// checked.
TEST(Blockgen, HelpReadsLikeAManualPage) {
  const TestkitResult r = blockgen({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "EXIT STATUS\n"})
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

}  // namespace
