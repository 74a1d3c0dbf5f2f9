// Black-box tests of dacqweb's JSON API: the real program on this test's
// private node, driving a real vxreadout fed by the X2VB emulator, and
// reading spectra, variables and the logger that the test sets up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <set>
#include <sstream>

#include "netvar/netVar.h"
#include "support/msgDefineMessage.h"
#include "web/tests/webTestKit.h"

namespace {

// Reads element index of the int NetVar name. value starts at 0 and readNetInt's result is not
// checked, so 0 is also what a read that filled nothing gives.
int net(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

// args[0] is a program name and is replaced by its path in the build. The program gets no input
// and at most 30 s.
TestkitResult run(std::vector<std::string> args) {
  args[0] = testkit_program(args[0]);
  return testkit_run(args, "", 30s);
}

// The names in the test's node directory, "." and ".." included, or an empty set when it cannot be
// opened. Comparing two snapshots shows whether a request created a file there.
std::set<std::string> node_objects() {
  std::set<std::string> names;
  DIR* d = opendir(testkit_dir().c_str());
  while (dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// Drops the newline that dacqweb_write_token puts after the token.
std::string read_token(const std::string& path) {
  std::string token = web_read_file(path);
  if (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

// --- A run driven from the API ------------------------------------------------------

class WebRun : public ::testing::Test {
 protected:
  WebReadout readout;
  WebProcess web;
  std::string token;

  // The spectrum and DACQ_HistEnable are set before the readout starts. dacqweb draws its own
  // token into the file, which is read back only after start returns.
  void SetUp() override {
    // The hit-pattern spectrum counts every word the readout histograms.
    ASSERT_EQ(run({"sasctl", "create", "Stat", "65536"}).status, 0);
    assignNetInt("DACQ_HistEnable", 0, 1, 1);
    ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
    std::string file = testkit_dir() + "/token";
    // A period of 0.2 s keeps the waits on /api/status short.
    ASSERT_TRUE(web.start({"--port", "0", "--period", "0.2", "--token-file", file})) << web_read_file(web.output);
    token = read_token(file);
  }
  void TearDown() override { EXPECT_EQ(web.stop(), 0) << web_read_file(web.output); }

  // text is sent only when given, because actions that take none refuse a "text" member (the
  // "takes no text" case below).
  WebReply act(const std::string& action, const std::string& text = "") {
    json body{{"action", action}};
    if (!text.empty()) body["text"] = text;
    return web.post("/api/control", body.dump(), web_bearer(token));
  }
};

TEST_F(WebRun, ActionsMoveTheRunAndThePagesFollowIt) {
  // Nothing is sent until the sampler has seen the exec running, so a refusal below comes from the
  // exec and is not "no exec".
  json status = web_wait_for(web, "/api/status", [](const json& s) { return s["exec"]["running"] == true; });
  EXPECT_EQ(status["program"], "readout");
  EXPECT_EQ(status["exec"]["pid"], readout.exec);
  EXPECT_EQ(status["state"]["name"], "start");

  // Right after start-up the exec ignores go: refused, with the reason.
  WebReply early = act("go");
  EXPECT_EQ(early.status, 409) << early.text;
  EXPECT_EQ(early.body["ok"], false);
  EXPECT_EQ(early.body["outcome"], "refused");
  EXPECT_NE(early.body["error"].get<std::string>().find("only from the stopped state"), std::string::npos) << early.text;

  struct Step {
    const char* action;
    const char* state;
  };
  // The order matters: go is accepted only from stopped, and stop while already stopped still
  // answers 200 with the state stopped.
  for (const Step& s : {Step{"setup", "stopped"}, Step{"stop", "stopped"}, Step{"go", "going"}}) {
    SCOPED_TRACE(s.action);
    WebReply r = act(s.action);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["state"]["name"], s.state);
  }
  WebReply spectrum = act("get-spectrum", "Stat");
  EXPECT_EQ(spectrum.status, 200) << spectrum.text;

  // The reply's state may arrive before the sampler's. This waits until /api/status agrees, where
  // going has code 2.
  json going = web_wait_for(web, "/api/status", [](const json& s) { return s["state"]["name"] == "going"; });
  EXPECT_EQ(going["state"]["code"], 2);

  // The event stream carries the counters as the emulator's events arrive.
  std::string stream;
  // Stays -1 until the first status event is read; afterwards it holds the largest events counter
  // seen.
  long long streamed = -1;
  std::thread listener([&] {
    httplib::Client c = web.client();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Chunks may split or join events, so they collect in stream. An event ends at a blank line,
    // and each whole one is examined and then erased.
    c.Get("/api/events", [&](const char* data, size_t size) {
      stream.append(data, size);
      for (std::size_t end; (end = stream.find("\n\n")) != std::string::npos; stream.erase(0, end + 2)) {
        // at and body are npos when missing, and npos is never below end, so events of other kinds
        // and unfinished ones are skipped.
        std::size_t at = stream.find("event: status\n");
        std::size_t body = stream.find("data: ", at);
        // The JSON lies between "data: " and the blank line: with the data line at offset body, it
        // starts 6 bytes on and runs end - body - 6 bytes.
        if (at < end && body < end) streamed = std::max(streamed, web_counter(json::parse(stream.substr(body + 6, end - body - 6)), "events"));
      }
      // Returning false closes the stream after 20 events or 30 s, so the listener thread always
      // ends.
      return streamed < 20 && std::chrono::steady_clock::now() < deadline;
    });
  });
  // Rate 0 and --buffers 4 send 4 buffers of 5 events each, giving the 20 events and 4 buffers
  // read checked below; then the emulator exits.
  TestkitResult emu = run({"x2vb-emu", "--rate", "0", "--events-per-buffer", "5", "--buffers", "4"});
  EXPECT_EQ(emu.status, 0) << emu.err;
  listener.join();
  EXPECT_EQ(streamed, 20);

  json counted = web_wait_for(web, "/api/status", [](const json& s) { return web_counter(s, "events") == 20; });
  EXPECT_EQ(web_counter(counted, "events"), 20);
  EXPECT_EQ(web_counter(counted, "buffers read"), 4);
  // The total rises only because histogramming was enabled in SetUp.
  json filled = web_wait_for(web, "/api/spectrum?name=Stat", [](const json& s) { return s["total"] > 0; });
  EXPECT_GT(filled["total"].get<long long>(), 0) << filled.dump();

  WebReply ack = act("ack");
  EXPECT_EQ(ack.status, 200) << ack.text;
  EXPECT_EQ(ack.body["reply"], "AA 55 55 AA");

  WebReply stop = act("stop");
  EXPECT_EQ(stop.status, 200) << stop.text;
  EXPECT_EQ(stop.body["state"]["name"], "stopped");
  // Waits for the sampler to see stopped (code 1), so that /metrics below shows vxdaq_state 1.
  web_wait_for(web, "/api/status", [](const json& s) { return s["state"]["code"] == 1; });

  WebReply metrics = web.get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  // Each expected line ends in "\n" so that a value is matched whole (20 would not match 200). The
  // last line has no value because the stream may or may not be enabled.
  for (const char* line : {"vxdaq_exec_up{program=\"readout\"} 1\n", "vxdaq_state 1\n",
                           "vxdaq_stats_total{index=\"2\",name=\"events\"} 20\n",
                           "vxdaq_stats_total{index=\"0\",name=\"buffers read\"} 4\n",
                           "# TYPE vxdaq_rate gauge\n", "vxdaq_stream_enabled{stream=\"tape server\"} "}) {
    // Only the first 2000 characters of the metrics are printed when a line is missing.
    EXPECT_NE(metrics.text.find(line), std::string::npos) << line << "\n" << metrics.text.substr(0, 2000);
  }

  EXPECT_EQ(act("clear-stats").status, 200);
  // clear-stats is checked through a later sample, since the reply does not carry the counters.
  json cleared = web_wait_for(web, "/api/status", [](const json& s) { return web_counter(s, "events") == 0; });
  EXPECT_EQ(web_counter(cleared, "events"), 0);

  // The rates chart's history covers the run.
  WebReply history = web.get("/api/history?seconds=600");
  EXPECT_EQ(history.status, 200);
  // There are at least two samples, and each counter's rates (here index 2, the events counter as
  // /metrics names it) have one entry per time.
  EXPECT_GE(history.body["times"].size(), 2u);
  EXPECT_EQ(history.body["rates"]["2"].size(), history.body["times"].size());

  // The readout's start-up messages are on the Messages page.
  json messages = web_wait_for(web, "/api/messages", [](const json& m) { return !m["messages"].empty(); });
  EXPECT_NE(messages.dump().find("now all ready to start"), std::string::npos) << messages.dump();
}

// The exec itself keeps raw data files below its data directory (the
// test's node, VXDAQ_DATA_DIR): the page only checks that a name is absolute.
TEST_F(WebRun, RawDataFilesOnlyBelowTheExecsDataDirectory) {
  web_wait_for(web, "/api/status", [](const json& s) { return s["exec"]["running"] == true; });
  std::string dir = testkit_dir();
  // A sibling directory whose path begins, as text, with the node's path. A plain string-prefix
  // check would accept names below it, and the first case needs such a name to be refused.
  std::string outside = dir + ".outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/runs").c_str(), 0755), 0);
  // away leads a directory out of the node; runs/link leads a file out of it.
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/away").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/file").c_str(), (dir + "/runs/link").c_str()), 0);
  struct Case {
    std::string name;
    int status;
    const char* reason;  // "" : opened
  };
  // Every case is refused with the reason shown except raw1, which is opened. The directory runs
  // passes the path checks but cannot be opened as a raw data file.
  const Case cases[] = {
      {outside + "/raw", 409, "not below the data directory"},
      {"/nonexistent-vxdaq-dir/x", 409, "not below the data directory"},
      {dir + "/runs/../../x", 409, "steps through '.' or '..'"},
      {dir + "/away/raw", 409, "symbolic link"},
      {dir + "/runs/link", 409, "symbolic link"},
      {dir + "/runs", 409, "cannot open the raw data file"},
      {dir + "/runs/raw1", 200, ""},
      {dir + "//runs/./raw2", 409, "'.' or '..'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action's text takes at most 63 characters, as the over-long-text case shows, so a long
    // TMPDIR would make these cases fail for the wrong reason.
    ASSERT_LE(c.name.size(), 63u) << "TMPDIR is too long for this case";
    WebReply r = act("raw-open", c.name);
    EXPECT_EQ(r.status, c.status) << r.text;
    // For the opened case the reason is "", which find always locates, so only the status is
    // checked there.
    EXPECT_NE(r.body.value("error", "").find(c.reason), std::string::npos) << r.text;
  }
  struct stat st {};
  EXPECT_EQ(stat((dir + "/runs/raw1").c_str(), &st), 0);
  // lstat, unlike stat, does not follow a link, so it shows whether anything at all was made
  // outside.
  EXPECT_NE(lstat((outside + "/raw").c_str(), &st), 0) << "a file was made outside the data directory";
  EXPECT_NE(lstat((outside + "/file").c_str(), &st), 0) << "a link was followed out of the data directory";
  // The refused name after raw1 left raw1 open.
  WebReply closed = act("raw-close");
  EXPECT_EQ(closed.status, 200) << closed.text;
  EXPECT_EQ(closed.body["message"], "done") << closed.text;
  // outside lies beside the test's directory, so it is removed here by hand.
  unlink((outside + "/raw").c_str());
  unlink((outside + "/file").c_str());
  rmdir(outside.c_str());
}

TEST_F(WebRun, AnExecThatEndedIsReportedAndNothingIsSent) {
  web_wait_for(web, "/api/status", [](const json& s) { return s["exec"]["running"] == true; });
  // The readout is killed outright, so the sampler must notice on its own.
  kill(readout.exec, SIGKILL);
  json gone = web_wait_for(web, "/api/status", [](const json& s) { return s["exec"]["running"] == false; });
  EXPECT_EQ(gone["exec"]["life"], "not running");
  WebReply r = act("setup");
  EXPECT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(r.body["outcome"], "no exec");
  // EXEC_Action staying 0 shows that no action was handed to the absent exec.
  EXPECT_EQ(net("EXEC_Action"), 0);
  EXPECT_NE(web.get("/metrics").text.find("vxdaq_exec_up{program=\"readout\"} 0\n"), std::string::npos);
}

// --- Control rights -------------------------------------------------------------------

class WebRights : public ::testing::Test {
 protected:
  WebProcess web;
  // 20 characters, within the 16 to 200 that --token accepts.
  std::string token = "0123456789abcdef0123";
  void TearDown() override { EXPECT_EQ(web.stop(), 0) << web_read_file(web.output); }
};

TEST_F(WebRights, WritesNeedTheTokenInAHeaderOnPostFromThePagesOwnOrigin) {
  assignNetInt("Web_Test", 0, 1, 7);
  ASSERT_TRUE(web.start({"--port", "0", "--token", token, "--allow-origin", "http://lab.example:8080"}));
  // The page's own origin, as the server is reached in this test.
  std::string host = "127.0.0.1:" + std::to_string(web.port);
  std::string body = R"({"name":"Web_Test","type":"int","index":0,"value":99})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* reason;
  };
  // A missing token or another scheme gets 401. A token that differs, even as a prefix or with one
  // character more, gets 403, so the whole token is compared. An Origin other than the page's or
  // an allowed one gets 403, and another port counts as another origin.
  const Case refused[] = {
      {"no token", {}, 401, "needs the control token"},
      {"another scheme", {{"Authorization", "Basic " + token}}, 401, "needs the control token"},
      {"wrong token", web_bearer("0123456789abcdef0124"), 403, "wrong control token"},
      {"token prefix", web_bearer(token.substr(0, 10)), 403, "wrong control token"},
      {"token and more", web_bearer(token + "0"), 403, "wrong control token"},
      {"foreign origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, 403,
       "origin http://evil.example"},
      {"origin of another port", {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:1"}}, 403,
       "not accepted"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    WebReply r = web.post("/api/netvar", body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_NE(r.body.value("error", "").find(c.reason), std::string::npos) << r.text;
    // Every refusal leaves the variable at 7.
    EXPECT_EQ(net("Web_Test"), 7);
  }
  // The same write from a program (no Origin), the page's own origin and an allowed one.
  const httplib::Headers allowed[] = {
      web_bearer(token),
      {{"Authorization", "Bearer " + token}, {"Origin", "http://" + host}},
      {{"Authorization", "Bearer " + token}, {"Origin", "http://lab.example:8080"}},
  };
  // Each allowed write uses the next value, 100 to 102, so the read at the end shows that the last
  // one landed.
  int value = 100;
  for (const httplib::Headers& h : allowed) {
    // With no type or index given, the write goes to int element 0.
    std::string write = R"({"name":"Web_Test","value":)" + std::to_string(value) + "}";
    WebReply r = web.post("/api/netvar", write, h);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["value"], value);
    EXPECT_EQ(net("Web_Test"), value);
    value++;
  }
  // Actions are POST only; reads need nothing.
  httplib::Client c = web.client();
  // A wrong method gets 405 even with the right token.
  EXPECT_EQ(c.Get("/api/control", web_bearer(token))->status, 405);
  EXPECT_EQ(c.Put("/api/netvar", web_bearer(token), body, "application/json")->status, 405);
  EXPECT_EQ(c.Delete("/api/netvar", web_bearer(token))->status, 405);
  EXPECT_EQ(web.get("/api/netvar?name=Web_Test").body["values"][0], 102);
}

TEST_F(WebRights, WithoutATokenControlIsDisabled) {
  ASSERT_TRUE(web.start({"--port", "0"}));
  EXPECT_NE(web_read_file(web.output).find("run control and writes are disabled"), std::string::npos);
  // Any bearer token is refused when none was configured: 403, not 401.
  WebReply r = web.post("/api/control", R"({"action":"go"})", web_bearer("anything-at-all-0000"));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.value("error", "").find("control is disabled"), std::string::npos) << r.text;
  EXPECT_EQ(web.get("/api/info").body["control"], false);
}

// A page of another site whose name resolves to this address (DNS
// rebinding) reads nothing: only the names the server is reached by are
// answered; every answer forbids framing and sniffing and names the page's
// own files as the only source of script and style.
TEST_F(WebRights, OnlyTheServersOwnHostNamesAreAnswered) {
  ASSERT_TRUE(web.start({"--port", "0", "--allow-host", "daq.lab.example"}));
  std::string port = std::to_string(web.port);
  struct Case {
    std::string host;
    int status;
  };
  // Names are compared without case and without the port ("LocalHost", "localhost:1"). A name that
  // only begins with an allowed one, or adds a label to it, gets 421.
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},      {"localhost:" + port, 200},   {"LocalHost", 200},
      {"[::1]:" + port, 200},          {"daq.lab.example:8080", 200}, {"localhost:1", 200},
      {"evil.example:" + port, 421},   {"127.0.0.1.evil.example", 421}, {"daq.lab.example.evil", 421},
      {"10.1.2.3:" + port, 421},
  };
  httplib::Client c = web.client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    // The check comes before routing, so the page and /metrics are refused as well as the API.
    for (const char* path : {"/api/status", "/", "/metrics"}) {
      SCOPED_TRACE(path);
      auto r = c.Get(path, {{"Host", k.host}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      if (k.status == 421) {
        EXPECT_NE(r->body.find("does not answer to the host name"), std::string::npos) << r->body;
      }
    }
  }
  // The headers are on every kind of answer: the page, a static file, JSON and a 404.
  for (const char* path : {"/", "/app.js", "/api/status", "/nothing"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    std::string csp = r->get_header_value("Content-Security-Policy");
    for (const char* rule : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
                             "frame-ancestors 'none'"})
      EXPECT_NE(csp.find(rule), std::string::npos) << rule << " in " << csp;
  }
}

TEST_F(WebRights, TheTokenFileIsTheOperatorsAlone) {
  // An existing file with wider rights is replaced and narrowed.
  std::string file = testkit_dir() + "/token";
  {
    std::ofstream old(file);
    old << "an old token\n";
  }
  // Wider rights than 0600, so the test can show that dacqweb narrows them.
  chmod(file.c_str(), 0644);
  ASSERT_TRUE(web.start({"--port", "0", "--token-file", file}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string fresh = read_token(file);
  // 32 random bytes in hexadecimal.
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{64}"))) << fresh;
  assignNetInt("Web_Test", 0, 1, 1);
  // The token in the file is the one the server checks.
  EXPECT_EQ(web.post("/api/netvar", R"({"name":"Web_Test","value":2})", web_bearer(fresh)).status, 200);
  // Stopped first, so that only the refused run below touches the file.
  EXPECT_EQ(web.stop(), 0);

  // A symbolic link is not followed, a second start draws another token.
  std::string link = testkit_dir() + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // The link points at the real token file, so writing through it would replace fresh.
  TestkitResult refused = run({"dacqweb", "--port", "0", "--token-file", link});
  // open refuses the link, and dacqweb exits 1 before it listens.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("dacqweb: cannot write the token file"), std::string::npos) << refused.err;
  EXPECT_EQ(read_token(file), fresh);
}

// --- Bad input ------------------------------------------------------------------------

TEST(WebInput, BadRequestsAreRefusedWithAReasonAndChangeNothing) {
  WebProcess web;
  std::string token = "0123456789abcdef0123";
  ASSERT_TRUE(web.start({"--port", "0", "--token", token}));
  assignNetInt("Web_Test", 0, 1, 5);
  assignNetString("EXEC_Parameter", 0, 1, "before");
  // What the first reading of the run leaves (the exec's variables) is there before the requests.
  web_wait_for(web, "/api/status", [](const json& s) { return s["seq"] >= 1; });
  std::set<std::string> before = node_objects();

  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* reason;
  };
  // 300 is beyond both the 40 allowed for an action and the 200 allowed for a NetVar name; 64 is
  // one beyond the 63 allowed for a text or a string.
  std::string long_name(300, 'A');
  std::string long_text(64, 'x');
  // Each case names the check it reaches: malformed bodies, missing or wrongly typed members,
  // names with path characters, lengths past their limits, elements outside 0 to 503 of Web_Test,
  // numbers that do not fit, bad query numbers, and a path outside the routes.
  const Case cases[] = {
      {"malformed JSON", "POST", "/api/control", "{\"action\": ", 400, "JSON object"},
      {"not an object", "POST", "/api/control", "[\"go\"]", 400, "JSON object"},
      {"no action", "POST", "/api/control", "{}", 400, "\"action\""},
      {"action not a string", "POST", "/api/control", R"({"action":2})", 400, "must be a string"},
      {"unknown action", "POST", "/api/control", R"({"action":"format-disk"})", 400, "unknown action"},
      {"over-long action", "POST", "/api/control", "{\"action\":\"" + long_name + "\"}", 400, "at most 40"},
      {"action without its text", "POST", "/api/control", R"({"action":"get-spectrum"})", 400, "needs its text"},
      {"text for an action without", "POST", "/api/control", R"({"action":"go","text":"x"})", 400, "takes no text"},
      {"spectrum path", "POST", "/api/control", R"({"action":"get-spectrum","text":"../../etc/passwd"})", 400,
       "spectrum name"},
      {"spectrum with blank", "POST", "/api/control", R"({"action":"release-spectrum","text":"a b"})", 400,
       "spectrum name"},
      {"over-long text", "POST", "/api/control", "{\"action\":\"get-spectrum\",\"text\":\"" + long_text + "\"}",
       400, "at most 63"},
      {"control character", "POST", "/api/control", R"({"action":"get-spectrum","text":"a\nb"})", 400,
       "control characters"},
      {"relative raw file", "POST", "/api/control", R"({"action":"raw-open","text":"../raw"})", 400, "absolute"},
      {"variable path", "POST", "/api/netvar", R"({"name":"../Web_Test","value":1})", 400, "NetVar name"},
      {"over-long variable", "POST", "/api/netvar", "{\"name\":\"" + long_name + "\",\"value\":1}", 400,
       "at most 200"},
      {"unknown type", "POST", "/api/netvar", R"({"name":"Web_Test","type":"int64","value":1})", 400,
       "unknown type"},
      {"negative index", "POST", "/api/netvar", R"({"name":"Web_Test","index":-1,"value":1})", 400, "\"index\""},
      {"index past the end", "POST", "/api/netvar", R"({"name":"Web_Test","index":504,"value":1})", 400,
       "0 to 503"},
      {"huge number", "POST", "/api/netvar", R"({"name":"Web_Test","value":99999999999999999999})", 400,
       "not a whole number"},
      {"half a number", "POST", "/api/netvar", R"({"name":"Web_Test","value":"12abc"})", 400, "not a whole number"},
      {"value not a scalar", "POST", "/api/netvar", R"({"name":"Web_Test","value":{"a":1}})", 400,
       "number or a string"},
      {"no value", "POST", "/api/netvar", R"({"name":"Web_Test"})", 400, "\"value\""},
      {"over-long string", "POST", "/api/netvar",
       "{\"name\":\"EXEC_Parameter\",\"type\":\"string\",\"value\":\"" + long_text + "\"}", 400, "at most 63"},
      {"missing variable", "POST", "/api/netvar", R"({"name":"Web_Nobody","value":1})", 404, "no NetVar"},
      {"read of a path", "GET", "/api/netvar?name=..%2F..%2Fetc%2Fpasswd", "", 400, "NetVar name"},
      {"read of a missing variable", "GET", "/api/netvar?name=Web_Nobody", "", 404, "no NetVar"},
      {"read past the end", "GET", "/api/netvar?name=Web_Test&index=600", "", 400, "0 to 503"},
      {"spectrum of a path", "GET", "/api/spectrum?name=a%2Fb", "", 400, "spectrum name"},
      {"unregistered spectrum", "GET", "/api/spectrum?name=Nothing", "", 404, "no spectrum"},
      {"no bins", "GET", "/api/spectrum?name=Nothing&bins=0", "", 400, "bins"},
      {"huge bins", "GET", "/api/spectrum?name=Nothing&bins=99999999999999999999", "", 400, "bins"},
      {"negative channel", "GET", "/api/spectrum?name=Nothing&from=-5", "", 400, "from"},
      {"messages after garbage", "GET", "/api/messages?after=1x", "", 400, "after"},
      {"nothing there", "GET", "/api/../../etc/passwd", "", 404, "nothing is served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GETs go without a token, since reading needs none. POSTs carry the right one, so only the
    // body can be the cause of a refusal.
    WebReply r = std::string(c.method) == "GET" ? web.get(c.path) : web.post(c.path, c.body, web_bearer(token));
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_NE(r.body.value("error", "").find(c.reason), std::string::npos) << r.text;
  }
  // One body limit whatever the body's type (curl -d sends a form's).
  httplib::Client client = web.client();
  for (const char* type : {"application/json", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    // 100 KiB is beyond the 65536-byte limit, so the answer is 413 whatever the content type.
    std::string big(100 * 1024, ' ');
    auto r = client.Post("/api/control", web_bearer(token), big, type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_NE(r->body.find("larger than 65536 bytes"), std::string::npos) << r->body;
    // About 9 KB, nearly all of it blank space, is within the limit. It is parsed and reaches the
    // lookup, which finds no Web_Nobody (404).
    std::string padded = R"({"name":"Web_Nobody","value":1)" + std::string(9000, ' ') + "}";
    auto within = client.Post("/api/netvar", web_bearer(token), padded, type);
    ASSERT_TRUE(within);
    EXPECT_EQ(within->status, 404) << within->body;
  }

  // Nothing that any refused request names has changed, and no file was added to the node.
  EXPECT_EQ(net("Web_Test"), 5);
  char text[64] = {};
  readNetString("EXEC_Parameter", 0, 1, text);
  EXPECT_STREQ(text, "before");
  EXPECT_EQ(net("EXEC_Action"), 0);
  EXPECT_EQ(node_objects(), before) << "a refused request created an object";
  EXPECT_EQ(web.stop(), 0);
}

// The help names every route, /metrics and the options that bound a client.
TEST(WebInput, HelpNamesTheRoutesAndTheMetrics) {
  // --help exits 0 and writes the usage text to stdout.
  TestkitResult help = run({"dacqweb", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"GET  /api/info", "GET  /api/status", "GET  /api/history", "GET  /api/events",
                           "GET  /api/spectra", "GET  /api/spectrum", "GET  /api/messages", "GET  /api/netvar",
                           "POST /api/netvar", "POST /api/control", "GET  /metrics", "--allow-host", "--request-timeout",
                           "--nice"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// --- Reading the node ---------------------------------------------------------------------

TEST(WebRead, SpectraAreListedAndRebinned) {
  // Channels 0, 10, 11 and 999 get 3 counts each, a total of 12.
  ASSERT_EQ(run({"sasctl", "create", "Ge5.20MeV", "1000"}).status, 0);
  ASSERT_EQ(run({"sasctl", "create", "Empty", "16"}).status, 0);
  for (int channel : {0, 10, 11, 999}) ASSERT_EQ(run({"sasctl", "fill", "Ge5.20MeV", std::to_string(channel), "3"}).status, 0);
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0"}));

  WebReply list = web.get("/api/spectra");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["spectra"].size(), 2u) << list.text;
  EXPECT_EQ(list.body["spectra"][0]["name"], "Ge5.20MeV");
  EXPECT_EQ(list.body["spectra"][0]["channels"], 1000);
  EXPECT_EQ(list.body["spectra"][0]["total"], 12);
  EXPECT_EQ(list.body["spectra"][1]["total"], 0);

  struct Case {
    const char* query;
    int from, to;
    std::vector<int> bins;
  };
  // 1000 channels in 4 bins give 250 per bin: channels 0, 10 and 11 sum to 9 in the first bin, and
  // 999 gives 3 in the last. 5 to 14 in 2 bins: channels 5-9 hold 0 and 10-14 hold 6. 995 to 999
  // has 5 channels for 10 bins, so each channel gets its own bin. total is always the whole
  // spectrum's 12, whatever the range.
  const Case cases[] = {
      {"&bins=4", 0, 999, {9, 0, 0, 3}},
      {"&from=10&to=11", 10, 11, {3, 3}},
      {"&from=5&to=14&bins=2", 5, 14, {0, 6}},
      {"&from=995&bins=10", 995, 999, {0, 0, 0, 0, 3}},  // fewer channels than bins: one per channel
      {"&from=999&to=999", 999, 999, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    WebReply r = web.get(std::string("/api/spectrum?name=Ge5.20MeV") + c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["from"], c.from);
    EXPECT_EQ(r.body["to"], c.to);
    EXPECT_EQ(r.body["bins"].get<std::vector<int>>(), c.bins);
    EXPECT_EQ(r.body["total"], 12);
  }
  // Without bins, each channel is its own bin.
  WebReply whole = web.get("/api/spectrum?name=Ge5.20MeV");
  EXPECT_EQ(whole.body["bins"].size(), 1000u);
  // A channel past 999, or a range that ends before it starts, gets 400 with the valid range
  // named.
  for (const char* bad : {"&from=1000", "&from=10&to=9", "&to=1000"}) {
    SCOPED_TRACE(bad);
    WebReply r = web.get(std::string("/api/spectrum?name=Ge5.20MeV") + bad);
    EXPECT_EQ(r.status, 400) << r.text;
    EXPECT_NE(r.body.value("error", "").find("0 to 999"), std::string::npos) << r.text;
  }

  // A spectrum deleted and made again with another length is read afresh.
  ASSERT_EQ(run({"sasctl", "delete", "Ge5.20MeV"}).status, 0);
  ASSERT_EQ(run({"sasctl", "create", "Ge5.20MeV", "8"}).status, 0);
  ASSERT_EQ(run({"sasctl", "fill", "Ge5.20MeV", "7", "2"}).status, 0);
  WebReply again = web.get("/api/spectrum?name=Ge5.20MeV");
  EXPECT_EQ(again.body["channels"], 8) << again.text;
  EXPECT_EQ(again.body["bins"].get<std::vector<int>>(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(web.stop(), 0);
}

// The value of a metric without labels, -1 when it is not there.
double web_metric(const WebProcess& web, const std::string& name) {
  // The search is for "\n" + name + " ", so a line of the name with labels, or of a longer name
  // that begins with it, does not match. The value starts after the newline, the name and the
  // space, hence + 2.
  std::string text = web.get("/metrics").text;
  std::size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// A dozen clients polling a large spectrum cost one pass over it per
// sampling period (60 s here, so every read below falls within one).
TEST(WebRead, ReadsOfOneSpectrumWithinAPeriodShareOnePass) {
  // A million channels with only the last one filled (5), so each pass is costly and its result is
  // easy to check.
  ASSERT_EQ(run({"sasctl", "create", "Big", "1000000"}).status, 0);
  ASSERT_EQ(run({"sasctl", "fill", "Big", "999999", "5"}).status, 0);
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0", "--period", "60"}));
  // The counter's value before the reads, since starting dacqweb may already have made passes.
  double before = web_metric(web, "vxdaq_web_spectrum_passes_total");
  ASSERT_GE(before, 0);
  std::vector<WebReply> replies(12);
  std::vector<std::thread> clients;
  // Twelve clients ask at the same time for the same spectrum and binning.
  for (WebReply& r : replies) clients.emplace_back([&web, &r] { r = web.get("/api/spectrum?name=Big&bins=4096"); });
  for (std::thread& t : clients) t.join();
  for (const WebReply& r : replies) {
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["total"], 5);
    // With 4096 bins, the last bin holds channel 999999.
    EXPECT_EQ(r.body["bins"].back(), 5);
  }
  EXPECT_EQ(web_metric(web, "vxdaq_web_spectrum_passes_total"), before + 1);
  // The list takes its totals from that pass; other channels need their own.
  EXPECT_EQ(web.get("/api/spectra").body["spectra"][0]["total"], 5);
  EXPECT_EQ(web_metric(web, "vxdaq_web_spectrum_passes_total"), before + 1);
  EXPECT_EQ(web.get("/api/spectrum?name=Big&bins=10").body["bins"][9], 5);
  EXPECT_EQ(web_metric(web, "vxdaq_web_spectrum_passes_total"), before + 2);
  EXPECT_EQ(web.stop(), 0);
}

// Every thread of dacqweb runs as a batch task, below the priority of the
// programs of the data path (which run at the priority they were given).
TEST(WebRead, ItsWorkYieldsToTheDataPath) {
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0"}));
  ASSERT_EQ(web.get("/api/status").status, 200);  // the workers are there
  errno = 0;
  // dacqweb inherits this process's nice and adds the default 10 to it.
  int mine = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  std::string tasks = "/proc/" + std::to_string(web.pid) + "/task";
  int threads = 0;
  DIR* d = opendir(tasks.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = web_read_file(tasks + "/" + e->d_name + "/stat");
    // The command name in parentheses may contain blanks, so fields are counted from after the
    // last ")" and space: f[0] is the state (field 3), f[16] the nice (field 19) and f[38] the
    // policy (field 41).
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    ASSERT_GE(f.size(), 39u) << stat;
    EXPECT_EQ(std::stoi(f[16]), std::min(19, mine + 10)) << "nice of thread " << e->d_name;
    EXPECT_EQ(std::stoi(f[38]), SCHED_BATCH) << "policy of thread " << e->d_name;
    threads++;
  }
  closedir(d);
  EXPECT_GE(threads, 12);  // main, sampler, accept, gate, 8 workers
  EXPECT_EQ(web.stop(), 0);
}

TEST(WebRead, VariablesOfEveryType) {
  // Web_Int element 3 is -12, so index 2 with count 2 reads [0, -12]. Web_Bytes elements 4 and 5
  // are 0xAB, so index 3 with count 4 reads [0, 171, 171, 0].
  assignNetInt("Web_Int", 3, 1, -12);
  assignNetShort("Web_Short", 0, 1, -2);
  assignNetDouble("Web_Double", 1, 1, 2.5);
  assignNetString("Web_Text", 2, 1, "tape-1");
  // é in Latin-1 is not valid UTF-8. The answer is still 200 and shows it as the replacement
  // character (bytes EF BF BD).
  assignNetString("Web_Text", 3, 1, "caf\xe9");  // Latin-1, as any program may have written it
  assignNetBlock("Web_Bytes", 4, 2, 0xAB);
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0", "--token", "0123456789abcdef0123"}));
  struct Case {
    const char* query;
    json values;
  };
  // Web_Int has 504 elements (0 to 503), so count 10 starting at 503 gives one value.
  const Case cases[] = {
      {"name=Web_Int&index=2&count=2", json::array({0, -12})},
      {"name=Web_Short&type=short", json::array({-2})},
      {"name=Web_Double&type=double&index=1", json::array({2.5})},
      {"name=Web_Text&type=string&index=1&count=2", json::array({"", "tape-1"})},
      {"name=Web_Text&type=string&index=3", json::array({"caf\xef\xbf\xbd"})},  // shown, not a failed answer
      {"name=Web_Bytes&type=block&index=3&count=4", json::array({0, 171, 171, 0})},
      {"name=Web_Int&index=503&count=10", json::array({0})},  // the count stops at the last element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    WebReply r = web.get(std::string("/api/netvar?") + c.query);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["values"], c.values);
  }
  // Whole numbers are JSON integers, every digit of them.
  assignNetUInt("Web_UInt", 0, 1, 4294967295u);
  for (const auto& [query, values] : {std::pair{"name=Web_Int&index=2&count=2", "\"values\":[0,-12]"},
                                      std::pair{"name=Web_UInt&type=uint", "\"values\":[4294967295]"},
                                      std::pair{"name=Web_Bytes&type=block&index=4", "\"values\":[171]"},
                                      std::pair{"name=Web_Double&type=double&index=1", "\"values\":[2.5]"}}) {
    SCOPED_TRACE(query);
    EXPECT_NE(web.get(std::string("/api/netvar?") + query).text.find(values), std::string::npos);
  }
  WebReply text = web.post("/api/netvar", R"({"name":"Web_Text","type":"string","index":2,"value":"tape-2"})",
                           web_bearer("0123456789abcdef0123"));
  EXPECT_EQ(text.status, 200) << text.text;
  char slot[64] = {};
  readNetString("Web_Text", 2, 1, slot);
  EXPECT_STREQ(slot, "tape-2");
  EXPECT_EQ(web.stop(), 0);
}

TEST(WebRead, MessagesFollowTheLoggerSinkByLevel) {
  // The second argument is read back below as the record's source and the third as its level: 9
  // with level 3, then 11 with level 5 (ERROR).
  msgDefineMessage(0, 9, 3, 0, "first information");
  msgDefineMessage(0, 11, 5, 0, "Connection to tape refused");
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0", "--period", "0.1"}));
  json all = web_wait_for(web, "/api/messages", [](const json& m) { return m["messages"].size() == 2; });
  ASSERT_EQ(all["messages"].size(), 2u) << all.dump();
  EXPECT_EQ(all["messages"][1]["level_name"], "ERROR");
  EXPECT_EQ(all["messages"][1]["source"], 11);
  EXPECT_EQ(all["messages"][1]["text"], "Connection to tape refused");

  msgDefineMessage(0, 9, 4, 0, "Merge: Timestamp is older than previous");
  // level=4 gives records of level 4 and above, in sink order: the ERROR first, then the new
  // level-4 record.
  json warnings = web_wait_for(web, "/api/messages?level=4", [](const json& m) { return m["messages"].size() == 2; });
  ASSERT_EQ(warnings["messages"].size(), 2u) << warnings.dump();
  EXPECT_EQ(warnings["messages"][0]["level"], 5);
  EXPECT_EQ(warnings["messages"][1]["level"], 4);
  std::uint64_t last = warnings["messages"][1]["seq"];
  // after is exclusive, so nothing follows the last seq.
  EXPECT_EQ(web.get("/api/messages?after=" + std::to_string(last)).body["messages"].size(), 0u);

  // An emptied sink is read again from its start.
  truncate(msgSinkPath(), 0);
  msgDefineMessage(0, 9, 3, 0, "after rotation");
  json later = web_wait_for(web, "/api/messages?after=" + std::to_string(last),
                            [](const json& m) { return m["messages"].size() == 1; });
  ASSERT_EQ(later["messages"].size(), 1u) << later.dump();
  EXPECT_EQ(later["messages"][0]["text"], "after rotation");
  // Only one record of level 5 was written.
  EXPECT_NE(web.get("/metrics").text.find("vxdaq_logger_records_total{level=\"ERROR\"} 1\n"), std::string::npos);
  EXPECT_EQ(web.stop(), 0);
}

// --- Clients that misbehave -------------------------------------------------------------------

int web_connect(int port) {
  // A bare TCP connection to the server on loopback. It returns -1, with the socket closed, when
  // connect fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new connection that has sent text; -1 when it could not.
int web_connect_with(int port, const std::string& text) {
  int fd = web_connect(port);
  // A short write also counts as failure, and the socket is closed.
  if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// n such connections (-1 for one that could not be made).
std::vector<int> web_connect_many(int port, int n, const std::string& text) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) fds.push_back(web_connect_with(port, text));
  return fds;
}

// Four workers allow two event streams, so the third gets 503.
TEST(WebClients, SilentSlowAndVanishingClientsDoNotStopTheServer) {
  ASSERT_EQ(run({"sasctl", "create", "Big", "1000000"}).status, 0);
  WebProcess web;
  ASSERT_TRUE(web.start({"--port", "0", "--threads", "4", "--period", "0.1"}));

  // Event streams take at most half the workers.
  std::vector<int> streams = web_connect_many(web.port, 2, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  for (int fd : streams) ASSERT_GE(fd, 0);
  // Waits until the server counts both streams before asking for a third.
  EXPECT_TRUE(testkit_wait_until([&] { return web.get("/metrics").text.find("vxdaq_web_event_streams 2\n") != std::string::npos; }));
  WebReply third = web.get("/api/events");
  EXPECT_EQ(third.status, 503) << third.text;

  // Clients that say nothing, stop half way through a request, or go away
  // before reading a large answer.
  std::vector<int> idle;
  // Connections that send nothing and stay open.
  for (int i = 0; i < 6; i++) idle.push_back(web_connect(web.port));
  // Half a request is sent, then the connection closes.
  for (int i = 0; i < 6; i++) {
    int fd = web_connect(web.port);
    std::string half = "GET /api/status HTTP/1.1\r\nHo";
    EXPECT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    close(fd);
  }
  // Two pipelined requests with large answers, then a close without reading any of them.
  for (int i = 0; i < 6; i++) {
    int fd = web_connect(web.port);
    std::string request = "GET /api/netvar?name=DACQ_Stats&type=block&count=4032 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /api/spectrum?name=Big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    close(fd);
  }
  for (int fd : streams) close(fd);

  // Every worker comes back: plain requests are answered, and the closed
  // streams are given up.
  WebReply status = web.get("/api/status");
  EXPECT_EQ(status.status, 200);
  // Closing the stream sockets must free their workers within 30 s.
  EXPECT_TRUE(testkit_wait_until([&] { return web.get("/metrics").text.find("vxdaq_web_event_streams 0\n") != std::string::npos; }, 30s));
  for (int fd : idle) close(fd);
  EXPECT_EQ(web.get("/api/spectrum?name=Big&bins=10").status, 200);

  // An open stream does not keep the server from stopping.
  std::thread listener([&] {
    httplib::Client c = web.client();
    c.Get("/api/events", [](const char*, size_t) { return true; });
  });
  EXPECT_TRUE(testkit_wait_until([&] { return web.get("/metrics").text.find("vxdaq_web_event_streams 1\n") != std::string::npos; }));
  EXPECT_EQ(web.stop(), 0) << web_read_file(web.output);
  listener.join();
}

// Whatever a client sends so far, until it is read to its end.
std::string web_recv_all(int fd, std::chrono::milliseconds deadline) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Eight clients sending their requests a byte at a time hold no worker: a
// server of two workers answers others while every one of them still waits
// for the rest of its request (none is dropped to make room).
TEST(WebClients, RequestsComingAByteAtATimeHoldNoWorker) {
  WebProcess web;
  // Two workers for eight slow clients. The 300 s timeout keeps the server from cutting them off
  // during the test.
  ASSERT_TRUE(web.start({"--port", "0", "--threads", "2", "--request-timeout", "300"}));
  // The head stops inside a header value, so every request stays unfinished.
  std::vector<int> slow = web_connect_many(web.port, 8, "GET /api/status HTTP/1.1\r\nX-Slow: ");
  for (int fd : slow) ASSERT_GE(fd, 0);
  // All eight must be waiting at the same time, more than there are workers.
  EXPECT_TRUE(testkit_wait_until([&] { return web_metric(web, "vxdaq_web_connections_waiting") >= 8; }));
  for (int round = 0; round < 3; round++) {
    // In each round every slow client sends one more byte, and a normal request must still be
    // answered.
    for (int fd : slow) ASSERT_EQ(write(fd, "s", 1), 1);
    WebReply status = web.get("/api/status");
    EXPECT_EQ(status.status, 200) << status.text;
  }
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    // poll with timeout 0 returning 0 means there is nothing to read: neither an answer nor the
    // end of file of a dropped connection.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a slow client was answered or dropped";
  }
  // The rest of one request comes: it is answered, and a second request
  // sent with it on the same connection is too.
  std::string rest = "\r\nHost: 127.0.0.1\r\n\r\nGET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(slow[0], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answers = web_recv_all(slow[0], 20s);
  // The first answer starts at offset 0; a second "HTTP/1.1 200" further on shows the pipelined
  // request was answered too.
  EXPECT_EQ(answers.find("HTTP/1.1 200"), 0u) << answers.substr(0, 300);
  EXPECT_NE(answers.find("HTTP/1.1 200", 10), std::string::npos) << answers.substr(0, 600);
  EXPECT_NE(answers.find("\"actions\""), std::string::npos);
  for (int fd : slow) close(fd);
  EXPECT_EQ(web.stop(), 0) << web_read_file(web.output);
}

// A request must come whole within --request-timeout of its first byte,
// however steadily its bytes trickle in; one that does not gets 408.
TEST(WebClients, ARequestThatDoesNotComeWholeInTimeIsCutOff) {
  WebProcess web;
  // A one-second limit, counted from the request's first byte.
  ASSERT_TRUE(web.start({"--port", "0", "--request-timeout", "1"}));
  int fd = web_connect_with(web.port, "GET /api/status HTTP/1.1\r\nX-Slow: ");
  ASSERT_GE(fd, 0);
  std::string got;
  auto end = std::chrono::steady_clock::now() + 30s;
  // Whenever 200 ms pass with nothing to read, one more byte is sent, so bytes keep coming and
  // only the whole-request limit can end the wait. MSG_NOSIGNAL turns a write to a closed socket
  // into a failed send instead of SIGPIPE.
  while (got.empty() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 0) {
      if (send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      continue;
    }
    got = web_recv_all(fd, 5s);
    break;
  }
  EXPECT_EQ(got.find("HTTP/1.1 408"), 0u) << got;
  close(fd);
  // The server keeps answering after cutting one request off.
  EXPECT_EQ(web.get("/api/status").status, 200);
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace
