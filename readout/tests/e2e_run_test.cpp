// A run end to end on the simulated node, as an operator drives it:
// vxreadout started with an argument (its output kept in a file), the X2VB
// module emulator filling buffers, xfer-sink as the tape server, the run
// driven by NetVars and signals (set up, stop, go, stop), and blockdump
// finding the events in what the sink stored. Every process started here is
// killed at the end; every wait has a deadline.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "exec/dacqLife.h"
#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

int net(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

// Kills a process started here (or the exec task, which is not our child).
void stop_process(pid_t pid, bool child) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  if (child) testkit_wait_child(pid, 5s);
}

class E2eRun : public ::testing::Test {
 protected:
  pid_t sink = -1;
  pid_t exec = -1;
  std::string dir = testkit_dir();

  void TearDown() override {
    stop_process(exec, false);
    stop_process(sink, true);
  }

  // The run-control protocol: parameter, code, signal, wait for 0.
  bool request(int sig, int code) {
    assignNetInt("EXEC_Action", 0, 1, code);
    kill(exec, sig);
    return testkit_wait_until([] { return net("EXEC_Action") == 0; }, 10s);
  }
};

TEST_F(E2eRun, EventsReachTheTapeServerAndReadBack) {
  // The tape server.
  sink = testkit_spawn({testkit_program("xfer-sink"), "--port", "0", "--output", dir + "/run"}, dir + "/sink.out");
  int port = 0;
  ASSERT_TRUE(testkit_wait_until([&] {
    std::smatch m;
    std::string out = exec_read_file(dir + "/sink.out");
    if (!std::regex_search(out, m, std::regex("listening on port ([0-9]+)"))) return false;
    port = std::stoi(m[1]);
    return true;
  }));

  // The configuration the run control sets before the start.
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("TS_Port", 0, 1, port);
  assignNetInt("Format_Option", 0, 1, 2);  // MBS: start and stop markers are visible
  assignNetInt("DACQ_TxEnable", 0, 1, 1);

  // The launcher ends as soon as the exec task exists.
  pid_t launcher = testkit_spawn({testkit_program("vxreadout"), "sim"}, dir + "/vxreadout.out");
  ASSERT_EQ(testkit_wait_child(launcher, 20s), 0) << exec_read_file(dir + "/vxreadout.out");
  ASSERT_TRUE(testkit_wait_until([] { return net("PID_EXEC") > 0 && net("PID_EXEC") != 255; }, 10s));
  exec = net("PID_EXEC");
  ASSERT_TRUE(testkit_wait_until(
      [&] { return exec_read_file(dir + "/vxreadout.out").find("SIGBUS and SIGSEGV traps setup") != std::string::npos; },
      20s))
      << exec_read_file(dir + "/vxreadout.out");

  ASSERT_TRUE(request(SIGUSR1, 3));  // set up
  EXPECT_EQ(net("DACQ_State"), 1);
  ASSERT_TRUE(request(SIGUSR1, 1));  // stop
  ASSERT_TRUE(request(SIGUSR1, 2));  // go
  EXPECT_EQ(net("DACQ_State"), 2);

  // The module fills four buffers of five events each.
  pid_t emulator = testkit_spawn({testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--buffers", "4"},
                         dir + "/emu.out");
  EXPECT_EQ(testkit_wait_child(emulator, 20s), 0) << exec_read_file(dir + "/emu.out");
  ASSERT_TRUE(testkit_wait_until([] { return net("DACQ_Stats", 2) >= 20; }, 20s))
      << "events accepted: " << net("DACQ_Stats", 2) << "\n"
      << exec_read_file(dir + "/vxreadout.out");
  EXPECT_EQ(net("DACQ_Stats", 0), 4);  // buffers read

  ASSERT_TRUE(request(SIGUSR1, 1));  // stop: the last block is shipped
  EXPECT_EQ(net("DACQ_State"), 1);
  std::string stored = dir + "/run.1.0";
  ASSERT_TRUE(testkit_wait_until([&] { return exec_read_file(stored).size() > 0; }, 10s))
      << exec_read_file(dir + "/sink.out") << exec_read_file(dir + "/vxreadout.out");

  TestkitResult dump = testkit_run({testkit_program("blockdump"), "-s", "-f", "mbs", stored});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find(" 20 events"), std::string::npos) << dump.out;

  // What the exec says of its tape server stream: the mode it sends in (the
  // option left at 0 means 3), since when it is connected, and what went.
  const int at = DACQ_STREAM_DETAIL;  // the tape server's elements
  EXPECT_EQ(net("DACQ_Streams", 0), 1);
  EXPECT_EQ(net("DACQ_Streams", at + DACQ_STREAM_MODE), 3);
  EXPECT_EQ(net("DACQ_Streams", at + DACQ_STREAM_FROM), DACQ_STREAM_FROM_XFER);
  const long long since = static_cast<std::uint32_t>(net("DACQ_Streams", at + DACQ_STREAM_SINCE));
  EXPECT_LE(since, static_cast<long long>(time(nullptr)));
  EXPECT_GT(since, static_cast<long long>(time(nullptr)) - 600);
  const int records = net("DACQ_Streams", at + DACQ_STREAM_RECORDS);
  EXPECT_EQ(records, net("DACQ_Stats", 4)) << "every block shipped left in full";
  EXPECT_GT(records, 0);
  EXPECT_EQ(net("DACQ_Streams", at + DACQ_STREAM_BYTES_HIGH), 0);
  EXPECT_EQ(net("DACQ_Streams", at + DACQ_STREAM_BYTES_LOW) % records, 0) << "whole records";
  EXPECT_EQ(net("DACQ_Streams", at + DACQ_STREAM_FAILURES), 0);
}

}  // namespace
