// What outlives dacqweb: the rates' history (a going run fed by the
// emulator, dacqweb storing its 10 s points, then a new dacqweb on the same
// file that charts them at once) and the logger consumer's store, whose
// records the Messages tab shows with the time each arrived.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "control/msgStore.h"
#include "netvar/netVar.h"
#include "web/tests/webTestKit.h"

namespace {

// Stored points whose rate of buffers read (counter 0) is above 0.
int busy_points(const std::string& db) {
  sqlite3* h = nullptr;
  int n = 0;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT rates FROM points", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        json rates = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), nullptr, false);
        if (rates.is_array() && rates.size() > 0 && rates[0].get<double>() > 0) n++;
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

TEST(WebHistory, TheRatesOfADayOutliveARestart) {
  WebReadout readout;
  ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
  std::string db = testkit_dir() + "/history.db";
  std::string token = "history-test-token-0123";
  WebProcess web;
  ASSERT_TRUE(web.start({"--period", "0.2", "--token", token, "--history-db", db})) << web_read_file(web.output);
  for (const char* action : {"setup", "stop", "go"})
    ASSERT_EQ(web.post("/api/control", json{{"action", action}}.dump(), web_bearer(token)).status, 200) << action;
  pid_t emu = testkit_spawn({testkit_program("x2vb-emu"), "--rate", "2000", "--events-per-buffer", "20"},
                            testkit_dir() + "/emu.out");
  // A point is stored every 10 s; two make sure one covers only going time.
  EXPECT_TRUE(testkit_wait_until([&] { return busy_points(db) >= 1; }, 40s));
  kill(emu, SIGKILL);
  testkit_wait_child(emu, 10s);
  ASSERT_EQ(web.stop(), 0);

  WebProcess again;
  ASSERT_TRUE(again.start({"--period", "0.2", "--history-db", db}, "dacqweb2")) << web_read_file(again.output);
  EXPECT_EQ(again.get("/api/info").body["history_db"], db);
  json h = again.get("/api/history?seconds=3600").body;
  ASSERT_TRUE(h["rates"].contains("0")) << h.dump().substr(0, 500);
  const json& buffers = h["rates"]["0"];
  EXPECT_EQ(buffers.size(), h["times"].size());
  EXPECT_TRUE(std::any_of(buffers.begin(), buffers.end(), [](const json& v) { return v.get<double>() > 0; }))
      << h.dump().substr(0, 1000);
  // The stored points are on the 10 s grid, before the new dacqweb's samples.
  double first = h["times"][0];
  EXPECT_EQ(std::fmod(first, 10.0), 0.0);
  EXPECT_EQ(again.stop(), 0);
}

TEST(WebMessages, ComeFromTheLoggerStoreWithTheTimeTheyArrived) {
  std::string db = testkit_dir() + "/messages.db";
  MsgStore* store = nullptr;
  std::string why;
  ASSERT_EQ(msgStoreOpen(&store, db, true, &why), 0) << why;
  std::vector<MsgStored> kept(2);
  kept[0].time = 1000000000.5;
  kept[0].source = 11;
  kept[0].level = 5;
  kept[0].text = "Connection to tape refused";
  kept[1].time = 1000000002.25;
  kept[1].source = 9;
  kept[1].level = 3;
  kept[1].text = "now all ready to start";
  ASSERT_EQ(msgStoreAdd(store, kept, 100, &why), 0) << why;
  msgStoreClose(store);

  setenv("VXDAQ_LOGDB", db.c_str(), 1);
  WebProcess web;
  bool up = web.start({"--period", "0.2"});
  unsetenv("VXDAQ_LOGDB");
  ASSERT_TRUE(up) << web_read_file(web.output);
  json m = web_wait_for(web, "/api/messages", [](const json& b) { return b["messages"].size() == 2; });
  ASSERT_EQ(m["messages"].size(), 2u) << m.dump();
  EXPECT_EQ(m["problem"], "");
  EXPECT_EQ(m["messages"][0]["time"], 1000000000.5);
  EXPECT_EQ(m["messages"][0]["text"], "Connection to tape refused");
  EXPECT_EQ(m["messages"][0]["level_name"], "ERROR");
  EXPECT_EQ(m["messages"][1]["time"], 1000000002.25);
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace
