// simctl against the node: what it writes the emulator API reads, what the
// API writes it prints, and its interrupts reach registered processes only
// for enabled vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "sim/simNode.h"
#include "testkit/testkit.h"

namespace {

// Puts the built simctl's path in front of the arguments and runs it, returning its exit status
// and the captured stdout and stderr.
TestkitResult simctl(std::vector<std::string> args) {
  args.insert(args.begin(), testkit_program("simctl"));
  return testkit_run(args);
}

TEST(Simctl, WritesBigEndianWordsTheBusReads) {
  auto r = simctl({"write", "A24", "0xE00000", "0x11223344", "0x55667788"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The test compares raw mapped bytes rather than a read32 result, so the expected byte order is
  // big-endian no matter what the host's byte order is.
  auto* bytes = static_cast<unsigned char*>(sim_vme_map(SIM_A24, 0xE00000, 8));
  ASSERT_NE(bytes, nullptr);
  const unsigned char expected[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);

  // The 16-bit path is read back through the API, which shows that -16 writes one half-word at the
  // address given.
  r = simctl({"write", "-16", "A16", "0xFC00", "0xBEEF"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::uint16_t half = 0;
  ASSERT_EQ(sim_vme_read16(SIM_A16, 0xFC00, &half), 0);
  EXPECT_EQ(half, 0xBEEF);
}

TEST(Simctl, ReadsWhatAnEmulatorWrote) {
  // The words are put there through the emulator API; simctl must print them as 8-digit lower-case
  // hex, one address per line.
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0x4000000, 0xC0050123), 0);
  ASSERT_EQ(sim_vme_write32(SIM_A32, 0x4000004, 7), 0);
  auto r = simctl({"read", "A32", "0x4000000", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0x04000000: 0xc0050123\n0x04000004: 0x00000007\n");
}

TEST(Simctl, RefusesBadArguments) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"no command", {}, 2},
      {"unknown space", {"read", "A64", "0"}, 2},
      {"address not a number", {"read", "A24", "zz"}, 2},
      {"value too wide for -16", {"write", "-16", "A24", "0", "0x10000"}, 2},
      {"vector out of range", {"irq", "256"}, 2},
      {"beyond the A24 space", {"read", "A24", "0x1000000"}, 1},
  };
  // Each refusal must also print a message on stderr, not just exit with the expected status.
  for (const auto& c : cases) {
    auto r = simctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << c.why;
  }
}

// A write is all or nothing: a bad value, or a value past the end of the
// space, anywhere in the list leaves every word as it was.
TEST(Simctl, AWriteWithABadValueWritesNothing) {
  // Known words are seeded first, including the last word of A24 at 0xFFFFFC. A partial write by
  // any case below would show up in the reads at the end.
  ASSERT_EQ(sim_vme_write32(SIM_A24, 0x200, 0xAAAAAAAA), 0);
  ASSERT_EQ(sim_vme_write32(SIM_A24, 0x204, 0xBBBBBBBB), 0);
  ASSERT_EQ(sim_vme_write32(SIM_A24, 0xFFFFFC, 0xCCCCCCCC), 0);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"third value bad", {"write", "A24", "0x200", "0x11", "0x22", "0xzz"}, 2,
       "simctl: VALUE 3 (0xzz) is not a number that fits a 32-bit word; nothing was written"},
      {"second value too wide", {"write", "-16", "A24", "0x200", "1", "0x10000"}, 2,
       "simctl: VALUE 2 (0x10000) is not a number that fits a 16-bit word; nothing was written"},
      {"past the end of A24", {"write", "A24", "0xFFFFFC", "1", "2"}, 1,
       "simctl: 2 values from 0x00fffffc run past the end of the space at 0x1000000; nothing was written"},
  };
  for (const Case& c : cases) {
    auto r = simctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.why;
    // rfind with position 0 returns 0 only when err starts with the expected message, so this is a
    // prefix match.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.why << ": " << r.err;
  }
  std::uint32_t word = 0;
  ASSERT_EQ(sim_vme_read32(SIM_A24, 0x200, &word), 0);
  EXPECT_EQ(word, 0xAAAAAAAAu);
  ASSERT_EQ(sim_vme_read32(SIM_A24, 0x204, &word), 0);
  EXPECT_EQ(word, 0xBBBBBBBBu);
  ASSERT_EQ(sim_vme_read32(SIM_A24, 0xFFFFFC, &word), 0);
  EXPECT_EQ(word, 0xCCCCCCCCu);
}

// The counter is atomic because the signal handler increments it while the test body reads it.
std::atomic<int> simctl_signals{0};
void simctl_count_signal(int) { simctl_signals++; }

TEST(Simctl, InterruptReachesARegisteredProcessOnlyForEnabledVectors) {
  struct sigaction sa = {};
  sa.sa_handler = simctl_count_signal;
  // The handler is installed before registering, because a SIGUSR2 left at its default action
  // would end the test process.
  sigaction(SIGUSR2, &sa, nullptr);
  int slot = sim_int_register(getpid());
  ASSERT_GE(slot, 0);
  ASSERT_EQ(sim_int_set_signal(slot, getpid(), SIGUSR2), 0);
  // Only 0xF0 is enabled, so raising 0xF1 must reach no process at all.
  ASSERT_EQ(sim_int_enable_vector(slot, getpid(), 0xF0), 0);

  auto r = simctl({"irq", "0xF1"});
  EXPECT_EQ(r.out, "vector 0xf1: 0 processes signalled\n");
  r = simctl({"irq", "0xF0"});
  EXPECT_EQ(r.out, "vector 0xf0: 1 process signalled\n");
  // Signal delivery is asynchronous, so the test waits for the count rather than checking it
  // straight away.
  EXPECT_TRUE(testkit_wait_until([] { return simctl_signals.load() == 1; }));
  // Unregistering and restoring the default keep this process from catching interrupts raised by
  // later tests.
  sim_int_unregister(slot, getpid());
  signal(SIGUSR2, SIG_DFL);
}

}  // namespace
