// End to end on the simulated node: tsmerger -f with two emulated ASPs
// feeding it and xfer-sink as its tape server, driven by runctl; blockdump
// must then find well-formed blocks whose events hold the items of both ASPs
// in time order.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "netvar/netVar.h"
#include "testkit/testkit.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int netInt(const char* name, int index = 0) {
  int value = -1;
  readNetInt(name, index, 1, &value);
  return value;
}

// Processes this test starts; every one still running is killed at the end.
struct Started {
  std::vector<pid_t> pids;
  ~Started() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      testkit_wait_child(pid, std::chrono::seconds(5));
    }
  }
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = testkit_spawn(argv, log);
    if (pid > 0) pids.push_back(pid);
    return pid;
  }
  int end(pid_t pid, int sig) {
    kill(pid, sig);
    int status = testkit_wait_child(pid, std::chrono::seconds(10));
    std::erase(pids, pid);
    return status;
  }
  int wait(pid_t pid, std::chrono::milliseconds deadline) {
    int status = testkit_wait_child(pid, deadline);
    std::erase(pids, pid);
    return status;
  }
};

int runctl(const std::string& command) {
  TestkitResult r = testkit_run({testkit_program("runctl"), command});
  if (r.status != 0) ADD_FAILURE() << "runctl " << command << ": " << r.out << r.err;
  return r.status;
}

// Words of every event printed by blockdump, in order.
std::vector<std::uint32_t> eventWords(const std::string& dump) {
  std::vector<std::uint32_t> words;
  std::istringstream lines(dump);
  std::string line;
  bool inEvent = false;
  while (std::getline(lines, line)) {
    if (line.rfind("  event ", 0) == 0 || line.rfind("  data: ", 0) == 0) {
      inEvent = true;
      continue;
    }
    if (line.rfind("    ", 0) != 0) {
      inEvent = false;
      continue;
    }
    if (!inEvent) continue;
    std::istringstream hex(line);
    std::string word;
    while (hex >> word) words.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
  }
  return words;
}

TEST(MergerEndToEnd, TwoAspsMergedInTimeOrder) {
  const std::string dir = testkit_dir();
  Started started;

  pid_t sink = started.spawn({testkit_program("xfer-sink"), "--port", "0", "--output", dir + "/sink",
                              "--connections", "1"},
                             dir + "/sink.log");
  ASSERT_GT(sink, 0);
  ASSERT_TRUE(testkit_wait_until([&] { return slurp(dir + "/sink.log").find("listening on port") != std::string::npos; }));
  const std::string sinkLog = slurp(dir + "/sink.log");
  const int port = std::stoi(sinkLog.substr(sinkLog.find("listening on port ") + 18));

  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("TS_Port", 0, 1, port);
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  assignNetInt("Merge_AspsInUse", 1, 1, 1);
  assignNetInt("Merge_AspsInUse", 3, 1, 1);

  pid_t merger = started.spawn({testkit_program("tsmerger"), "-f"}, dir + "/merger.log");
  ASSERT_GT(merger, 0);
  ASSERT_TRUE(testkit_wait_until(
      [&] { return slurp(dir + "/merger.log").find("now ready to be initialised and started") != std::string::npos; }))
      << slurp(dir + "/merger.log");
  ASSERT_EQ(netInt("Merge_HasBeenSetup"), 1) << slurp(dir + "/merger.log");

  ASSERT_EQ(runctl("setup"), 0);
  ASSERT_EQ(runctl("stop"), 0);
  ASSERT_EQ(runctl("go"), 0);

  constexpr int kItems = 2048;
  pid_t emu = started.spawn({testkit_program("asp-emu"), "--asps", "1,3", "--items", std::to_string(kItems),
                             "--rate", "0", "--interleave", "3", "--jitter", "2"},
                            dir + "/emu.log");
  ASSERT_GT(emu, 0);
  EXPECT_EQ(started.wait(emu, std::chrono::seconds(30)), 0) << slurp(dir + "/emu.log");
  // The merge has taken everything the ASPs produced (counter 1: items added).
  EXPECT_TRUE(testkit_wait_until([] { return netInt("DACQ_Stats", 1) >= 2 * kItems; }, std::chrono::seconds(20)))
      << netInt("DACQ_Stats", 1);

  ASSERT_EQ(runctl("stop"), 0);
  EXPECT_TRUE(testkit_wait_until([] { return netInt("DACQ_Stats", 4) >= 1; }))  // blocks shipped
      << slurp(dir + "/merger.log");
  const int itemsOut = netInt("DACQ_Stats", 10);
  EXPECT_EQ(started.end(merger, SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(started.wait(sink, std::chrono::seconds(10)), 0) << slurp(dir + "/sink.log");

  TestkitResult dump = testkit_run({testkit_program("blockdump"), "-f", "raw", dir + "/sink.1.0"});
  ASSERT_EQ(dump.status, 0) << dump.err << dump.out.substr(0, 2000);
  const std::vector<std::uint32_t> words = eventWords(dump.out);
  ASSERT_GE(words.size(), 510u * 8) << dump.out.substr(0, 2000);
  // Events of 255 items, and the run's last, shorter one shipped at stop.
  EXPECT_EQ(static_cast<int>(words.size() / 2), itemsOut);
  EXPECT_EQ(netInt("DACQ_Stats", 12), 0) << "nothing left to discard at stop";

  // Full time stamps of the items, under the time frame that their Sync
  // Pulses set, as the merge itself reads them.
  std::uint64_t last = 0;
  int fromAsp1 = 0;
  int fromAsp3 = 0;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    const int type = Merge_itemType(words[i]);
    ASSERT_NE(type, MERGE_TYPE_UNKNOWN) << "item " << i / 2;
    const std::uint64_t stamp = Merge_itemTime(type, words[i], words[i + 1]);
    if (type == MERGE_TYPE_SYNC) Merge_setTimeFrame(stamp);
    EXPECT_GE(stamp, last) << "item " << i / 2;
    if (stamp < last) break;
    last = stamp;
    if (type == MERGE_TYPE_ADC) {
      const std::uint32_t channel = (words[i] >> 16) & 0xFFF;
      fromAsp1 += channel / 16 == 1;
      fromAsp3 += channel / 16 == 3;
    }
  }
  EXPECT_GT(fromAsp1, 0);
  EXPECT_GT(fromAsp3, 0);
}

}  // namespace

namespace {

// -f -s: the exec in the foreground and the Stat task forked; the Stat task
// ends once PID_EXEC reads 255. -f alone starts no Stat task.
TEST(MergerEndToEnd, StatTaskOnlyWithDashS) {
  const std::string dir = testkit_dir();
  Started started;
  assignNetInt("DACQ_StatsTime", 0, 1, 1);

  pid_t alone = started.spawn({testkit_program("tsmerger"), "-f"}, dir + "/alone.log");
  ASSERT_TRUE(testkit_wait_until(
      [&] { return slurp(dir + "/alone.log").find("now ready to be initialised and started") != std::string::npos; }));
  EXPECT_EQ(slurp(dir + "/alone.log").find("Stat task started"), std::string::npos);
  started.end(alone, SIGTERM);

  pid_t both = started.spawn({testkit_program("tsmerger"), "-f", "-s"}, dir + "/both.log");
  const std::string key = "KOVRA Data Merging Stat task started - PID= ";
  ASSERT_TRUE(testkit_wait_until([&] {
    return slurp(dir + "/both.log").find("now ready to be initialised and started") != std::string::npos;
  })) << slurp(dir + "/both.log");
  const std::string log = slurp(dir + "/both.log");
  ASSERT_NE(log.find(key), std::string::npos) << log;
  const pid_t stat = std::stoi(log.substr(log.find(key) + key.size()));
  EXPECT_NE(stat, both);
  EXPECT_EQ(netInt("PID_EXEC"), both);
  started.end(both, SIGTERM);
  ASSERT_EQ(kill(stat, 0), 0) << "the Stat task outlives a killed exec until PID_EXEC reads 255";
  assignNetInt("PID_EXEC", 0, 1, 255);
  const bool ended = testkit_wait_until([&] { return kill(stat, 0) != 0; }, std::chrono::seconds(10));
  if (!ended) kill(stat, SIGKILL);  // not our child: never leave it behind
  EXPECT_TRUE(ended);
}

}  // namespace

namespace {

// The run control hears a refused set-up and the go that follows it: runctl
// exits 1 with the reason, and the merger never claims to be going.
TEST(MergerEndToEnd, RefusedSetUpReachesRunControl) {
  const std::string dir = testkit_dir();
  Started started;
  for (int n = 0; n < 7; ++n) assignNetInt("Merge_AspsInUse", n, 1, 1);
  pid_t merger = started.spawn({testkit_program("tsmerger"), "-f"}, dir + "/merger.log");
  ASSERT_GT(merger, 0);
  ASSERT_TRUE(testkit_wait_until(
      [&] { return slurp(dir + "/merger.log").find("now ready to be initialised and started") != std::string::npos; }))
      << slurp(dir + "/merger.log");
  EXPECT_EQ(netInt("Merge_HasBeenSetup"), 0);

  TestkitResult setup = testkit_run({testkit_program("runctl"), "setup"});
  EXPECT_EQ(setup.status, 1);
  EXPECT_NE(setup.err.find("7 asps in use, at most 6 can be merged"), std::string::npos) << setup.err;
  EXPECT_EQ(runctl("stop"), 0);
  TestkitResult go = testkit_run({testkit_program("runctl"), "go"});
  EXPECT_EQ(go.status, 1);
  EXPECT_NE(go.err.find("go refused"), std::string::npos) << go.err;
  EXPECT_EQ(netInt("DACQ_State"), 1);

  assignNetInt("Merge_AspsInUse", 6, 1, 0);
  EXPECT_EQ(runctl("setup"), 0);
  EXPECT_EQ(runctl("go"), 0);
  EXPECT_EQ(netInt("DACQ_State"), 2);
  started.end(merger, SIGTERM);
}

}  // namespace
