// sasctl run as a program: the owner side of the registry, the views of a
// spectrum, a round trip with a second process filling the spectrum
// through the registry calls the acquisition programs use, and sasctl's own
// fill command.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "testkit/testkit.h"

namespace {

// Same runner as in the file tests: the program path goes first, then args, and each call is its
// own process.
TestkitResult sasctl(std::vector<std::string> args) {
  args.insert(args.begin(), testkit_program("sasctl"));
  return testkit_run(args);
}

// Success means exit 0, exactly the given stdout and an empty stderr, so a warning on stderr also
// fails the check.
void expect_ok(const TestkitResult& result, const std::string& out) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, "");
}

// Fills channels of a registered spectrum the way the acquisition programs do.
void fill(const char* name, const std::vector<std::uint32_t>& counts) {
  // Writes counts[0] into channel 0 and upward without checking the spectrum's length, so callers
  // pass no more counts than the spectrum has channels.
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  ASSERT_NE(channels, nullptr) << name;
  for (std::size_t c = 0; c < counts.size(); c++) channels[c] = counts[c];
  sasReleaseSpecMem(name, channels);
}

std::string list_line(const char* name, const char* place, const char* channels, const char* counts, int width) {
  char line[160];
  // The name is padded on the right to width, followed by three right-aligned columns of 10, 10
  // and 20. Width is the longest name, 6 for Ge1.FT, and the NAME heading is padded to the same
  // width.
  std::snprintf(line, sizeof line, "%-*s %10s %10s %20s\n", width, name, place, channels, counts);
  return line;
}

TEST(Sasctl, RoundTripWithASecondProcessFillingTheSpectrum) {
  // Each channel is a 32-bit count, so 1024 channels take the 4096 bytes that sasGetSpecLen
  // reports.
  expect_ok(sasctl({"create", "Ge1.FT", "1024"}), "created Ge1.FT: 1024 channels (4096 bytes) in block 0 slot 0\n");
  EXPECT_EQ(sasGetSpecLen("Ge1.FT"), 4096);

  // The child maps the spectrum by its name only, as an acquisition program does. It adds 5 to
  // channel 3, 2 to channel 100 and 1 to the last channel, 1023. If the map fails, the child's
  // exit status is 1.
  pid_t child = testkit_fork([] {
    auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem("Ge1.FT"));
    if (!channels) return 1;
    for (int i = 0; i < 5; i++) channels[3]++;
    channels[100] += 2;
    channels[1023] += 1;
    sasReleaseSpecMem("Ge1.FT", channels);
    return 0;
  });
  ASSERT_EQ(testkit_wait_child(child), 0);

  // A plain dump lists only channels that hold counts. With --all, --from and --to it lists every
  // channel of the inclusive range, zeros too. The 8 in the list row is the sum 5 + 2 + 1.
  expect_ok(sasctl({"dump", "Ge1.FT"}), "3 5\n100 2\n1023 1\n");
  expect_ok(sasctl({"dump", "Ge1.FT", "--all", "--from", "99", "--to", "101"}), "99 0\n100 2\n101 0\n");
  expect_ok(sasctl({"list"}), list_line("NAME", "BLOCK/SLOT", "CHANNELS", "COUNTS", 6) +
                                  list_line("Ge1.FT", "0/0", "1024", "8", 6));
  expect_ok(sasctl({"zero", "Ge1.FT"}), "zeroed Ge1.FT (1024 channels)\n");
  expect_ok(sasctl({"dump", "Ge1.FT"}), "");
  expect_ok(sasctl({"delete", "Ge1.FT"}), "deleted Ge1.FT\n");
  // After delete the name is gone from the registry (length -1), and the backing file under
  // testkit_dir no longer exists.
  EXPECT_EQ(sasGetSpecLen("Ge1.FT"), -1);
  struct stat status {};
  EXPECT_NE(stat((testkit_dir() + "/Ge1.FT").c_str(), &status), 0) << "the object was not removed";
}

TEST(Sasctl, CreateRaisesMemSASBlockOverAWipedBlockAndDeleteLowersIt) {
  // Every one of the SAS_SLOTS slots of block 0 gets a name. Block 1 slot 5 holds an entry with a
  // base while MemSASBlock is still 0, so readers do not look there yet.
  ASSERT_EQ(assignNetString("MemSASNames0", 0, SAS_SLOTS, "Taken"), 0);  // block 0 full
  ASSERT_EQ(assignNetString("MemSASNames1", 5, 1, "Stale"), 0);          // left from an earlier owner
  ASSERT_EQ(assignNetInt("MemSASBases1", 5, 1, 64), 0);

  // The new spectrum takes block 1 slot 0, not slot 5, and Stale stays unknown afterwards. The
  // owner wipes a block above MemSASBlock before it raises MemSASBlock to 1 over that block.
  expect_ok(sasctl({"create", "Next", "16"}), "created Next: 16 channels (64 bytes) in block 1 slot 0\n");
  int last = -1;
  ASSERT_EQ(readNetInt("MemSASBlock", 0, 1, &last), 0);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(sasGetSpecLen("Next"), 64);
  EXPECT_EQ(sasGetSpecLen("Stale"), -1);

  expect_ok(sasctl({"delete", "Next"}), "deleted Next\n");
  ASSERT_EQ(readNetInt("MemSASBlock", 0, 1, &last), 0);
  // With Next deleted, block 1 is empty again, so delete lowers MemSASBlock back to 0.
  EXPECT_EQ(last, 0);
  // A free slot in a block in use is taken before a new block is opened.
  ASSERT_EQ(assignNetString("MemSASNames0", 40, 1, ""), 0);
  // An empty name makes slot 40 free, and the scan from block 0 reaches it before it would open
  // block 1.
  expect_ok(sasctl({"create", "Gap", "1"}), "created Gap: 1 channels (4 bytes) in block 0 slot 40\n");
}

TEST(Sasctl, RefusalsSayWhyAndChangeNothing) {
  ASSERT_EQ(sasctl({"create", "Have", "8"}).status, 0);
  // EXEC_Action is set here so the end of the test can show that refusing NetVar_EXEC_Action left
  // this object's value and file alone.
  ASSERT_EQ(assignNetInt("EXEC_Action", 0, 1, 7), 0);  // a NetVar object, not a spectrum
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A name may have at most 63 characters, so 64 x's are one too many, and 16777217 is one above
  // the channel limit. dump --from 9 on the 8 channels 0-7 gives the empty range 9-7, because --to
  // defaults to the last channel.
  const Case cases[] = {
      {{"create", "Have", "8"}, "sasctl: Have is registered already (block 0 slot 0)\n"},
      {{"create", "a/b", "8"}, "sasctl: spectrum name a/b holds '/': a spectrum name has letters, digits and ._-+:=@#()[] only\n"},
      // One rule with the web page, which could not open these.
      {{"create", "Ge 5", "8"}, "sasctl: spectrum name Ge 5 holds '\\x20': a spectrum name has letters, digits and ._-+:=@#()[] only\n"},
      {{"create", "<b>x", "8"}, "sasctl: spectrum name <b>x holds '<': a spectrum name has letters, digits and ._-+:=@#()[] only\n"},
      {{"create", "Ge\"5", "8"}, "sasctl: spectrum name Ge\"5 holds '\"': a spectrum name has letters, digits and ._-+:=@#()[] only\n"},
      {{"create", std::string(64, 'x'), "8"}, "sasctl: spectrum name must have 1 to 63 characters\n"},
      {{"create", "Z", "0"}, "sasctl: CHANNELS must be a whole number from 1 to 16777216, not 0\n"},
      {{"create", "Z", "12abc"}, "sasctl: CHANNELS must be a whole number from 1 to 16777216, not 12abc\n"},
      {{"create", "Z", "16777217"}, "sasctl: CHANNELS must be a whole number from 1 to 16777216, not 16777217\n"},
      {{"create", "NetVar_EXEC_Action", "8"},
       "sasctl: NetVar_EXEC_Action is the name of one of the node's own objects, not a spectrum name\n"},
      {{"create", "NetVar_New", "8"},
       "sasctl: NetVar_New is the name of one of the node's own objects, not a spectrum name\n"},
      {{"create", "SimVME_A24", "10"},
       "sasctl: SimVME_A24 is the name of one of the node's own objects, not a spectrum name\n"},
      {{"create", "SimNode", "10"}, "sasctl: SimNode is the name of one of the node's own objects, not a spectrum name\n"},
      {{"create", "asp3_Data", "10"},
       "sasctl: asp3_Data is the name of one of the node's own objects, not a spectrum name\n"},
      {{"delete", "Nobody"}, "sasctl: Nobody is not a registered spectrum\n"},
      {{"dump", "Nobody"}, "sasctl: Nobody is not a registered spectrum\n"},
      {{"dump", "Have", "--from", "9"}, "sasctl: empty channel range 9-7 (the spectrum has channels 0-7)\n"},
      {{"plot", "Have", "--width"}, "sasctl: --width needs a value\nTry 'sasctl --help'.\n"},
      {{"plot", "Have", "--frob"}, "sasctl: unknown option --frob\nTry 'sasctl --help'.\n"},
      {{"create", "Z"}, "sasctl: create takes 2 arguments\nTry 'sasctl --help'.\n"},
      {{"explode"}, "sasctl: unknown command explode\nTry 'sasctl --help'.\n"},
      {{}, "sasctl: no command given\nTry 'sasctl --help'.\n"},
  };
  for (const Case& c : cases) {
    TestkitResult result = sasctl(c.args);
    // Label for failure messages: the command and its first argument, or (none) for the call with
    // no arguments.
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    // A usage error (the one that points to --help) exits 2, a refusal 1.
    const bool usage = std::string(c.error).find("Try 'sasctl --help'.") != std::string::npos;
    EXPECT_EQ(result.status, usage ? 2 : 1) << shown;
    EXPECT_EQ(result.err, c.error) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
  int action = 0;
  ASSERT_EQ(readNetInt("EXEC_Action", 0, 1, &action), 0);
  // The refused creates wrote nothing into EXEC_Action or its object file, which keeps its size.
  // Have still has 8 channels (32 bytes) after the refused duplicate create.
  EXPECT_EQ(action, 7);
  struct stat status {};
  ASSERT_EQ(stat((testkit_dir() + "/NetVar_EXEC_Action").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 4048);
  EXPECT_EQ(sasGetSpecLen("Have"), 32);
}

TEST(Sasctl, MemSASBlockAbove99IsRefused) {
  // A MemSASBlock of 100 is past the last block, 99, so the owner refuses the create.
  ASSERT_EQ(assignNetInt("MemSASBlock", 0, 1, 100), 0);
  TestkitResult result = sasctl({"create", "Late", "8"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("sasctl: MemSASBlock is 100, above the last block 99"), std::string::npos) << result.err;
  struct stat status {};
  // No object file named Late may exist either, so the refusal leaves the node as it was.
  EXPECT_NE(stat((testkit_dir() + "/Late").c_str(), &status), 0) << "object left behind";
}

TEST(Sasctl, IndexShowsTheFieldsOfAName) {
  expect_ok(sasctl({"index", "Clover3.GeB.4MeV.q1"}), "Clover3.GeB.4MeV.q1: group 3 item 13 q 1 index 0x4D03\n");
  // For a name it cannot split, the index parser prints its own diagnostic on stdout. sasctl adds
  // its refusal on stderr and exits 1.
  TestkitResult result = sasctl({"index", "Ge1.FOO"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "histindex: sasHistIndex - name Ge1.FOO not understood at FOO\n");
  EXPECT_EQ(result.err, "sasctl: Ge1.FOO has no parameter index\n");
}

TEST(Sasctl, PlotDrawsOneColumnPerChannelWhenThereIsRoom) {
  ASSERT_EQ(sasctl({"create", "P", "8"}).status, 0);
  // The total is 0+1+3+4+8+0+0+1 = 17 and the highest channel holds 8. The 8 channels fit in a
  // width of 20, so each channel gets one column, and the axis is labelled at channels 0, 4 and 7.
  fill("P", {0, 1, 3, 4, 8, 0, 0, 1});
  expect_ok(sasctl({"plot", "P", "--width", "20", "--height", "4"}),
            "P  channels 0-7  1 per column  total 17  highest column 8\n"
            "         8|    #\n"
            "          |    #\n"
            "         4|  ###\n"
            "          | ####  #\n"
            "         0+--------\n"
            "           0   4  7\n");
  // Limited to channels 1-4 the total is 1+3+4+8 = 16. On the log scale channel 1, with a single
  // count, fills two of the four rows.
  TestkitResult log = sasctl({"plot", "P", "--width", "20", "--height", "4", "--log", "--from", "1", "--to", "4"});
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.out,
            "P  channels 1-4  1 per column  total 16  highest column 8  (log scale)\n"
            "         8|   #\n"
            "          | ###\n"
            "         2|####\n"
            "          |####\n"
            "         0+----\n"
            "           1  4\n");
}

TEST(Sasctl, PlotRebinsToTheWidthKeepingTheTotal) {
  ASSERT_EQ(sasctl({"create", "Wide", "1024"}).status, 0);
  // The spectrum has 1024 channels of one count each. At 16 channels per column there are 64
  // columns, within the width of 75. Every column sums to 16, so the top row holds 64 marks and
  // the total stays 1024.
  std::vector<std::uint32_t> counts(1024, 1);
  fill("Wide", counts);
  TestkitResult result = sasctl({"plot", "Wide", "--width", "75", "--height", "3"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
            "Wide  channels 0-1023  16 per column  total 1024  highest column 16");
  EXPECT_NE(result.out.find("        16|" + std::string(64, '#') + "\n"), std::string::npos) << result.out;
  // The axis labels sit at channel 0, at 512 under the middle column and at 1023 under the last
  // column.
  EXPECT_NE(result.out.find("           0" + std::string(30, ' ') + "512" + std::string(26, ' ') + "1023\n"),
            std::string::npos)
      << result.out;
}

TEST(Sasctl, WatchRedrawsUntilTheFrameCount) {
  ASSERT_EQ(sasctl({"create", "W", "4"}).status, 0);
  TestkitResult result =
      sasctl({"plot", "W", "--watch", "--frames", "3", "--interval", "0.01", "--width", "20", "--height", "2"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::size_t frames = 0;
  // Each frame starts with the terminal escapes for cursor home and clear screen, so counting them
  // counts the frames.
  for (std::size_t at = result.out.find("\033[H\033[2J"); at != std::string::npos;
       at = result.out.find("\033[H\033[2J", at + 1))
    frames++;
  EXPECT_EQ(frames, 3u);
  EXPECT_NE(result.out.find("W  channels 0-3  1 per column  total 0"), std::string::npos);
}

TEST(Sasctl, PngHasTheAskedSize) {
  ASSERT_EQ(sasctl({"create", "Pic", "100"}).status, 0);
  fill("Pic", {1, 2, 3, 4, 5});
  std::string file = testkit_dir() + "/pic.png";
  TestkitResult result = sasctl({"plot", "Pic", "--png", file, "--size", "200x100", "--log"});
  // A build without libpng reports this on stderr, and the test is then skipped instead of failed.
  if (result.err.find("without libpng") != std::string::npos) GTEST_SKIP() << result.err;
  expect_ok(result, "");
  std::ifstream in(file, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes 0-7 are the PNG signature. The width and height follow at bytes 16-23 as big-endian
  // 32-bit numbers, after the first chunk's length and type.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\xc8\0\0\0\x64", 8));  // IHDR 200 x 100
}

// dump output as a channel -> count table.
std::vector<std::pair<long, long>> dump_pairs(const std::string& out) {
  std::vector<std::pair<long, long>> pairs;
  long channel = 0, count = 0;
  // Reads channel and count pairs line by line until a line does not hold two numbers. After the
  // final newline p points at the terminating NUL, so sscanf fails and the loop ends.
  for (const char* p = out.c_str(); std::sscanf(p, "%ld %ld", &channel, &count) == 2;) {
    pairs.emplace_back(channel, count);
    p = std::strchr(p, '\n');
    if (!p) break;
    p++;
  }
  return pairs;
}

TEST(SasctlFill, CountsLandWhereTheyAreSentAndTheProgramsSeeThem) {
  ASSERT_EQ(sasctl({"create", "F", "16"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // Channel 15 gets 7 + 3 = 10, and channel 4 gets 4294967294 + 1, exactly the 32-bit maximum.
  // With sigma 0 every draw lands on one channel: 8.4 gives channel 8 and 9.5 gives channel 10, so
  // an exact half rounds up.
  const Case cases[] = {
      {{"fill", "F", "0"}, "added 1 to channel 0 of F\n"},
      {{"fill", "F", "15", "7"}, "added 7 to channel 15 of F\n"},
      {{"fill", "F", "15", "3"}, "added 3 to channel 15 of F\n"},
      {{"fill", "F", "4", "4294967294"}, "added 4294967294 to channel 4 of F\n"},
      {{"fill", "F", "4"}, "added 1 to channel 4 of F\n"},  // now full: 4294967295
      {{"fill", "F", "--gauss", "8.4", "0", "5"}, "added 5 of 5 counts around 8.4 (sigma 0, seed 1) to F\n"},
      {{"fill", "F", "--gauss", "9.5", "0", "2"}, "added 2 of 2 counts around 9.5 (sigma 0, seed 1) to F\n"},
  };
  for (const Case& c : cases) expect_ok(sasctl(c.args), c.out);
  expect_ok(sasctl({"dump", "F"}), "0 1\n4 4294967295\n8 5\n10 2\n15 10\n");
  // The counts are also read back through sasGetSpecMem, the way the acquisition programs see
  // them.
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem("F"));
  ASSERT_NE(channels, nullptr);
  EXPECT_EQ(channels[15], 10u);
  sasReleaseSpecMem("F", channels);
}

// A registry entry written by hand under the name of a node object is not
// mapped as a spectrum: a fill would write into VME memory.
TEST(SasctlFill, ANodeObjectInTheRegistryIsNotASpectrum) {
  // sasGetSpecMem must return null for this name even though the registry lists it with a base.
  ASSERT_EQ(assignNetString("MemSASNames0", 0, 1, "SimVME_A24"), 0);
  ASSERT_EQ(assignNetInt("MemSASBases0", 0, 1, 64), 0);
  EXPECT_EQ(sasGetSpecMem("SimVME_A24"), nullptr);
  // fill refuses with exit 1 and a message, and it creates no object file under that name.
  TestkitResult result = sasctl({"fill", "SimVME_A24", "0", "5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err, "") << result.out;
  struct stat status {};
  EXPECT_NE(stat((testkit_dir() + "/SimVME_A24").c_str(), &status), 0) << "the object was not created either";
  // Worked cases of the name check: asp followed by digits and _Data is a node object, while
  // asp_Data, aspX_Data and an ordinary spectrum name are not.
  EXPECT_FALSE(sasNodeObjectName("asp_Data"));
  EXPECT_FALSE(sasNodeObjectName("aspX_Data"));
  EXPECT_FALSE(sasNodeObjectName("Ge5.20MeV"));
  EXPECT_TRUE(sasNodeObjectName("asp12_Data"));
  EXPECT_TRUE(sasNodeObjectName("SimDev_mem"));
}

TEST(SasctlFill, RefusalsSayWhyAndAddNothing) {
  ASSERT_EQ(sasctl({"create", "R", "8"}).status, 0);
  // Channel 2 is set to the 32-bit maximum and channel 3 to 5, so the overflow cases have counts
  // to overflow.
  ASSERT_EQ(sasctl({"fill", "R", "2", "4294967295"}).status, 0);
  ASSERT_EQ(sasctl({"fill", "R", "3", "5"}).status, 0);
  const std::string hint = "Try 'sasctl --help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Channel 3 holds 5, and 5 + 4294967291 = 4294967296 is one past the maximum, so that fill is
  // refused whole. 99999999999999999999 is not accepted as a channel number at all.
  const Case cases[] = {
      {{"fill", "Nobody", "1"}, "sasctl: Nobody is not a registered spectrum\n"},
      {{"fill", "R", "8"}, "sasctl: channel 8 is outside R (channels 0-7)\n"},
      {{"fill", "R", "-1"}, "sasctl: CHANNEL must be a channel number, not -1\n"},
      {{"fill", "R", "1x"}, "sasctl: CHANNEL must be a channel number, not 1x\n"},
      {{"fill", "R", "99999999999999999999"}, "sasctl: CHANNEL must be a channel number, not 99999999999999999999\n"},
      {{"fill", "R", "1", "0"}, "sasctl: COUNT must be a whole number from 1 to 4294967295, not 0\n"},
      {{"fill", "R", "1", "4294967296"}, "sasctl: COUNT must be a whole number from 1 to 4294967295, not 4294967296\n"},
      {{"fill", "R", "2"}, "sasctl: channel 2 of R holds 4294967295 and cannot take 1 more\n"},
      {{"fill", "R", "3", "4294967291"}, "sasctl: channel 3 of R holds 5 and cannot take 4294967291 more\n"},
      {{"fill", "R"}, "sasctl: fill needs CHANNEL or --gauss MEAN SIGMA N\n" + hint},
      {{"fill", "R", "1", "2", "3"}, "sasctl: fill takes 1 to 3 arguments\n" + hint},
      {{"fill", "R", "1", "--gauss", "1", "1", "1"}, "sasctl: fill --gauss takes no CHANNEL\n" + hint},
      {{"fill", "R", "1", "--seed", "4"}, "sasctl: --seed goes with --gauss\n" + hint},
      {{"fill", "R", "--gauss", "1", "1"}, "sasctl: --gauss needs MEAN SIGMA N\n" + hint},
      {{"fill", "R", "--gauss", "x", "1", "1"}, "sasctl: bad MEAN x for --gauss\n" + hint},
      {{"fill", "R", "--gauss", "nan", "1", "1"}, "sasctl: bad MEAN nan for --gauss\n" + hint},
      {{"fill", "R", "--gauss", "1", "-1", "1"}, "sasctl: bad SIGMA -1 for --gauss: a channel width of 0 or more\n" + hint},
      {{"fill", "R", "--gauss", "1", "1", "0"}, "sasctl: bad N 0 for --gauss: 1 to 1000000000 counts\n" + hint},
      {{"fill", "R", "--gauss", "1", "1", "1", "--seed", "-2"}, "sasctl: bad value -2 for --seed\n" + hint},
      {{"fill", "R", "--gauss", "1", "1", "1", "--seed"}, "sasctl: --seed needs a value\n" + hint},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    TestkitResult result = sasctl(c.args);
    // A usage error (the one that points to --help) exits 2, a refusal 1.
    const bool usage = std::string(c.error).find("Try 'sasctl --help'.") != std::string::npos;
    EXPECT_EQ(result.status, usage ? 2 : 1) << shown;
    EXPECT_EQ(result.err, c.error) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
  // Only the two setup fills remain, so none of the refusals added a count.
  expect_ok(sasctl({"dump", "R"}), "2 4294967295\n3 5\n");
}

// The draws depend on the seed only; they spread around MEAN like a normal
// distribution; draws beyond either end of the spectrum are left out and said.
TEST(SasctlFill, GaussIsReproducibleFromItsSeed) {
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(sasctl({"create", name, "2048"}).status, 0);
  expect_ok(sasctl({"fill", "A", "--gauss", "1000", "25", "20000", "--seed", "7"}),
            "added 20000 of 20000 counts around 1000 (sigma 25, seed 7) to A\n");
  ASSERT_EQ(sasctl({"fill", "B", "--seed", "7", "--gauss", "1000", "25", "20000"}).status, 0);
  ASSERT_EQ(sasctl({"fill", "C", "--gauss", "1000", "25", "20000", "--seed", "8"}).status, 0);
  // The same seed gives the same draws whatever order the options come in, and seed 8 gives
  // different draws.
  const std::string a = sasctl({"dump", "A"}).out, b = sasctl({"dump", "B"}).out, c = sasctl({"dump", "C"}).out;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);

  double sum = 0, squares = 0, total = 0;
  long inside_one_sigma = 0;
  for (auto [channel, count] : dump_pairs(a)) {
    // Every filled channel lies within six sigma, from 850 to 1150.
    EXPECT_GE(channel, 1000 - 6 * 25);
    EXPECT_LE(channel, 1000 + 6 * 25);
    sum += static_cast<double>(channel * count);
    squares += static_cast<double>(channel * channel * count);
    total += static_cast<double>(count);
    if (channel >= 975 && channel <= 1025) inside_one_sigma += count;
  }
  // All 20000 draws landed inside the 2048 channels, so the mean and spread can be checked against
  // 1000 and 25 to within one channel.
  ASSERT_EQ(total, 20000);
  const double mean = sum / total;
  EXPECT_NEAR(mean, 1000, 1.0);
  EXPECT_NEAR(std::sqrt(squares / total - mean * mean), 25, 1.0);
  EXPECT_NEAR(inside_one_sigma / 20000.0, 0.69, 0.03);  // 68 % plus the channel at each edge

  // Around channel 0 half the draws fall below the spectrum.
  TestkitResult edge = sasctl({"fill", "A", "--gauss", "-0.5", "10", "1000", "--seed", "3"});
  EXPECT_EQ(edge.status, 0) << edge.err;
  long outside = 0, added = 0;
  // The message gives the added and the outside counts, which together make the 1000 draws. The
  // outside count is binomial around 500 with a spread near 16, so 60 leaves a wide margin.
  ASSERT_EQ(std::sscanf(edge.out.c_str(), "added %ld of 1000 counts around -0.5 (sigma 10, seed 3) to A; %ld outside "
                                          "channels 0-2047\n", &added, &outside), 2) << edge.out;
  EXPECT_EQ(added + outside, 1000);
  EXPECT_NEAR(outside, 500, 60);
}

TEST(Sasctl, HelpReadsLikeAManualPage) {
  TestkitResult result = sasctl({"--help"});
  // The help goes to stdout with exit 0, unlike a usage error. It holds the manual-page sections
  // and both forms of fill.
  EXPECT_EQ(result.status, 0);
  for (const char* section : {"NAME\n", "SYNOPSIS\n", "COMMANDS\n", "OPTIONS\n", "ENVIRONMENT\n", "EXIT STATUS\n"})
    EXPECT_NE(result.out.find(section), std::string::npos) << section;
  EXPECT_NE(result.out.find("sasctl fill NAME CHANNEL [COUNT]\n"), std::string::npos);
  EXPECT_NE(result.out.find("sasctl fill NAME --gauss MEAN SIGMA N [--seed S]\n"), std::string::npos);
}

}  // namespace
