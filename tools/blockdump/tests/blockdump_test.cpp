// blockdump: the block parser on good blocks of every format and on each kind
// of malformed block, and the program on bare, slotted and record files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <csignal>
#include <fstream>
#include <unistd.h>

#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"
#include "output/blockParse.h"
#include "transfer/transfer.h"

namespace {

using namespace blockfmt;

// Blocks made by the output path itself: one run of `events` events of
// 1 to 5 words, shipped through a recording link.
class BlockdumpTest : public OutputTest {
 protected:
  // Each call starts from a fresh fixture and returns the blocks of one complete run (start,
  // events, stop). Event i carries 1 + i % 5 words with base i << 8, so every five events add 1 +
  // 2 + 3 + 4 + 5 = 15 data words.
  std::vector<Bytes> makeBlocks(int format, int events, int blockSize = 256) {
    // SetUp runs again because several tests call makeBlocks more than once and each run must
    // begin with an empty recording link.
    SetUp();
    configure(format, blockSize);
    go();
    for (int i = 0; i < events; i++) appendCounting(1 + i % 5, static_cast<std::uint32_t>(i) << 8);
    stop();
    // Index 0 of the recording link's sent list holds the blocks in the order the output path
    // shipped them.
    return rec.sent[0];
  }

  std::string writeFile(const std::string& name, const Bytes& bytes) {
    const std::string path = testkit_dir() + "/" + name;
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before blockdump opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Runs the built blockdump program with the given arguments after its own path, and returns its
  // exit status, stdout and stderr.
  TestkitResult blockdump(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testkit_program("blockdump")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit_run(argv);
  }
};

// With slot 0 the blocks are packed back to back. Otherwise each block is padded to `slot` bytes
// with `fill`, so every block must be no longer than the slot. For example, a 200-byte block in a
// 224-byte slot gets 24 fill bytes. The default fill of 0xEE is non-zero, so it is not the zero
// padding the slot checks look for.
Bytes concat(const std::vector<Bytes>& blocks, std::size_t slot = 0, unsigned char fill = 0xEE) {
  Bytes out;
  for (const Bytes& b : blocks) {
    out.insert(out.end(), b.begin(), b.end());
    if (slot) out.insert(out.end(), slot - b.size(), fill);
  }
  return out;
}

// A mode-3 data record as the transfer client sends it: header, then the
// block in a slot of blockSize - 32 bytes.
Bytes transferRecord(const Bytes& block, int blockSize, std::uint32_t sequence, long dataLength = -1) {
  // The record is pre-filled with 0x5A, so the bytes after the block in its slot are neither zero
  // nor a copy of the block.
  Bytes r(static_cast<std::size_t>(blockSize), 0x5A);
  be::store16(r.data(), 2);
  be::store16(r.data() + 2, 1);
  be::store16(r.data() + 4, 1);
  be::store16(r.data() + 6, 0);
  // The header's sequence is at offset 8, the record size at 12 and the data length at 16;
  // RecognisesTransferRecords reads these three back.
  be::store32(r.data() + 8, sequence);
  be::store32(r.data() + 12, static_cast<std::uint32_t>(blockSize));
  // A negative dataLength stands for the block's real size. A value given here lets a test make
  // the header disagree with the block.
  be::store32(r.data() + 16, static_cast<std::uint32_t>(dataLength >= 0 ? dataLength : static_cast<long>(block.size())));
  be::store32(r.data() + 20, 0);
  be::store32(r.data() + 24, 0x19062002);
  be::store32(r.data() + 28, 0x09592400);
  // The block starts at offset 32, so it must fit in blockSize - 32 bytes.
  std::memcpy(r.data() + 32, block.data(), block.size());
  return r;
}

// The record is 1024 bytes whatever blockSize is. Its data length of 0xFFFFFFFF is what makes
// blockTransferRecord classify it as Restart.
Bytes restartRecord(int blockSize) {
  Bytes r(1024, 0);
  be::store16(r.data(), 2);
  be::store16(r.data() + 4, 1);
  be::store32(r.data() + 12, static_cast<std::uint32_t>(blockSize));
  be::store32(r.data() + 16, 0xFFFFFFFF);
  return r;
}

TEST_F(BlockdumpTest, ParsesTheBlocksOfEveryFormat) {
  for (int format : {EXOGAM, MBS, EUROGAM, RAW}) {
    SCOPED_TRACE(blockFormatName(format));
    const std::vector<Bytes> blocks = makeBlocks(format, 40);
    // More than two blocks means the run crossed at least one block switch and has a middle block
    // with neither marker.
    ASSERT_GT(blocks.size(), 2u);
    int events = 0, words = 0, markers = 0;
    for (const Bytes& b : blocks) {
      EXPECT_EQ(blockGuessFormat(b.data(), b.size()), format);
      BlockInfo info;
      ASSERT_EQ(blockParse(b.data(), b.size(), format, static_cast<long>(b.size()), &info), 0)
          << info.error << " at " << info.errorOffset;
      EXPECT_EQ(info.length, b.size());
      events += info.events;
      words += info.dataWords;
      markers += info.markers;
    }
    // RAW blocks report no events, while their data words are still counted below.
    EXPECT_EQ(events, format == RAW ? 0 : 40);
    // 40 events are 8 rounds of 1 to 5 words: 8 × 15 = 120.
    EXPECT_EQ(words, 40 / 5 * (1 + 2 + 3 + 4 + 5));
    // Only MBS counts markers: the start and stop of the one run.
    EXPECT_EQ(markers, format == MBS ? 2 : 0);
  }
}

TEST_F(BlockdumpTest, ReadsTheWorkedExogamBlock) {
  const Bytes b = hexBytes(
      "20 45 42 59 45 44 41 54 00 00 00 05 22 06 19 99 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 0D"
      " FF 60 00 0B 00 00 00 01 00 02 00 01 00 06 11 11 22 22 33 33 44 44 FF 00 00 00 AB CD");
  // The header's sequence 5 is at offset 8. The data length 0x0D at offset 28 counts 13 16-bit
  // words from offset 32: the record's 11 words (0x0B) and the 2 trailer words FF00 0000, ending
  // at 58. AB CD lies inside the known 60 bytes.
  BlockInfo info;
  std::vector<BlockRecord> records;
  ASSERT_EQ(blockParse(b.data(), b.size(), EXOGAM, 60, &info, [&](const BlockRecord& r) { records.push_back(r); }), 0)
      << info.error;
  EXPECT_EQ(info.sequence, 5u);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].words, 2);
  EXPECT_EQ(records[0].numberMsw, 1);
  EXPECT_EQ(records[0].numberLsw, 2);
  // data + 4 is the record's second data word, 33334444.
  EXPECT_EQ(be::load32(records[0].data + 4), 0x33334444u);
}

// Each kind of fault, made in a good block: the parser names it and where.
struct Fault {
  // Used only to label the SCOPED_TRACE output.
  const char* name;
  int format;
  std::size_t at;           // byte to change
  std::uint8_t value;       // new value
  long knownLength;         // -1: none; -2: the block's own length
  std::size_t cut;          // bytes cut off the end
  const char* reason;       // part of the message
  long errorOffset;         // expected offset (-1: not checked)
};

// Each errorOffset is the start of the field that holds the changed byte. For example, byte 13
// lies in the 32-bit constant at 12 and byte 23 in the event count at 20. Entries with knownLength
// -1 make the parser find the fault from the block's own fields alone.
const Fault kFaults[] = {
    {"EXOGAM identifier", EXOGAM, 1, 'X', -2, 0, "EBYEDAT", 0},
    {"EXOGAM constant", EXOGAM, 13, 0x07, -2, 0, "header constant", 12},
    {"EXOGAM reserved word", EXOGAM, 19, 1, -2, 0, "reserved", 16},
    {"EXOGAM data length too long", EXOGAM, 31, 0xF0, -1, 0, "data length", 28},
    {"EXOGAM data length too short", EXOGAM, 31, 0x01, -1, 0, "shorter than the trailer", 28},
    {"EXOGAM record tag", EXOGAM, 33, 0x61, -2, 0, "record tag", 32},
    {"EXOGAM record length even", EXOGAM, 35, 0x08, -2, 0, "record length", 34},
    {"EXOGAM record sub-length", EXOGAM, 45, 0x09, -2, 0, "sub-length", 44},
    {"EXOGAM trailer", EXOGAM, 50, 0xFE, -2, 0, "trailer", 50},
    {"EXOGAM event count", EXOGAM, 23, 0x09, -2, 0, "event count", 20},
    {"EXOGAM pad cut off", EXOGAM, 0, 0x20, -1, 2, "pad", -1},
    {"MBS word 1", MBS, 5, 0x02, -2, 0, "word 1", 4},
    {"MBS tag", MBS, 20, 0x26, -2, 0, "word 2", 20},
    {"MBS type", MBS, 23, 0x07, -2, 0, "type 7", 20},
    {"MBS start marker moved", MBS, 43, 0x0E, -2, 0, "start marker is not the first", 32},
    {"MBS stop marker early", MBS, 11, 0x0F, -2, 0, "stop marker is not the last", 0},
    {"MBS no trailer", MBS, 0, 0, -1, 4, "without trailer", -1},
    {"EUROGAM tag", EUROGAM, 0, 0xFE, -2, 0, "tag", 0},
    {"EUROGAM length", EUROGAM, 3, 0x0E, -2, 0, "record length", 0},
    {"EUROGAM record past the end", EUROGAM, 3, 0xF0, -1, 0, "EUROGAM record", -1},
    {"RAW no trailer", RAW, 0, 0, -1, 4, "without trailer", -1},
    {"RAW trailer damaged", RAW, 0, 0, 0, 0, "trailer", -1},
    {"transfer length differs", EUROGAM, 0, 0xFF, 8, 0, "transfer header says 8", -1},
};

TEST_F(BlockdumpTest, NamesEachKindOfMalformedBlock) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    // The first block of a one-event run, which holds both markers and the single event.
    Bytes b = makeBlocks(f.format, 1).front();
    b[f.at] = f.value;
    // The length is taken before the cut below, so a -2 entry would still report the uncut length.
    long known = f.knownLength == -2 ? static_cast<long>(b.size()) : f.knownLength;
    // For RAW, knownLength 0 is not a real length. It selects this case, which zeroes the last
    // byte of the trailer and keeps the true length known.
    if (f.format == RAW && f.knownLength == 0) {  // damage the last word, length known
      b[b.size() - 1] = 0x00;
      known = static_cast<long>(b.size());
    }
    b.resize(b.size() - f.cut);
    BlockInfo info;
    // blockParse returns -1 on a malformed block and 0 on a good one, and fills info.error and
    // info.errorOffset.
    ASSERT_EQ(blockParse(b.data(), b.size(), f.format, known, &info), -1);
    EXPECT_NE(info.error.find(f.reason), std::string::npos) << info.error;
    if (f.errorOffset >= 0) {
      EXPECT_EQ(info.errorOffset, static_cast<std::size_t>(f.errorOffset)) << info.error;
    }
  }
}

TEST_F(BlockdumpTest, RecognisesTransferRecords) {
  const Bytes block = makeBlocks(RAW, 3).front();
  const Bytes data = transferRecord(block, 512, 7);
  TransferRecord r = blockTransferRecord(data.data(), data.size());
  EXPECT_EQ(r.kind, TransferRecordKind::Data);
  EXPECT_EQ(r.recordBytes, 512u);
  // dataLength comes from offset 16 of the header, here the default, which is the block's own
  // size.
  EXPECT_EQ(r.dataLength, static_cast<long>(block.size()));
  EXPECT_EQ(r.sequence, 7u);
  const Bytes restart = restartRecord(512);
  EXPECT_EQ(blockTransferRecord(restart.data(), restart.size()).kind, TransferRecordKind::Restart);
  // Blocks of every format shipped bare must not be taken for transfer records.
  for (int format : {EXOGAM, MBS, EUROGAM, RAW}) {
    const Bytes b = makeBlocks(format, 3).front();
    EXPECT_EQ(blockTransferRecord(b.data(), b.size()).kind, TransferRecordKind::None) << blockFormatName(format);
  }
}

TEST_F(BlockdumpTest, FindsTheSlotSizeOfBareBlocks) {
  // With the default block size of 256, bare blocks fill slots of 256 - 32 = 224 bytes.
  const std::vector<Bytes> blocks = makeBlocks(EUROGAM, 30);
  const Bytes packed = concat(blocks);
  // 0 means the blocks lie back to back; -1 below means no slot size could be settled on.
  EXPECT_EQ(blockFindStride(packed.data(), packed.size(), EUROGAM), 0);
  const Bytes slotted = concat(blocks, 224);
  EXPECT_EQ(blockFindStride(slotted.data(), slotted.size(), EUROGAM), 224);
  // A damaged block is no reason for slots of 5 x 224 bytes that would skip
  // the blocks between as padding.
  // Nor is a damaged start of the second block.
  for (const std::size_t at : {std::size_t{2 * 224}, std::size_t{224}}) {
    Bytes damaged = slotted;
    // Offset 448 is the start of the third block and 224 the start of the second.
    damaged[at] = 0x12;
    EXPECT_EQ(blockFindStride(damaged.data(), damaged.size(), EUROGAM), -1) << "byte " << at;
  }

  // A single slot counts when only zero padding follows its block.
  const Bytes single = concat({blocks.front()}, 224, 0);
  EXPECT_EQ(blockFindStride(single.data(), single.size(), EUROGAM), 224);
  Bytes junk = single;
  // One non-zero byte at the end of the padding is enough to reject the single slot.
  junk.back() = 0x5A;
  EXPECT_EQ(blockFindStride(junk.data(), junk.size(), EUROGAM), -1);
}

TEST(BlockFormatNames, CommandLineWordsInAnyCase) {
  struct Case {
    const char* name;
    int format;
  };
  constexpr Case cases[] = {{"exogam", blockfmt::EXOGAM}, {"MBS", blockfmt::MBS}, {"EuroGam", blockfmt::EUROGAM},
                            {"raw", blockfmt::RAW},       {"mbs2", 0},           {"", 0},
                            {"1", 0}};
  // Names match in any case; unknown words, including the empty string and digits, give 0.
  for (const Case& c : cases) EXPECT_EQ(blockFormatByName(c.name), c.format) << c.name;
  // The loop relies on the format numbers running contiguously from EXOGAM to RAW, so each keyword
  // must map back to its own format.
  for (int format = blockfmt::EXOGAM; format <= blockfmt::RAW; format++)
    EXPECT_EQ(blockFormatByName(blockFormatKeyword(format)), format);
  EXPECT_STREQ(blockFormatKeyword(0), "unknown");
}

TEST_F(BlockdumpTest, ProgramPrintsEventsAndTotals) {
  // A 16384-byte block holds all three events, so the file is one 100-byte MBS block. Event n's
  // words are (n - 1) << 8 plus the word index, as the expected dump shows.
  const std::string path = writeFile("mbs.blk", concat(makeBlocks(MBS, 3, 16384)));
  const TestkitResult r = blockdump({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "block 1 at offset 0: MBS, 100 bytes, 3 events\n"
            "  start marker\n"
            "  event 1 at +12: 1 words\n"
            "    00000000\n"
            "  event 2 at +32: 2 words\n"
            "    00000100 00000101\n"
            "  event 3 at +56: 3 words\n"
            "    00000200 00000201 00000202\n"
            "  stop marker\n"
            "1 blocks, 3 events, 6 data words, 100 bytes\n");
}

TEST_F(BlockdumpTest, ProgramReadsSinkFilesBareOrWithRecords) {
  // Blocks of 512 bytes fill bare slots of 480 bytes. The 50 events are 10 rounds of 15 words,
  // hence 150 data words.
  const std::vector<Bytes> blocks = makeBlocks(EXOGAM, 50, 512);
  // The record file begins with a restart record, then one 512-byte data record per block.
  Bytes records = restartRecord(512);
  for (std::size_t i = 0; i < blocks.size(); i++) {
    const Bytes r = transferRecord(blocks[i], 512, static_cast<std::uint32_t>(i));
    records.insert(records.end(), r.begin(), r.end());
  }
  std::size_t bytes = 0;
  for (const Bytes& b : blocks) bytes += b.size();
  // Every layout must give the same totals: the byte count covers only the blocks, not record
  // headers or slot padding.
  const std::string totals = std::to_string(blocks.size()) + " blocks, 50 events, 150 data words, " +
                             std::to_string(bytes) + " bytes\n";
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"records detected", records, {}},
      {"records forced", records, {"-r", "-f", "exogam"}},
      {"bare slots found", concat(blocks, 480), {}},
      {"bare slots given", concat(blocks, 480, 0), {"-n", "--block-size", "480"}},
      {"packed", concat(blocks), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back("--summary");
    // Each case overwrites the same file before blockdump reads it.
    args.push_back(writeFile("exogam.blk", c.file));
    const TestkitResult r = blockdump(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, totals);
  }
}

TEST_F(BlockdumpTest, ProgramStopsAtTheFirstMalformedBlock) {
  std::vector<Bytes> blocks = makeBlocks(EUROGAM, 30);
  ASSERT_GT(blocks.size(), 2u);
  // The byte offset of block 2 in the packed file.
  const std::size_t second = blocks[0].size();
  blocks[1][0] = 0x7F;  // the first record word loses its tag
  const std::string path = writeFile("bad.blk", concat(blocks));
  const TestkitResult r = blockdump({"-s", "-n", path});
  EXPECT_EQ(r.status, 1);
  // Nothing reaches stdout, not even for the good first block, once a later block fails.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("blockdump: block 2 at offset " + std::to_string(second) + ": record word 0x7FFF", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("has no 0xFFFF tag (for bare blocks in fixed slots, give the slot size with -b)\n"),
            std::string::npos)
      << r.err;

  // In a record file, a header whose data length disagrees with the block.
  Bytes records = transferRecord(blocks[0], 512, 0, 12);
  const TestkitResult h = blockdump({writeFile("records.blk", records)});
  EXPECT_EQ(h.status, 1);
  // The reported offset is where the block ends in the file: the 32-byte header plus the block.
  EXPECT_EQ(h.err, "blockdump: block 1 at offset " + std::to_string(32 + blocks[0].size()) + ": block ends after " +
                       std::to_string(blocks[0].size()) + " bytes, but its transfer header says 12\n");
}

// A slot size given with -b is held to: every byte after a block's trailer
// in its slot is zero and the slots fill the file exactly. A size that is a
// multiple of the real one would otherwise read the first block of each
// pair and skip the second.
TEST_F(BlockdumpTest, ProgramChecksGivenSlotsWhole) {
  const std::vector<Bytes> blocks = makeBlocks(EXOGAM, 50, 512);
  ASSERT_GE(blocks.size(), 4u);
  const std::size_t first = blocks[0].size();
  Bytes stale = concat(blocks, 480, 0);
  // This makes byte 6 after block 2's trailer inside slot 2 non-zero; the message gives that
  // byte's absolute file offset.
  stale[480 + blocks[1].size() + 6] = 0x01;
  Bytes cut = concat(blocks, 480, 0);
  // The last 480-byte slot is left with 380 bytes.
  cut.resize(cut.size() - 100);
  const std::size_t whole = concat(blocks, 480, 0).size();
  struct Case {
    const char* name;
    Bytes file;
    const char* slot;
    std::string err;
  };
  // With -b 960, block 2 at offset 480 lies in block 1's slot. Its first byte is the first
  // non-zero byte after block 1's trailer, 480 - first bytes past it. For example, a 400-byte
  // first block gives byte 80.
  const Case cases[] = {
      {"slot twice the real one", concat(blocks, 480, 0), "960",
       "blockdump: block 1 at offset 480: byte " + std::to_string(480 - first) +
           " after the block's trailer is not zero (slots of 960 bytes: is -b the slot size?)\n"},
      {"stale byte in the second slot", stale, "480",
       "blockdump: block 2 at offset " + std::to_string(480 + blocks[1].size() + 6) + ": byte 6 after the block's "
       "trailer is not zero (slots of 480 bytes: is -b the slot size?)\n"},
      {"file ends inside a slot", cut, "480",
       "blockdump: slot " + std::to_string(whole / 480) + " at offset " + std::to_string(whole - 480) +
           ": the file of " + std::to_string(whole - 100) + " bytes ends 380 bytes into it; -b 480 does not "
           "divide the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestkitResult r = blockdump({"-s", "-b", c.slot, writeFile("slots.blk", c.file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(BlockdumpTest, ProgramUsage) {
  const TestkitResult help = blockdump({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("SYNOPSIS\n    blockdump [-s] [-f FORMAT]"), std::string::npos);
  EXPECT_NE(help.out.find("EXIT STATUS"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "blockdump: no file named\n"},
      {{"-x", "f"}, "blockdump: unknown option -x\n"},
      {{"-f", "mbs2", "f"}, "blockdump: -f needs exogam, mbs, eurogam or raw\n"},
      {{"-b", "0", "f"}, "blockdump: -b needs a positive number of bytes\n"},
      {{"-b", "4096x", "f"}, "blockdump: -b needs a positive number of bytes\n"},
      {{"-b", "99999999999999999999", "f"}, "blockdump: -b needs a positive number of bytes\n"},
      {{testkit_dir() + "/missing"}, "blockdump: cannot open "},
      {{testkit_dir()}, "blockdump: cannot read " + testkit_dir() + ": it is a directory\n"},
  };
  for (const Case& c : cases) {
    const TestkitResult r = blockdump(c.args);
    EXPECT_EQ(r.status, 2);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace

// End to end: the output path ships through the transfer client to a real
// xfer-sink, which writes bare slots or whole records; blockdump reads both.
namespace {

// Starts xfer-sink with the given options; returns its pid and port.
pid_t startSink(const std::vector<std::string>& options, int* port) {
  // The bare and records runs pass 4 and 5 options, so each writes to its own log.
  const std::string log = testkit_dir() + "/sink-" + std::to_string(options.size()) + ".out";
  const pid_t pid = testkit_fork([&] {
    // Port 0 lets the sink pick a free port, which it prints as "port N" on stdout.
    std::vector<std::string> args{testkit_program("xfer-sink"), "--port", "0", "--bind", "127.0.0.1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // stdout goes to the log so the parent can read the port. Returning 126 or 127 reports a
    // failed redirect or a failed exec, since execv returns only on failure.
    if (!std::freopen(log.c_str(), "w", stdout)) return 126;
    execv(argv[0], argv.data());
    return 127;
  });
  *port = 0;
  // Polls the log until the word "port" is followed by a number. Until then *port stays 0, which
  // the caller's ASSERT_GT rejects.
  testkit_wait_until([&] {
    std::ifstream in(log);
    std::string word;
    while (in >> word) {
      if (word == "port" && in >> *port) return true;
    }
    return false;
  });
  return pid;
}

TEST_F(BlockdumpTest, ReadsWhatXferSinkWrote) {
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "bare");
    // Fresh fixture state for each of the two runs.
    SetUp();
    const std::string base = testkit_dir() + (records ? "/rec" : "/bare");
    std::vector<std::string> options{"--mode", "3", "--output", base};
    if (records) options.push_back("--records");
    int port = 0;
    const pid_t sink = startSink(options, &port);
    ASSERT_GT(port, 0);

    transferSetUser(0);
    transferBlockSize(1024);
    transferMode(3);
    transferPort(port);
    ASSERT_EQ(transferInit("127.0.0.1"), 0);
    // This replaces the fixture's recording link, so blocks go through the transfer client to the
    // sink.
    xfer_setLink(XferLinkKind::Tcp, nullptr);
    configure(EXOGAM, 1024);
    go();
    // Here the base of event i is i itself; 100 events are 20 rounds of 15 words, hence 300 data
    // words.
    for (int i = 0; i < 100; i++) appendCounting(1 + i % 5, static_cast<std::uint32_t>(i));
    stop();
    // This value sets the expected file size below and the block total that blockdump must report.
    const int blocks = Stats[4];
    ASSERT_GT(blocks, 2);
    transferClose();

    // The sink has written every slot once its file reaches the expected size.
    const std::string file = base + ".1.0";
    // In record mode the sink keeps whole 1024-byte records; bare slots lose the 32-byte transfer
    // header.
    const std::size_t slot = records ? 1024 : 1024 - 32;
    // Record files start with one extra 1024-byte record. For example, 5 blocks give 1024 + 5 ×
    // 1024 = 6144 bytes with records, or 5 × 992 = 4960 bytes bare.
    const std::size_t expected = (records ? 1024 : 0) + static_cast<std::size_t>(blocks) * slot;
    EXPECT_TRUE(testkit_wait_until([&] {
      std::ifstream in(file, std::ios::binary | std::ios::ate);
      return in && static_cast<std::size_t>(in.tellg()) == expected;
    }));
    // The sink is stopped only after its file holds every slot, so nothing is still being written.
    kill(sink, SIGTERM);
    testkit_wait_child(sink);

    // Given the slot size, every byte after each block's trailer must be
    // zero: the output clears what an older block left in the buffer.
    const TestkitResult r =
        blockdump(records ? std::vector<std::string>{"--summary", file}
                          : std::vector<std::string>{"--summary", "-b", std::to_string(slot), file});
    EXPECT_EQ(r.status, 0) << r.err;
    // A prefix check against the byte total from Stats[5].
    EXPECT_EQ(r.out.rfind(std::to_string(blocks) + " blocks, 100 events, 300 data words, " +
                              std::to_string(Stats[5].load()) + " bytes\n",
                          0),
              0u)
        << r.out;
  }
}

}  // namespace
