// dacqweb's alarms against real faults of a real chain on the test's
// private node: x2vb-emu -> vxreadout -> xfer-sink, dacqweb sampling every
// 0.2 s. A run without faults raises nothing; the tape server killed while
// going and the emulator stopped while going each raise their alarm, which
// clears once the fault ends; an operator acknowledges with the token; every
// change reaches the logger at level 4 and /metrics.
#include <regex>

#include "netvar/netVar.h"
#include "support/msgReader.h"
#include "web/tests/webTestKit.h"

namespace {

// The state of the named alarm in an /api/alarms body, "" when not listed.
std::string alarm_state(const json& body, const std::string& name) {
  if (!body.contains("alarms")) return "";
  for (const json& a : body["alarms"]) {
    if (a["name"] == name) return a["state"];
  }
  return "";
}

class WebAlarms : public ::testing::Test {
 protected:
  WebReadout readout;
  WebProcess web;
  pid_t sink = -1;
  pid_t emulator = -1;
  int sink_port = 0;
  std::string token = "alarm-test-token-0123";

  void TearDown() override {
    stop_child(emulator);
    EXPECT_EQ(web.stop(), 0) << web_read_file(web.output);
    stop_child(sink);
  }

  static void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    testkit_wait_child(pid, 10s);
    pid = -1;
  }

  // The tape server on `port` (0: any); false when it did not say it listens.
  bool start_sink(int port) { return web_start_sink(port, &sink, &sink_port); }

  void start_emulator() {
    emulator = testkit_spawn({testkit_program("x2vb-emu"), "--rate", "2000", "--events-per-buffer", "20"},
                             testkit_dir() + "/emu.out");
  }

  WebReply act(const std::string& action) {
    return web.post("/api/control", json{{"action", action}}.dump(), web_bearer(token));
  }

  json alarms() { return web.get("/api/alarms").body; }

  // Waits (bounded) for the alarm to reach the state; the last body.
  json wait_alarm(const std::string& name, const std::string& state) {
    return web_wait_for(web, "/api/alarms", [&](const json& b) { return alarm_state(b, name) == state; }, 30s);
  }

  // A going run shipping to the tape server, fed by the emulator, with
  // dacqweb judging it under the rules of `rules`.
  void going_run(const std::string& rules) {
    ASSERT_TRUE(start_sink(0));
    assignNetString("TS_Server", 0, 1, "127.0.0.1");
    assignNetInt("TS_Port", 0, 1, sink_port);
    assignNetInt("DACQ_TxEnable", 0, 1, 1);
    ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
    std::string file = testkit_dir() + "/alarms.conf";
    std::ofstream(file) << rules;
    ASSERT_TRUE(web.start({"--period", "0.2", "--token", token, "--alarms", file})) << web_read_file(web.output);
    for (const char* action : {"setup", "stop", "go"}) ASSERT_EQ(act(action).status, 200) << action;
    start_emulator();
    // Data flows and reaches the tape server.
    json going = web_wait_for(web, "/api/status", [](const json& s) { return web_counter(s, "blocks shipped") >= 5; }, 30s);
    ASSERT_GE(web_counter(going, "blocks shipped"), 5) << going.dump();
  }

  // Logger records dacqweb wrote for alarms (level 4, "ALARM ..." or "WARNING ...").
  std::vector<std::string> alarm_records() {
    std::vector<std::string> out;
    MsgReader reader;
    if (msgReaderOpen(&reader, (testkit_dir() + "/logger").c_str(), false) != 0) return out;
    MsgRecord r;
    while (msgReaderNext(&reader, &r) == MsgRead::Record) {
      std::string text = r.text;
      if (r.level == 4 && (text.rfind("ALARM ", 0) == 0 || text.rfind("WARNING ", 0) == 0)) out.push_back(text);
    }
    msgReaderClose(&reader);
    return out;
  }
};

TEST_F(WebAlarms, AGoodRunRaisesNoneAndALostTapeServerFiresUntilItIsBack) {
  // A loaded test machine may make the send thread wait now and then: back-
  // pressure, not a fault of the run.
  going_run("no_data alarm 2\nhold 1\ntransfer_waits off\n");
  // Twenty more samples of a good run: nothing fires.
  json first = web.get("/api/status").body;
  web_wait_for(web, "/api/status", [&](const json& s) { return s["seq"].get<long>() >= first["seq"].get<long>() + 20; });
  json quiet = alarms();
  EXPECT_EQ(quiet["changes"], 0) << quiet.dump();
  EXPECT_EQ(quiet["verdict"]["level"], "healthy");

  // The tape server dies while going: the stream drops and its events are lost.
  stop_child(sink);
  json lost = wait_alarm("stream_down:tape_server", "firing");
  EXPECT_EQ(alarm_state(lost, "stream_down:tape_server"), "firing") << lost.dump();
  json counted = wait_alarm("loss:63", "firing");
  EXPECT_EQ(alarm_state(counted, "loss:63"), "firing") << counted.dump();
  EXPECT_EQ(counted["verdict"]["level"], "failing");

  // Acknowledging needs the token, and only a firing alarm takes it.
  EXPECT_EQ(web.post("/api/alarms/ack", R"({"name":"loss:63"})").status, 401);
  WebReply none = web.post("/api/alarms/ack", R"({"name":"no_data"})", web_bearer(token));
  EXPECT_EQ(none.status, 409) << none.text;
  WebReply ack = web.post("/api/alarms/ack", R"({"name":"stream_down:tape_server"})", web_bearer(token));
  EXPECT_EQ(ack.status, 200) << ack.text;
  EXPECT_EQ(alarm_state(ack.body, "stream_down:tape_server"), "acknowledged");

  WebReply metrics = web.get("/metrics");
  EXPECT_NE(metrics.text.find("vxdaq_alarm_firing{alarm=\"stream_down:tape_server\",level=\"alarm\"} 1\n"),
            std::string::npos)
      << metrics.text;
  EXPECT_NE(metrics.text.find("vxdaq_alarm_acknowledged{alarm=\"stream_down:tape_server\",level=\"alarm\"} 1\n"),
            std::string::npos);
  // The names and types follow Prometheus's conventions, as its own linter sees them.
  TestkitResult lint = testkit_run({"/usr/bin/promtool", "check", "metrics"}, metrics.text);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;

  // The tape server comes back on its port: the client reconnects, the
  // losses stop, and every alarm clears.
  ASSERT_TRUE(start_sink(sink_port));
  json clear = web_wait_for(web, "/api/alarms", [](const json& b) { return b["verdict"]["level"] == "healthy"; }, 60s);
  EXPECT_EQ(clear["verdict"]["level"], "healthy") << clear.dump();
  EXPECT_EQ(alarm_state(clear, "stream_down:tape_server"), "ok");
  EXPECT_EQ(alarm_state(clear, "loss:63"), "ok");

  std::vector<std::string> records = alarm_records();
  auto logged = [&](const std::string& start) {
    return std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.rfind(start, 0) == 0; });
  };
  for (const char* line : {"ALARM stream_down:tape_server firing: tape server stream enabled but not connected",
                           "ALARM stream_down:tape_server acknowledged: ", "ALARM stream_down:tape_server ok again, was: tape server stream",
                           "ALARM loss:63 firing: loss: events not delivered to the tape server rising",
                           "ALARM loss:63 ok again, was: "})
    EXPECT_TRUE(logged(line)) << line;
}

TEST_F(WebAlarms, AStoppedFrontEndIsNoDataUntilItFeedsAgain) {
  going_run("no_data alarm 1\ntransfer_waits off\n");
  stop_child(emulator);
  json silent = wait_alarm("no_data", "firing");
  EXPECT_EQ(alarm_state(silent, "no_data"), "firing") << silent.dump();
  ASSERT_EQ(silent["verdict"]["reasons"].size(), 1u) << silent.dump();
  EXPECT_NE(silent["verdict"]["reasons"][0].get<std::string>().find("while going (buffers read stays at"), std::string::npos);

  start_emulator();
  json back = wait_alarm("no_data", "ok");
  EXPECT_EQ(alarm_state(back, "no_data"), "ok") << back.dump();

  // A stop is not a fault: no data while stopped raises nothing.
  ASSERT_EQ(act("stop").status, 200);
  stop_child(emulator);
  std::uint64_t changes = alarms()["changes"];
  json first = web.get("/api/status").body;
  web_wait_for(web, "/api/status", [&](const json& s) { return s["seq"].get<long>() >= first["seq"].get<long>() + 10; });
  EXPECT_EQ(alarms()["changes"], changes);
}

TEST(WebAlarmsConfig, ABadRulesFileIsRefusedAtStart) {
  std::string file = testkit_dir() + "/alarms.conf";
  std::ofstream(file) << "no_data alarm 5\nno_data panic\n";
  TestkitResult r = testkit_run({testkit_program("dacqweb"), "--alarms", file}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dacqweb: --alarms: " + file + " line 2: the level must be off, warning or alarm\n");
}

}  // namespace
