// x2vb-emu as an operator runs it: its help, its refusals, and a bounded run
// against a ring laid out on the node as the readout's bridge set-up lays it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/simNode.h"
#include "testkit/testkit.h"

namespace {

constexpr std::uint32_t kReg = 0xE00000;

// Writes one 16-bit register through the simulated A24 space; a failed write's ASSERT ends only
// this helper, not the calling test.
void set_reg(std::uint32_t offset, std::uint16_t v) { ASSERT_EQ(sim_vme_write16(SIM_A24, kReg + offset, v), 0); }
// Reads one register; a failed read is recorded as a test failure and yields 0, so the test
// carries on to its other checks.
std::uint16_t reg(std::uint32_t offset) {
  std::uint16_t v = 0;
  EXPECT_EQ(sim_vme_read16(SIM_A24, kReg + offset, &v), 0);
  return v;
}

// Four 16 KB buffers, high-water mark 1 KB, started (control 0x2100).
void lay_out_ring() {
  // Each list entry is 16 bytes from 0x800; with 16 KB per buffer, entry 1 starts at 1 × 0x4000 /
  // 32 = 512 in 32-byte units and its high-water mark is (0x4000 − 0x400) / 4 = 3840 words.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t e = 0x800 + static_cast<std::uint32_t>(i) * 16;
    set_reg(e + 0, static_cast<std::uint16_t>(i * 0x4000 / 32));
    set_reg(e + 2, (0x4000 - 0x400) / 4);
    set_reg(e + 4, 0x4000 / 4 - 16);
    set_reg(e + 6, 0);
    // Offsets 6 and 8 start cleared; after a run the filled entries read 1 and the word count
    // there.
    set_reg(e + 8, 0);
    // Offset 10 holds the next entry's offset from 0x800 (entry 0 gets 16, entry 1 gets 32); the
    // last entry gets 0x8000 instead.
    set_reg(e + 10, static_cast<std::uint16_t>(i == 3 ? 0x8000 : (i + 1) * 16));
  }
  // Register 0xA starts at entry 0; after two filled buffers it must read 32, the offset of entry
  // 2.
  set_reg(0xA, 0);
  set_reg(0x0, 0);
  // 0x2100 carries bit 0x0100, the start bit the tool waits for, so a run begins without any wait.
  set_reg(0x2, 0x2100);
}

TEST(X2vbEmuTool, HelpDescribesTheOptions) {
  TestkitResult r = testkit_run({testkit_program("x2vb-emu"), "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"SYNOPSIS", "--rate EVENTS", "--events-per-buffer N", "--crates N", "--buffers N",
                           "VXDAQ_SHM_DIR", "EXIT STATUS"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

// Every refusal must exit 2, name the option in the message and point to --help; "--buffers" alone
// checks a missing value.
TEST(X2vbEmuTool, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } const cases[] = {
      {{"--rate", "fast"}, "x2vb-emu: --rate needs a rate"},
      {{"--rate", "-1"}, "x2vb-emu: --rate needs a rate"},
      {{"--crates", "16"}, "x2vb-emu: --crates needs a number of crates from 1 to 15"},
      {{"--crate-map", "0x8001"}, "x2vb-emu: --crate-map needs a mask of crates 1 to 15"},
      {{"--items", "65"}, "x2vb-emu: --items needs a count from 0 to 64"},
      {{"--buffers"}, "x2vb-emu: --buffers needs a count of buffers"},
      {{"--speed", "3"}, "x2vb-emu: unknown option --speed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testkit_program("x2vb-emu")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TestkitResult r = testkit_run(argv);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << c.says;
  }
}

TEST(X2vbEmuTool, FillsTheRequestedBuffersAndReportsThem) {
  lay_out_ring();
  // --crates 2 gives the map 0x8000 | ((1 << 2) − 2) = 0x8002, and 2 buffers × 5 events give the
  // 10 events in the summary.
  TestkitResult r = testkit_run({testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--crates",
                                 "2", "--buffers", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("x2vb-emu: X2VB module at A24 0xe00000, buffer RAM at A32 0x04000000, crates 0x8002"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("x2vb-emu: 10 events in 2 buffers, 0 refused, 0 interrupts"), std::string::npos) << r.out;
  // Two crate blocks of 8 words per event, five events per buffer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reg(0x800 + static_cast<std::uint32_t>(i) * 16 + 6), 1) << "entry " << i;
    // 5 events × 2 crate blocks × 8 words = 80 words in each of the first two entries.
    EXPECT_EQ(reg(0x800 + static_cast<std::uint32_t>(i) * 16 + 8), 80) << "entry " << i;
  }
  EXPECT_EQ(reg(0xA), 32);
}

// Without a readout the emulator used to wait silently for ever: it says
// what it waits for, and --wait bounds the wait.
TEST(X2vbEmuTool, WaitsForTheReadoutToStartTheModuleAsLongAsAsked) {
  lay_out_ring();
  // 0x2000 lacks bit 0x0100, so the module stays unstarted, the 0.2 s wait runs out, and the tool
  // exits 1.
  set_reg(0x2, 0x2000);
  TestkitResult r = testkit_run({testkit_program("x2vb-emu"), "--wait", "0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("x2vb-emu: waiting up to 0.2 s for the readout to start the module (control word with bit "
                       "0x0100)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("x2vb-emu: the readout did not start the module within 0.2 s"), std::string::npos) << r.err;
}

TEST(X2vbEmuTool, ReportsTheEventsOfEachRun) {
  lay_out_ring();
  std::string report = testkit_dir() + "/produced";
  TestkitResult r = testkit_run({testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--buffers",
                                 "3", "--tag-runs", "--first-run", "4", "--report", report, "--wait", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ring is started before the tool runs, so the wait ends at once and prints nothing.
  EXPECT_EQ(r.out.find("waiting"), std::string::npos) << "started already: no wait announced";
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "run 4 events 15\n");
}

TEST(X2vbEmuTool, EndsCleanlyOnSigterm) {
  lay_out_ring();
  set_reg(0x2, 0x2000);  // not started: every event offered is refused
  std::string out = testkit_dir() + "/emu.out";
  // The child sends its stdout to the file, returning 126 if that fails and 127 if execl fails, so
  // the test can tell either apart from the tool's own status.
  pid_t child = testkit_fork([&] {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) return 126;
    std::string path = testkit_program("x2vb-emu");
    execl(path.c_str(), "x2vb-emu", "--rate", "1000", static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(child, 0);
  auto output = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The start line is printed once the signal handlers are in place.
  ASSERT_TRUE(testkit_wait_until([&] { return output().find("x2vb-emu: X2VB module") != std::string::npos; }));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  // A SIGTERM must still end with status 0 and the usual summary line.
  EXPECT_EQ(testkit_wait_child(child), 0);
  std::string text = output();
  EXPECT_NE(text.find("x2vb-emu: 0 events in 0 buffers, "), std::string::npos) << text;
}

}  // namespace
