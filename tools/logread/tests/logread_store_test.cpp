// logread as the logger's consumer (--keep: the sink's records into the
// store with the time each arrived, bounded) and as the store's reader
// (--store, or $VXDAQ_LOGDB), run as programs on this test's private sink.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "control/msgStore.h"
#include "support/msgDefineMessage.h"
#include "testkit/testkit.h"

namespace {

// Wall-clock seconds as a double, built the same way the consumer stamps each kept record, so the
// before and after values bracket the kept times on one scale.
double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the store without creating it and reads at most 100 records after id 0. It returns an
// empty vector when the open fails, for example before the consumer has made the file, so the wait
// loop can poll it from the start.
std::vector<MsgStored> stored(const std::string& db) {
  std::vector<MsgStored> out;
  MsgStore* store = nullptr;
  std::string why;
  if (msgStoreOpen(&store, db, false, &why) != 0) return out;
  msgStoreRead(store, 0, 0, 100, &out, &why);
  msgStoreClose(store);
  return out;
}

TEST(logreadStore, TheConsumerKeepsEachRecordWithItsTimeAndTheReaderShowsIt) {
  std::string sink = testkit_dir() + "/logger";
  std::string db = testkit_dir() + "/messages.db";
  // The sink is created empty so that --keep can open it as a file. r1 goes into it before the
  // consumer starts and is still read, because a file is read from its first record.
  std::ofstream(sink).close();
  double before = now_s();
  ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, "r1"), 0);
  std::string out = testkit_dir() + "/keep.out";
  // --max 3 bounds the store well below the five records r1 to r5 that will reach it.
  pid_t keeper = testkit_spawn({testkit_program("logread"), "--keep", db, "--max", "3", sink}, out);
  // The consumer prints this line only after both the store and the sink were opened, so records
  // logged after it cannot be missed.
  ASSERT_TRUE(testkit_wait_until([&] { return read_file(out).find("keeping the records") != std::string::npos; }))
      << read_file(out);
  for (const char* text : {"r2", "r3", "r4", "r5"}) ASSERT_EQ(msgDefineMessage(0, 11, 5, 0, text), 0);
  // The store is polled until r5, the last record sent, is its newest; earlier ones are then in
  // too.
  ASSERT_TRUE(testkit_wait_until([&] {
    std::vector<MsgStored> s = stored(db);
    return !s.empty() && s.back().text == "r5";
  })) << read_file(out);
  double after = now_s();

  // Bounded: the newest three are kept, in order, each with its time.
  std::vector<MsgStored> kept = stored(db);
  // Five records went in with --max 3, so r1 and r2 were dropped, oldest first, leaving r3, r4 and
  // r5.
  ASSERT_EQ(kept.size(), 3u);
  const char* texts[] = {"r3", "r4", "r5"};
  for (std::size_t i = 0; i < kept.size(); i++) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(kept[i].text, texts[i]);
    EXPECT_EQ(kept[i].source, 11u);
    EXPECT_EQ(kept[i].level, 5u);
    EXPECT_GE(kept[i].time, before);
    EXPECT_LE(kept[i].time, after);
  }

  // The reader prints the time kept, not the time of reading.
  char when[32];
  // The kept time is truncated to whole seconds, as the store printer does, so the formatted
  // string matches its time column.
  std::time_t t = static_cast<std::time_t>(kept[0].time);
  std::tm local{};
  localtime_r(&t, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  TestkitResult shown = testkit_run({testkit_program("logread"), "--store", db});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // 20 characters are the 19 of the time and the space that follows it.
  EXPECT_EQ(shown.out.substr(0, 20), std::string(when) + " ");
  // The source is padded to two columns, "delivery" to eleven and "ERROR" to seven.
  EXPECT_NE(shown.out.find("11 delivery    ERROR   r3\n"), std::string::npos) << shown.out;
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 3);

  // $VXDAQ_LOGDB: the store is read when no sink is named.
  setenv("VXDAQ_LOGDB", db.c_str(), 1);
  // With no sink and no --store, logread falls back to the store named by the environment when
  // that file exists.
  TestkitResult by_default = testkit_run({testkit_program("logread")});
  unsetenv("VXDAQ_LOGDB");
  EXPECT_EQ(by_default.out, shown.out);

  // SIGTERM sets the stop flag; the consumer then flushes its batch and exits 0.
  kill(keeper, SIGTERM);
  EXPECT_EQ(testkit_wait_child(keeper), 0) << read_file(out);
}

TEST(logreadStore, StoresThatCannotBeUsedAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The directory does not exist, so SQLite can neither open nor create the file.
  std::string missing = testkit_dir() + "/none/messages.db";
  const Case cases[] = {
      {{"--keep", missing, testkit_dir() + "/logger"}, 1,
       "logread: sqlite3_open_v2(" + missing + ") failed: unable to open database file\n"},
      {{"--store", missing}, 1, "logread: sqlite3_open_v2(" + missing + ") failed: unable to open database file\n"},
      {{"--store", "x.db", "sink"}, 2, "logread: --store reads the store, not a sink\nTry 'logread --help'.\n"},
      {{"--keep", "x.db", "-f"}, 2, "logread: --keep always follows the sink\nTry 'logread --help'.\n"},
      {{"--keep", "x.db", "--max", "0"}, 2, "logread: --max takes 1 to 1000000000 records\nTry 'logread --help'.\n"},
  };
  for (const Case& c : cases) {
    // The first two arguments are enough to tell the cases apart in a failure message.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {testkit_program("logread")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TestkitResult r = testkit_run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
