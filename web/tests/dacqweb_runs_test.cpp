// dacqweb's run records: /api/runs as a list, one run, CSV and the
// difference of two runs' configurations, on a run database made through
// the records module (no exec needed), and the refusals.
#include <array>
#include <string>

#include "records/runDb.h"
#include "web/tests/webTestKit.h"

namespace {

// Builds a run configuration holding a single int variable, TS_Port, with one element. Two runs
// built with different ports give the diff exactly one difference.
std::string config(int port) {
  return "{\"configuration\": [{\"name\": \"TS_Port\", \"type\": \"int\", \"elements\": [" + std::to_string(port) +
         "]}]}\n";
}

// Run 1 is begun and then ended as stopped with statistics. Run 2 is only begun, so it is left
// going, with no exec process behind it on this node.
void two_runs() {
  RunDb* db = nullptr;
  std::string error;
  ASSERT_EQ(rundb_open(rundb_path(), false, 1000, &db, &error), 0) << error;
  // Element 2 holds the events and element 63 the losses, which the list reports as events 20 and
  // lost 3.
  std::array<int, RUNDB_STATS> stats{};
  stats[2] = 20;
  stats[63] = 3;
  // A comment containing a comma and quotes, which CSV has to quote and double.
  ASSERT_EQ(rundb_begin(db, 1, "readout", "2026-12-13T08:00:00.000Z", "beam, \"first\"", config(1), "a1"), 0);
  ASSERT_EQ(rundb_end(db, 1, RUNDB_STOPPED, "2026-12-13T08:01:00.000Z", stats), 0);
  ASSERT_EQ(rundb_begin(db, 2, "merger", "2026-12-13T08:02:00.000Z", "", config(2), "b2"), 0);
  rundb_close(db);
}

TEST(WebRuns, ListOneRunCsvAndTheDifferenceOfTwoConfigurations) {
  two_runs();
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0"}));

  WebReply list = web.get("/api/runs");
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(list.body["runs"].size(), 2u);
  EXPECT_EQ(list.body["runs"][0]["run"], 1);
  EXPECT_EQ(list.body["runs"][0]["events"], 20);
  EXPECT_EQ(list.body["runs"][0]["lost"], 3);
  // No exec runs on this node: the run left going is closed on the way.
  EXPECT_EQ(list.body["runs"][1]["end_state"], "ended abnormally");
  // Closing the dangling run produces exactly one note naming run 2.
  ASSERT_EQ(list.body["notes"].size(), 1u);
  EXPECT_NE(list.body["notes"][0].get<std::string>().find("run 2 was going but its exec is gone"), std::string::npos);
  // The second listing has no notes, because run 2 was closed by the first one.
  EXPECT_TRUE(web.get("/api/runs").body["notes"].empty()) << "closed once";
  EXPECT_EQ(web.get("/api/runs?last=1").body["runs"].size(), 1u);

  WebReply one = web.get("/api/runs?run=1");
  ASSERT_EQ(one.status, 200) << one.text;
  // One run's record carries all 64 statistics, with the lost count also given under a named loss.
  EXPECT_EQ(one.body["stats"].size(), 64u);
  EXPECT_EQ(one.body["losses"]["not delivered to the tape server"], 3);
  EXPECT_EQ(one.body["config"]["configuration"][0]["elements"][0], 1);

  WebReply csv = web.get("/api/runs?format=csv");
  ASSERT_EQ(csv.status, 200);
  // Compares everything up to run 2's row: the header and run 1's row, each ending in CRLF. The
  // comment becomes "beam, ""first""" inside quotes.
  EXPECT_EQ(csv.text.substr(0, csv.text.find("2,merger")),
            "run,program,started_utc,stopped_utc,end_state,events,lost,comment,config_sha256\r\n"
            "1,readout,2026-12-13T08:00:00.000Z,2026-12-13T08:01:00.000Z,stopped,20,3,\"beam, \"\"first\"\"\",a1\r\n");

  WebReply diff = web.get("/api/runs/diff?a=1&b=2");
  ASSERT_EQ(diff.status, 200) << diff.text;
  ASSERT_EQ(diff.body["differences"].size(), 1u);
  // Each difference gives the variable's name and its value in each run, as strings: "1" and "2".
  EXPECT_EQ(diff.body["differences"][0], (json{{"name", "TS_Port"}, {"a", "1"}, {"b", "2"}}));

  struct Case {
    const char* path;
    int status;
  };
  // Each bad request must get its status and an error field. An unknown run gives 404; a malformed
  // or negative number, or a missing b, gives 400.
  const Case refused[] = {{"/api/runs?run=9", 404},
                          {"/api/runs?last=x", 400},
                          {"/api/runs?run=-1", 400},
                          {"/api/runs/diff?a=1", 400},
                          {"/api/runs/diff?a=1&b=9", 404}};
  for (const Case& c : refused) {
    WebReply r = web.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.text;
    EXPECT_TRUE(r.body.contains("error")) << c.path;
  }
  EXPECT_EQ(web.stop(), 0);
}

// With no run database on the node, /api/runs answers 404 and says why.
TEST(WebRuns, ANodeWithoutRecordsSaysSo) {
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0"}));
  WebReply list = web.get("/api/runs");
  EXPECT_EQ(list.status, 404);
  EXPECT_NE(list.body["error"].get<std::string>().find("no run database"), std::string::npos) << list.text;
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace
