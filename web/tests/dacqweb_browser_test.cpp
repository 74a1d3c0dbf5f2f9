// The page in a real browser: headless Chromium driven through chromedriver
// (the WebDriver protocol, plain HTTP and JSON) against dacqweb serving a
// live readout fed by the X2VB emulator. The operator's steps: give the
// token, click go, watch the state and the counters change, open a spectrum
// and watch it fill, click stop; the verdict through a lost tape server and
// a front end that stops; a destructive action that asks first; a spectrum
// with overflow. Screenshots land in build/screenshots/.
#include <sys/stat.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "web/tests/webTestKit.h"

namespace {

// Fixed paths to the headless browser and its driver; every test skips itself when either one
// cannot be executed.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";
// The key under which the WebDriver protocol returns an element reference in a JSON answer; find()
// reads the element id from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Decodes the base64 screenshot that WebDriver returns.
std::string base64_decode(const std::string& in) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    // Maps each character to its 6-bit value, or to -1 for anything outside the alphabet.
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    // Skipped characters include '=' padding and line breaks, so any trailing bits shorter than a
    // byte are dropped. For example, "TWE=" yields T=19, W=22, E=4, which gives the bytes 77 and
    // 97 ("Ma").
    if (v < 0) continue;
    // The accumulator is unsigned and wraps as it grows. Only its low bits are ever read, because
    // each byte is taken as the 8 bits just above the count still pending.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// build/ is the parent of the programs' folder.
std::string screenshot_dir() {
  // For a program at .../build/bin/dacqweb this gives .../build/bin and then
  // .../build/screenshots.
  std::string bin = testkit_program("dacqweb");
  std::string dir = bin.substr(0, bin.rfind('/'));
  dir = dir.substr(0, dir.rfind('/')) + "/screenshots";
  // This runs before every screenshot in some tests. When the folder already exists, mkdir fails
  // and the same path is still returned.
  mkdir(dir.c_str(), 0755);
  return dir;
}

// A chromedriver and one browser session; both ended by the destructor.
class Browser {
 public:
  // Why start() failed, for the assertion message.
  std::string error;

  bool start() {
    std::string out = testkit_dir() + "/chromedriver.out";
    // Port 0 lets chromedriver choose its own port, and it reports that port only in its output.
    driver_ = testkit_spawn({kDriver, "--port=0"}, out);
    // The lambda assigns to this string on each poll, so a successful match still refers to text
    // that lives on after the wait.
    std::string text;  // the match points into it
    std::smatch m;
    std::regex started("started successfully on port ([0-9]+)");
    if (!testkit_wait_until(
            [&] {
              text = web_read_file(out);
              return std::regex_search(text, m, started);
            },
            30s)) {
      error = "chromedriver did not start: " + web_read_file(out);
      return false;
    }
    // Group 1 of the match holds the port digits.
    port_ = std::stoi(m[1].str());
    // The profile folder is kept under the test directory. The window size fixes the size of the
    // screenshots.
    json args = json::array({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--disable-dev-shm-usage", "--window-size=1280,1100",
                             "--user-data-dir=" + testkit_dir() + "/chromium-profile"});
    // Asking for all browser log entries is what lets the first test read the console later
    // through /se/log.
    json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"browserName", "chrome"},
                  {"goog:loggingPrefs", {{"browser", "ALL"}}},
                  {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    // A new WebDriver session answers with value.sessionId, and all later calls go under
    // /session/<id>.
    json r = call("POST", "/session", caps);
    if (!r.contains("value") || !r["value"].contains("sessionId")) {
      error = "no browser session: " + r.dump();
      return false;
    }
    session_ = r["value"]["sessionId"];
    return true;
  }

  // The session is deleted while chromedriver is still alive, because that DELETE goes through
  // chromedriver. Only then is the driver sent SIGTERM and reaped.
  ~Browser() {
    if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      testkit_wait_child(driver_, 10s);
    }
  }

  // Opens a new HTTP client for each call. GET and DELETE send no body; any other method is sent
  // as a POST with the JSON body.
  json call(const std::string& method, const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port_);
    // A long read timeout, since a single WebDriver command can block while the page navigates.
    c.set_read_timeout(60s);
    httplib::Result r = method == "GET"      ? c.Get(path.c_str())
                        : method == "DELETE" ? c.Delete(path.c_str())
                                             : c.Post(path.c_str(), body.dump(), "application/json");
    // This error object has no "value" key, so every caller that checks for "value" treats the
    // call as failed.
    if (!r) return json{{"error", "no answer from chromedriver"}};
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, which also
    // has no "value".
    return json::parse(r->body, nullptr, false);
  }
  // The default empty object matters: WebDriver POST commands such as click and clear expect a
  // JSON body even when they have no parameters.
  json session(const std::string& method, const std::string& path, const json& body = json::object()) {
    return call(method, "/session/" + session_ + path, body);
  }

  void open(const std::string& url) { session("POST", "/url", {{"url", url}}); }

  // The element's id, "" when the selector finds none.
  std::string find(const std::string& css) {
    // A miss comes back as an error object under "value" that lacks the element key, so the check
    // below returns "".
    json r = session("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!r.contains("value") || !r["value"].is_object() || !r["value"].contains(kElementKey)) return "";
    return r["value"][kElementKey];
  }
  bool click(const std::string& css) {
    std::string id = find(css);
    if (id.empty()) return false;
    // WebDriver reports a successful click as a null value.
    json r = session("POST", "/element/" + id + "/click");
    return r.contains("value") && r["value"].is_null();
  }
  // Does nothing when the selector matches no element. Otherwise it clears the field before
  // sending keys, so the typed token replaces any earlier text.
  void type(const std::string& css, const std::string& text) {
    std::string id = find(css);
    if (id.empty()) return;
    session("POST", "/element/" + id + "/clear");
    session("POST", "/element/" + id + "/value", {{"text", text}});
  }
  // The result of a script's "return".
  json eval(const std::string& script) {
    // The script's return value comes back under "value". If the command fails, a JSON null is
    // returned instead.
    json r = session("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
    return r.contains("value") ? r["value"] : json();
  }
  std::string text_of(const std::string& css) {
    // Dumping the selector as JSON gives a quoted, escaped JavaScript string literal. A missing
    // element yields null here, which becomes "" below.
    json v = eval("const e = document.querySelector(" + json(css).dump() + "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // Polls text_of until the text matches exactly or the deadline passes.
  bool wait_text(const std::string& css, const std::string& text, std::chrono::milliseconds deadline = 30s) {
    return testkit_wait_until([&] { return text_of(css) == text; }, deadline);
  }
  // Like wait_text, but succeeds on any substring match.
  bool wait_contains(const std::string& css, const std::string& part, std::chrono::milliseconds deadline = 30s) {
    return testkit_wait_until([&] { return text_of(css).find(part) != std::string::npos; }, deadline);
  }
  bool visible(const std::string& css) {
    // An element counts as visible only when it exists, is not marked hidden, and has an
    // offsetParent; that is null when the element or an ancestor is not displayed.
    json v = eval("const e = document.querySelector(" + json(css).dump() + "); return !!e && !e.hidden && e.offsetParent !== null;");
    return v.is_boolean() && v.get<bool>();
  }
  // GET /screenshot returns the page as base64 PNG under "value". The result reports whether the
  // stream is still good after the write.
  bool screenshot(const std::string& path) {
    json r = session("GET", "/screenshot");
    if (!r.contains("value") || !r["value"].is_string()) return false;
    std::ofstream out(path, std::ios::binary);
    out << base64_decode(r["value"].get<std::string>());
    return static_cast<bool>(out);
  }

 private:
  // -1 until start() spawns the driver; the destructor kills it only when positive.
  pid_t driver_ = -1;
  int port_ = 0;
  // Empty until a session is created; the destructor deletes a session only when this is set.
  std::string session_;
};

TEST(WebBrowser, GoStopAndASpectrumFillingOnTheRunPage) {
  if (access(kChromium, X_OK) != 0 || access(kDriver, X_OK) != 0)
    GTEST_SKIP() << "no headless browser here: " << kChromium << " or " << kDriver << " is missing";

  // Creates a 65536-channel spectrum named Stat through sasctl before anything attaches to it.
  TestkitResult created = testkit_run({testkit_program("sasctl"), "create", "Stat", "65536"});
  ASSERT_EQ(created.status, 0) << created.err;
  // Turns histogramming on through the network variable, so that events reach the spectrum.
  assignNetInt("DACQ_HistEnable", 0, 1, 1);
  WebReadout readout;
  ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
  WebProcess web;
  std::string token = "browser-test-token-0123";
  // A period of 0.25 s keeps the page's polling quick enough for the 30 s waits.
  ASSERT_TRUE(web.start({"--port", "0", "--period", "0.25", "--token", token})) << web_read_file(web.output);
  // Set up and stopped, ready for go, with the spectrum attached.
  for (const char* action : {"setup", "stop"})
    ASSERT_EQ(web.post("/api/control", json{{"action", action}}.dump(), web_bearer(token)).status, 200);
  // Each control action needs the bearer token. get-spectrum attaches Stat while the run is
  // stopped, before the page is opened.
  ASSERT_EQ(web.post("/api/control", R"({"action":"get-spectrum","text":"Stat"})", web_bearer(token)).status, 200);

  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.error;
  std::string shots = screenshot_dir();
  std::string base = "http://127.0.0.1:" + std::to_string(web.port) + "/";
  browser.open(base + "#run");
  ASSERT_TRUE(browser.wait_text("#state", "stopped")) << "state shows '" << browser.text_of("#state") << "'";
  // The page must show the pid of the readout process this test started.
  EXPECT_EQ(browser.text_of("#exec-pid"), std::to_string(readout.exec));
  EXPECT_EQ(browser.text_of("#counter-2"), "0");

  // The token has to be in the page's field before any control button will act.
  browser.type("#token", token);
  ASSERT_TRUE(browser.click("#btn-go"));
  EXPECT_TRUE(browser.wait_text("#state", "going")) << browser.text_of("#run-outcome");
  EXPECT_TRUE(browser.wait_text("#run-outcome", "go: done"));
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-run-going.png"));

  // The spectrum is on screen before the events come, and fills as they do.
  browser.open(base + "#spectra");
  // The spectra list is filled in after the page loads, so the test waits for Stat's button to
  // appear before clicking it.
  ASSERT_TRUE(testkit_wait_until([&] { return !browser.find("#spectra tr[data-name=\"Stat\"] button").empty(); }, 30s));
  ASSERT_TRUE(browser.click("#spectra tr[data-name=\"Stat\"] button"));
  // Reads the page's total from a data attribute. It returns -1 while the attribute is absent, so
  // a page that is not ready never passes as 0.
  auto total = [&] {
    json v = browser.eval("return document.getElementById('spectrum-info').dataset.total || null;");
    return v.is_string() ? std::stoll(v.get<std::string>()) : -1LL;
  };
  // The spectrum must first be shown empty, so that the later rise can only come from the events
  // sent below.
  ASSERT_TRUE(testkit_wait_until([&] { return total() == 0; }, 30s)) << total();
  // The emulator sends 4 buffers of 5 events each: 20 events in all, which is why the run page
  // should then show 4 buffers and 20 events.
  TestkitResult emu = testkit_run({testkit_program("x2vb-emu"), "--rate", "0", "--events-per-buffer", "5", "--buffers", "4"},
                                  "", 30s);
  EXPECT_EQ(emu.status, 0) << emu.err;
  EXPECT_TRUE(testkit_wait_until([&] { return total() > 0; }, 30s)) << "the spectrum on the page did not fill";
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-spectrum.png"));

  browser.open(base + "#run");
  // The token is typed again on the run page before stop is clicked.
  browser.type("#token", token);
  // Counter 2 counts events, and 5 × 4 = 20. Counter 0 counts buffers, giving 4.
  EXPECT_TRUE(browser.wait_text("#counter-2", "20")) << "events shows '" << browser.text_of("#counter-2") << "'";
  EXPECT_EQ(browser.text_of("#counter-0"), "4");
  ASSERT_TRUE(browser.click("#btn-stop"));
  EXPECT_TRUE(browser.wait_text("#state", "stopped"));
  EXPECT_TRUE(browser.wait_text("#run-outcome", "stop: done"));
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-run-stopped.png"));

  // The other pages, as an operator would glance at them.
  // The rates chart tells the values at the pointer.
  browser.eval("const c = document.getElementById('rates'); const r = c.getBoundingClientRect();"
               " c.dispatchEvent(new MouseEvent('mousemove', {clientX: r.right - 20, clientY: r.top + 50})); return null;");
  // The emulator has finished by now, so the hover text near the chart's right edge reads an event
  // rate of 0.
  EXPECT_TRUE(browser.wait_contains("#rates-hover", "events 0 /s")) << browser.text_of("#rates-hover");

  // Numbers as the page writes them.
  struct Shown {
    const char* expression;
    const char* text;
  };
  // These cases check thousands separators, zero, scaling to k, M and G with units, and rounding.
  // For example, 644608 becomes "645 k/s" and 12.25 becomes "12.3 /s".
  constexpr Shown numbers[] = {
      {"fmtCount(1234567)", "1,234,567"},     {"fmtCount(0)", "0"},
      {"fmtScaled(644608, '/s')", "645 k/s"}, {"fmtScaled(2.5e6, 'B/s')", "2.50 MB/s"},
      {"fmtScaled(12.25, '/s')", "12.3 /s"},  {"fmtScaled(7, '/s')", "7 /s"},
      {"fmtScaled(3.2e9, 'B')", "3.20 GB"},
  };
  // The script returns the formatted string, which is compared with the expected text.
  for (const Shown& n : numbers) EXPECT_EQ(browser.eval(std::string("return ") + n.expression + ";"), n.text) << n.expression;

  // Messages: newest first, the source by name, filtered by words.
  browser.open(base + "#messages");
  // Waits for the readout's ready message to reach the table.
  EXPECT_TRUE(testkit_wait_until([&] { return browser.text_of("#messages tbody").find("now all ready to start") != std::string::npos; }, 30s));
  // The first row's text column must match the last message in app.messages, which proves the
  // newest message is listed first.
  json order = browser.eval("return app.messages.length > 1 && document.querySelector('#messages tbody tr td:nth-child(4)')"
                            ".textContent === app.messages[app.messages.length - 1].text;");
  EXPECT_EQ(order, true) << browser.text_of("#messages tbody");
  // The source column shows a name, not a number.
  EXPECT_EQ(browser.text_of("#messages tbody tr:first-child td:nth-child(2)"), "acquisition");
  // The filter is typed in capitals but still matches "all ready", so it ignores case. Exactly one
  // row should remain.
  browser.type("#messages-filter", "ALL READY");
  EXPECT_TRUE(testkit_wait_until([&] { return browser.eval("return document.querySelectorAll('#messages tbody tr').length;") == 1; }, 30s))
      << browser.text_of("#messages tbody");
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-messages.png"));
  browser.open(base + "#variables");
  // Reads 4 elements of DACQ_Stats. The third row, element 2, is the event count and must equal
  // the 20 shown on the run page.
  browser.type("#netvar-name", "DACQ_Stats");
  browser.type("#netvar-count", "4");
  ASSERT_TRUE(browser.click("#netvar-read button"));
  EXPECT_TRUE(browser.wait_text("#netvar-values tbody tr:nth-child(3) td:nth-child(2)", "20"));
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-variables.png"));
  browser.open(base + "#control");
  // The ack action's reply appears in the newest row of the control log.
  EXPECT_TRUE(browser.click("#ctl-ack"));
  EXPECT_TRUE(browser.wait_text("#control-log tbody tr:first-child td:nth-child(3)", "done: AA 55 55 AA"));
  EXPECT_TRUE(browser.screenshot(shots + "/dacqweb-control.png"));

  // All of the above ran under the page's Content-Security-Policy, and the
  // browser refused nothing the page does.
  json csp = browser.eval("return fetch('/').then(r => r.headers.get('content-security-policy'));");
  ASSERT_TRUE(csp.is_string()) << csp.dump();
  EXPECT_NE(csp.get<std::string>().find("script-src 'self'"), std::string::npos) << csp.dump();
  // This chromedriver log endpoint returns the console entries that start() asked to be kept.
  json log = browser.session("POST", "/se/log", {{"type", "browser"}});
  ASSERT_TRUE(log.contains("value") && log["value"].is_array()) << log.dump();
  for (const json& entry : log["value"]) {
    std::string message = entry.value("message", "");
    // Every console entry is checked, so any refusal by the Content Security Policy fails the
    // test.
    EXPECT_EQ(message.find("Content Security Policy"), std::string::npos) << message;
  }
  EXPECT_EQ(web.stop(), 0);
}

TEST(WebBrowser, TheAlarmBannerShowsAFaultAndTakesAnAcknowledgement) {
  if (access(kChromium, X_OK) != 0 || access(kDriver, X_OK) != 0)
    GTEST_SKIP() << "no headless browser here: " << kChromium << " or " << kDriver << " is missing";
  WebReadout readout;
  ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
  std::string rules = testkit_dir() + "/alarms.conf";
  // The alarm rules file is written before dacqweb starts and is passed to it with --alarms.
  std::ofstream(rules) << "no_data alarm 1\n";
  WebProcess web;
  std::string token = "browser-test-token-0123";
  ASSERT_TRUE(web.start({"--period", "0.25", "--token", token, "--alarms", rules})) << web_read_file(web.output);
  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.error;
  std::string base = "http://127.0.0.1:" + std::to_string(web.port) + "/";
  browser.open(base + "#spectra");
  // Before any run the verdict must be healthy.
  ASSERT_TRUE(browser.wait_text("#verdict", "HEALTHY")) << browser.text_of("#alarm-banner");

  // Going with no front end feeding the readout: no data.
  for (const char* action : {"setup", "stop", "go"})
    ASSERT_EQ(web.post("/api/control", json{{"action", action}}.dump(), web_bearer(token)).status, 200) << action;
  ASSERT_TRUE(browser.wait_text("#verdict", "FAILING")) << browser.text_of("#alarm-banner");
  // The banner row for one alarm, selected by its data-alarm attribute.
  std::string row = "#alarm-banner [data-alarm=\"no_data\"]";
  EXPECT_NE(browser.text_of(row).find("no data for"), std::string::npos) << browser.text_of(row);
  EXPECT_NE(browser.text_of(row).find("(firing)"), std::string::npos) << browser.text_of(row);
  EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/dacqweb-alarm-firing.png"));

  browser.type("#token", token);
  // Acknowledging is done with the row's own button, which needs the token typed just before.
  ASSERT_TRUE(browser.click(row + " button"));
  EXPECT_TRUE(testkit_wait_until([&] { return browser.text_of(row).find("(acknowledged)") != std::string::npos; }, 30s))
      << browser.text_of(row);
  // After acknowledgement the row's button is gone, and the verdict stays failing until data flows
  // again.
  EXPECT_TRUE(browser.find(row + " button").empty());
  EXPECT_EQ(browser.text_of("#verdict"), "FAILING");  // acknowledged is not mended
  EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/dacqweb-alarm-acknowledged.png"));

  // The front end feeds again: the alarm clears and the banner says so.
  pid_t emu = testkit_spawn({testkit_program("x2vb-emu"), "--rate", "2000", "--events-per-buffer", "20"},
                            testkit_dir() + "/emu.out");
  EXPECT_TRUE(browser.wait_text("#verdict", "HEALTHY")) << browser.text_of("#alarm-banner");

  // The rates chart over the last hour, and its rates as CSV.
  browser.open(base + "#run");
  // The range selector appears only once the run page has drawn.
  ASSERT_TRUE(testkit_wait_until([&] { return !browser.find("#history-range").empty(); }, 30s));
  // Setting a value from a script fires no event, so a change event is sent by hand to make the
  // page react.
  browser.eval("const s = document.getElementById('history-range'); s.value = '3600';"
               " s.dispatchEvent(new Event('change')); return null;");
  EXPECT_TRUE(browser.wait_text("#history-span", "1 h")) << browser.text_of("#history-span");
  // historyCsv() builds the CSV in the page; only its header line is checked.
  json head = browser.eval("return historyCsv().split('\\n')[0];");
  ASSERT_TRUE(head.is_string()) << head.dump();
  // rfind at position 0 checks that the header starts with "time,".
  EXPECT_EQ(head.get<std::string>().rfind("time,", 0), 0u) << head;
  EXPECT_NE(head.get<std::string>().find("\"buffers read per s\""), std::string::npos) << head;
  kill(emu, SIGKILL);
  testkit_wait_child(emu, 10s);
  EXPECT_EQ(web.stop(), 0);
}

// A tape server and a front end on the simulated node; each killed at the end.
struct WebChain {
  // -1 means the process is not running; end() checks for this.
  pid_t sink = -1, emulator = -1;
  int sink_port = 0;
  // With port 0 the sink picks a port and reports it in sink_port. Passing a known port starts it
  // again on that same port.
  bool start_sink(int port) { return web_start_sink(port, &sink, &sink_port); }
  // Kills and reaps the process, then sets the pid to -1. A second call therefore does nothing,
  // which lets a test end a process early and leave the rest to the destructor.
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    testkit_wait_child(pid, 10s);
    pid = -1;
  }
  // The emulator is ended before the tape-server sink.
  ~WebChain() {
    end(emulator);
    end(sink);
  }
};

// Every tab, as a reviewer looks at them.
void screenshot_tabs(Browser& browser, const std::string& base, const std::string& prefix) {
  for (const char* tab : {"run", "spectra", "messages", "variables", "control"}) {
    browser.open(base + "#" + tab);
    // A non-empty verdict is taken as a sign that the tab has loaded its data. The wait's result
    // is not checked, and the screenshot is taken anyway.
    testkit_wait_until([&] { return !browser.text_of("#verdict").empty(); }, 30s);
    EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/" + prefix + "-" + tab + ".png")) << tab;
  }
}

TEST(WebBrowser, TheVerdictFollowsALostTapeServerAndAFrontEndThatStops) {
  if (access(kChromium, X_OK) != 0 || access(kDriver, X_OK) != 0)
    GTEST_SKIP() << "no headless browser here: " << kChromium << " or " << kDriver << " is missing";
  WebChain chain;
  ASSERT_TRUE(chain.start_sink(0));
  // Points the readout at the sink and turns on sending to it. These variables are set before the
  // readout starts.
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("TS_Port", 0, 1, chain.sink_port);
  assignNetInt("DACQ_TxEnable", 0, 1, 1);
  WebReadout readout;
  ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
  std::string rules = testkit_dir() + "/alarms.conf";
  // Three rule lines for dacqweb's alarms, written before dacqweb starts.
  std::ofstream(rules) << "no_data alarm 2\nhold 1\ntransfer_waits off\n";
  WebProcess web;
  std::string token = "browser-test-token-0123";
  ASSERT_TRUE(web.start({"--period", "0.25", "--token", token, "--alarms", rules})) << web_read_file(web.output);
  for (const char* action : {"setup", "stop", "go"})
    ASSERT_EQ(web.post("/api/control", json{{"action", action}}.dump(), web_bearer(token)).status, 200) << action;
  // The chain owns the emulator, so it is killed even when an assertion below ends the test early.
  chain.emulator = testkit_spawn({testkit_program("x2vb-emu"), "--rate", "2000", "--events-per-buffer", "20"},
                                 testkit_dir() + "/emu.out");
  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.error;
  std::string base = "http://127.0.0.1:" + std::to_string(web.port) + "/";
  browser.open(base + "#run");
  ASSERT_TRUE(browser.wait_text("#verdict", "HEALTHY")) << browser.text_of("#alarm-banner");
  // The stream row names the option and the mode the exec decodes from it (0: its default).
  EXPECT_TRUE(browser.wait_contains("#streams tbody tr:first-child", "mode 3 (Xfer_Option 0)"))
      << browser.text_of("#streams");
  EXPECT_TRUE(browser.wait_contains("#streams tbody tr:first-child", "connected since")) << browser.text_of("#streams");
  screenshot_tabs(browser, base, "dacqweb-healthy");

  // The tape server dies: failing, with the reason in words.
  WebChain::end(chain.sink);
  browser.open(base + "#messages");
  EXPECT_TRUE(browser.wait_text("#verdict", "FAILING")) << browser.text_of("#alarm-banner");
  EXPECT_TRUE(browser.wait_contains("#verdict-reasons", "tape server stream enabled but not connected"))
      << browser.text_of("#alarm-banner");
  EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/dacqweb-tape-server-lost.png"));
  browser.open(base + "#run");
  EXPECT_TRUE(browser.wait_contains("#streams tbody tr:first-child", "NOT CONNECTED")) << browser.text_of("#streams");
  // It comes back on its port: healthy again.
  ASSERT_TRUE(chain.start_sink(chain.sink_port));
  // A longer deadline, since the readout has to reconnect before the stream counts as connected.
  EXPECT_TRUE(browser.wait_text("#verdict", "HEALTHY", 60s)) << browser.text_of("#alarm-banner");

  // The front end stops while the run goes: no data.
  WebChain::end(chain.emulator);
  EXPECT_TRUE(browser.wait_text("#verdict", "FAILING")) << browser.text_of("#alarm-banner");
  EXPECT_TRUE(browser.wait_contains("#verdict-reasons", "no data for")) << browser.text_of("#alarm-banner");
  screenshot_tabs(browser, base, "dacqweb-no-data");
  EXPECT_EQ(web.stop(), 0);
}

TEST(WebBrowser, AResetAsksFirstAndASpectrumShowsItsOverflowApart) {
  if (access(kChromium, X_OK) != 0 || access(kDriver, X_OK) != 0)
    GTEST_SKIP() << "no headless browser here: " << kChromium << " or " << kDriver << " is missing";
  // 2000 counts about channel 500 and 100000 beyond the length, in channel 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"create", "Over", "1024"},
                                        {"fill", "Over", "--gauss", "500", "20", "2000", "--seed", "7"},
                                        {"fill", "Over", "0", "100000"}}) {
    // After the program is put in front, args[1] names the sasctl subcommand used in the failure
    // message.
    args.insert(args.begin(), testkit_program("sasctl"));
    TestkitResult r = testkit_run(args);
    ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
  }
  WebReadout readout;
  ASSERT_TRUE(readout.start()) << web_read_file(testkit_dir() + "/vxreadout.out");
  WebProcess web;
  std::string token = "browser-test-token-0123";
  ASSERT_TRUE(web.start({"--period", "0.25", "--token", token})) << web_read_file(web.output);
  Browser browser;
  ASSERT_TRUE(browser.start()) << browser.error;
  std::string base = "http://127.0.0.1:" + std::to_string(web.port) + "/";

  browser.open(base + "#spectra");
  ASSERT_TRUE(testkit_wait_until([&] { return !browser.find("#spectra tr[data-name=\"Over\"] button").empty(); }, 30s));
  ASSERT_TRUE(browser.click("#spectra tr[data-name=\"Over\"] button"));
  // The overflow is shown apart from the plot, as 100,000.
  EXPECT_TRUE(browser.wait_contains("#spectrum-overflow", "100,000 (not in the plot)")) << browser.text_of("#spectrum-overflow");
  // The plot and its scale start at channel 1; the region's sum leaves the overflow out.
  EXPECT_TRUE(browser.wait_contains("#spectrum-region", "region 1–1,023: sum 2,000, centroid")) << browser.text_of("#spectrum-region");
  json top = browser.eval("return Math.max(...app.spectrum.data.bins);");
  ASSERT_TRUE(top.is_number()) << top.dump();
  // The tallest bin in the page's data must be below the overflow count, so channel 0's 100000 is
  // not among the plotted bins.
  EXPECT_LT(top.get<double>(), 100000);
  // Takes the next-to-last piece of the split, which is the last line when the CSV ends in a
  // newline.
  json csv = browser.eval("return spectrumCsv().split('\\n').slice(-2)[0];");
  EXPECT_EQ(csv, "# overflow (channel 0),100000");
  // After zeroing, the region starts at channel 0 and its sum adds the overflow: 2000 + 100000 =
  // 102,000.
  ASSERT_TRUE(browser.click("#spectrum-zero"));
  EXPECT_TRUE(browser.wait_contains("#spectrum-region", "region 0–1,023: sum 102,000")) << browser.text_of("#spectrum-region");
  EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/dacqweb-spectrum-overflow.png"));

  // Reset asks; cancelling sends nothing, confirming sends it.
  browser.open(base + "#control");
  browser.type("#token", token);
  ASSERT_TRUE(testkit_wait_until([&] { return !browser.find("#ctl-reset").empty(); }, 30s));
  // The confirmation dialog must stay hidden until reset is clicked.
  EXPECT_FALSE(browser.visible("#confirm"));
  ASSERT_TRUE(browser.click("#ctl-reset"));
  EXPECT_TRUE(browser.visible("#confirm"));
  EXPECT_NE(browser.text_of("#confirm-text").find("Really reset?"), std::string::npos) << browser.text_of("#confirm-text");
  EXPECT_TRUE(browser.screenshot(screenshot_dir() + "/dacqweb-confirm-reset.png"));
  ASSERT_TRUE(browser.click("#confirm-no"));
  EXPECT_FALSE(browser.visible("#confirm"));
  // Cancelling must leave the control log empty, which shows that nothing was sent.
  EXPECT_EQ(browser.eval("return document.querySelectorAll('#control-log tbody tr').length;"), 0);
  ASSERT_TRUE(browser.click("#ctl-reset"));
  ASSERT_TRUE(browser.click("#confirm-yes"));
  EXPECT_TRUE(browser.wait_text("#control-log tbody tr:first-child td:nth-child(2)", "reset"));
  // An action with text has its own field beside it.
  EXPECT_FALSE(browser.find("[data-group=\"spectra\"] #ctl-get-spectrum + #ctl-text-get-spectrum").empty());
  EXPECT_EQ(web.stop(), 0);
}

}  // namespace
