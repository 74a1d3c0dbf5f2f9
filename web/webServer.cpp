// dacqweb's HTTP side (see webServer.h). Every route answers JSON; every
// refusal is a 4xx with {"error": reason} and changes nothing.
#include "web/webServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "exec/dacqConfig.h"
#include "support/msgReader.h"
#include "spectra/sasOwner.h"
#include "tools/cli/cli.h"
#include "web/webAlarms.h"
#include "web/webAssets.h"
#include "web/webHistory.h"
#include "web/webConn.h"
#include "web/webControl.h"
#include "web/webNode.h"
#include "web/webRun.h"
#include "web/webRuns.h"

using nlohmann::json;

namespace {

// The same limit goes to httplib's payload limit, to the connection limits and to the reader in
// web_post.
constexpr std::size_t kBodyMax = 64 * 1024;  // a control request is a few dozen bytes
constexpr int kSpectrumBinsMax = 4096;
// Caps the "max" parameter of /api/messages and the messages sent in one event-stream batch.
constexpr std::size_t kMessagesMax = 2000;
constexpr auto kSocketTimeout = std::chrono::seconds(5);

// --- Module state: set before the server runs, then only read -------------------
WebHttpServer server;
// Copied in web_server_bind before any route is added; after that it is only read, by the host and
// control checks.
WebServerOptions opts;
// Atomic because the handler threads add to and take from it, and /metrics reads it.
std::atomic<int> streams_open{0};
// web_server_bind sets this to half the worker threads, at least 1; 8 threads give 4 streams.
int streams_max = 4;

// Texts come from NetVars and logger records any program on the node wrote,
// so they may hold bytes that are not UTF-8: those are shown as U+FFFD rather
// than failing the whole answer.
std::string web_dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

void web_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(web_dump(body), "application/json");
}

void web_refuse(httplib::Response& res, int status, const std::string& reason) {
  web_json(res, json{{"error", reason}}, status);
}

// An optional whole-number query parameter within [low, high]; false after
// refusing the request.
bool web_param(const httplib::Request& req, httplib::Response& res, const char* name, long low, long high,
               long* value) {
  if (!req.has_param(name)) return true;
  std::string text = req.get_param_value(name);
  // When the text does not parse into [low, high], the request is refused with the accepted range.
  if (cli_parse_long(text.c_str(), low, high, value, 10)) return true;
  web_refuse(res, 400,
             std::string(name) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  return false;
}

// --- Control rights ----------------------------------------------------------------

bool web_same(const std::string& given, const std::string& token) {
  // Looks at every byte whatever the first difference, so the time taken
  // does not tell how much of a guess was right. token is never empty here.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  // The loop runs over the guess's length and wraps the index into token, so a longer guess never
  // reads past token. A length mismatch has already set diff: token "abc" with given "abcabc"
  // matches byte for byte through the wrap but still fails.
  for (std::size_t i = 0; i < given.size(); i++) diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  return diff == 0;
}

// The name in a Host header, without its port and lower case: "[::1]:80"
// gives "::1". The port is not judged: a tunnel or a forwarded port
// reaches the server under another one.
std::string web_host_name(const std::string& host) {
  std::string name;
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    // "[fe80::2]:8080" gives "fe80::2". Without a closing bracket the whole text, bracket
    // included, is kept.
    name = end == std::string::npos ? host : host.substr(1, end - 1);
  } else {
    // A name without a port has no ':', so the whole text is kept: "Node.Example:8080" gives
    // "node.example".
    name = host.substr(0, host.find(':'));
  }
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

bool web_address_literal(const std::string& name) {
  // The buffer is sized for an IPv6 address, which also fits IPv4. inet_pton returns 1 only for a
  // valid literal.
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The names the server answers to: localhost, the loopback and bound
// addresses, and those given with --allow-host; bound to every interface,
// any address literal (a page served under an address is of that origin, no
// other site's). A request without Host comes from a program, not a browser.
bool web_host_ok(const httplib::Request& req) {
  if (!req.has_header("Host")) return true;
  std::string name = web_host_name(req.get_header_value("Host"));
  if (name == "localhost" || name == "127.0.0.1" || name == "::1" || name == web_host_name(opts.bind)) return true;
  // The wildcard binds are not a usable host name, so on them any IP literal in Host is accepted
  // instead.
  if ((opts.bind == "0.0.0.0" || opts.bind == "::") && web_address_literal(name)) return true;
  for (const std::string& h : opts.hosts) {
    if (name == web_host_name(h)) return true;
  }
  return false;
}

// The token in "Authorization: Bearer <token>", then the browser's origin
// (a page of another site must not drive the run through an operator's
// browser). A request without Origin comes from a program, not a page.
bool web_allowed(const httplib::Request& req, httplib::Response& res) {
  // An empty token turns off all control. This also keeps web_same's promise that the token is
  // never empty.
  if (opts.token.empty()) {
    web_refuse(res, 403, "control is disabled: dacqweb was started without --token-file or --token");
    return false;
  }
  std::string auth = req.get_header_value("Authorization");
  const std::string bearer = "Bearer ";
  // The prefix must be exactly "Bearer " with that case; anything else answers 401 before the
  // token is compared.
  if (auth.compare(0, bearer.size(), bearer) != 0) {
    web_refuse(res, 401, "this request needs the control token in an 'Authorization: Bearer TOKEN' header");
    return false;
  }
  if (!web_same(auth.substr(bearer.size()), opts.token)) {
    web_refuse(res, 403, "wrong control token");
    return false;
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    bool ok = origin == "http://" + req.get_header_value("Host");
    for (const std::string& o : opts.origins) ok = ok || origin == o;
    if (!ok) {
      // The origin is cut to 100 characters so a long header cannot blow up the reply.
      web_refuse(res, 403, "requests from the origin " + origin.substr(0, 100) + " are not accepted");
      return false;
    }
  }
  return true;
}

// The request's body as a JSON object, or null after refusing it.
std::optional<json> web_body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, a parse error gives a discarded value instead of throwing, and that value
  // is refused below.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    web_refuse(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A string member of body, or refuse: missing, not a string, or too long.
bool web_member(const json& body, const char* name, std::size_t max, std::string* out, httplib::Response& res,
                bool required = true) {
  auto it = body.find(name);
  if (it == body.end()) {
    // An optional member that is absent leaves *out at the caller's default.
    if (!required) return true;
    web_refuse(res, 400, std::string("the body needs the member \"") + name + "\"");
    return false;
  }
  if (!it->is_string()) {
    web_refuse(res, 400, std::string("\"") + name + "\" must be a string");
    return false;
  }
  *out = it->get<std::string>();
  // size() counts bytes, so each non-ASCII UTF-8 character counts more than once against max.
  if (out->size() > max) {
    web_refuse(res, 400, std::string("\"") + name + "\" holds " + std::to_string(out->size()) +
                             " characters, at most " + std::to_string(max) + " are taken");
    return false;
  }
  return true;
}

// --- Run ---------------------------------------------------------------------------

json web_sample_json(const WebSample& s) {
  const RcStatus& st = s.status;
  RcProgram program = st.exec.program;
  json counters = json::array();
  // Only the counters the program names are listed, each under its own index. rate is dacqweb's
  // own difference between samples, and published_rate is the exec's DACQ_Rates value.
  for (const RcCounter& c : rc_counters(program)) {
    counters.push_back(json{{"index", c.index},
                            {"name", c.label},
                            {"rare", c.rare},
                            {"value", static_cast<std::uint32_t>(st.stats[c.index])},
                            {"rate", s.rates[c.index]},
                            {"published_rate", st.rates[c.index]}});
  }
  json stats = json::array();
  // stats lists the raw values by position, from 0 up to the program's counter count, cast to 32
  // bits as in counters.
  for (int i = 0; i < rc_counter_count(program); i++) stats.push_back(static_cast<std::uint32_t>(st.stats[i]));
  json streams = json::array();
  for (std::size_t k = 0; k < st.streams.size(); k++) {
    const RcStream& u = st.streams[k];
    // The exec publishes its option NetVar, not the mode it decoded from it
    // at set-up; the tape server's decoding is the exec's own. The event
    // builder's depends on the program's allowed pairs: left unknown.
    bool tape = k == 0;
    streams.push_back(json{{"stream", u.name},
                           {"server", u.server},
                           {"port", u.port},
                           {"mode", u.mode},
                           {"option", tape ? "Xfer_Option" : "EBXfer_Option"},
                           {"decoded_mode", tape ? json(DACQ_decode_xfer_option(u.mode).mode) : json(nullptr)},
                           {"enabled", u.enabled != 0},
                           {"connected", u.connected < 0 ? json(nullptr) : json(u.connected != 0)}});
  }
  return json{{"seq", s.seq},
              {"time", s.time},
              {"read", s.read},
              {"program", rc_program_name(program)},
              {"exec",
               {{"pid", st.exec.pid},
                {"running", rc_exec_running(st.exec)},
                {"verified", st.exec.verified},
                {"life", rc_life_text(st.exec.life)},
                {"id", st.exec.id}}},
              {"state", {{"code", st.state}, {"name", rc_status_state(st)}, {"going", st.going()}}},
              {"alive", st.alive},
              {"pending_action", st.action},
              {"run", st.run},
              {"paused", st.paused < 0 ? json(nullptr) : json(st.paused != 0)},
              {"streams", streams},
              {"counters", counters},
              {"stats", stats}};
}

json web_message_json(const WebMessage& m) {
  const char* level = msgLevelName(m.level);
  return json{{"seq", m.seq},
              {"time", m.time},
              {"source", m.source},
              {"source_name", msgSourceName(m.source) ? msgSourceName(m.source) : "source " + std::to_string(m.source)},
              {"level", m.level},
              {"level_name", level ? level : "LEVEL" + std::to_string(m.level)},
              {"text", m.text}};
}

json web_messages_json(const std::vector<WebMessage>& list) {
  json out = json::array();
  for (const WebMessage& m : list) out.push_back(web_message_json(m));
  return out;
}

void web_history(const httplib::Request& req, httplib::Response& res) {
  long seconds = 600;
  // The window defaults to 600 s and is limited to 1 s through one day.
  if (!web_param(req, res, "seconds", 1, 86400, &seconds)) return;
  std::vector<WebSample> all = web_run_since(0);
  double newest = all.empty() ? 0 : all.back().time;
  // The program and its counter list come from the newest sample and are applied to the stored
  // points too.
  RcProgram program = all.empty() ? RcProgram::Unknown : all.back().status.exec.program;
  json times = json::array(), states = json::array(), rates = json::object();
  // Behind the ring, the stored 10 s points (those of before a restart too).
  if (all.empty()) newest = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Stored points cover the window up to the oldest ring sample, so the two parts join without an
  // overlap. For example, seconds 600, newest 1000.0 and the oldest ring sample at 700.0 give
  // stored points from 400.0 to 700.0.
  for (const WebHistoryPoint& p : web_history_read(newest - static_cast<double>(seconds), all.empty() ? newest : all.front().time)) {
    times.push_back(p.time);
    states.push_back(p.state);
    // rates is keyed by the counter index as text, and each array runs parallel to times.
    for (const RcCounter& c : rc_counters(program)) rates[std::to_string(c.index)].push_back(p.rates[c.index]);
  }
  for (const WebSample& s : all) {
    // Ring samples older than the window are skipped, since the ring may hold more than seconds
    // asks for.
    if (s.time < newest - static_cast<double>(seconds)) continue;
    times.push_back(s.time);
    states.push_back(s.status.state);
    for (const RcCounter& c : rc_counters(program)) rates[std::to_string(c.index)].push_back(s.rates[c.index]);
  }
  // The sampling period is sent so the page knows how far apart the ring points are.
  double period = std::chrono::duration<double>(web_run_options().period).count();
  web_json(res, json{{"period", period}, {"times", times}, {"states", states}, {"rates", rates}});
}

// Server-sent events: "status" with every sample, "messages" with the
// logger records read since the last event. The stream holds a worker for
// as long as the page is open, so their number is bounded.
void web_events(const httplib::Request&, httplib::Response& res) {
  // fetch_add returns the count from before this stream. With streams_max 4, a fifth stream sees
  // 4, takes its count back and is refused.
  if (streams_open.fetch_add(1) >= streams_max) {
    streams_open.fetch_sub(1);
    web_refuse(res, 503, "too many event streams are open; try again later");
    return;
  }
  struct Slot {
    // The count drops when the last copy of the shared Slot goes, which is when httplib drops the
    // content provider that holds it, not when this handler returns.
    ~Slot() { streams_open.fetch_sub(1); }
    std::uint64_t sample = 0;
    std::uint64_t message = 0;
    bool started = false;
  };
  auto slot = std::make_shared<Slot>();
  std::vector<WebMessage> seen = web_logger_since(0, 0, 1);
  // Messages are sent only with a seq after the one taken here.
  slot->message = seen.empty() ? 0 : seen.back().seq;
  res.set_header("Cache-Control", "no-store");
  // httplib calls the provider again and again until it returns false or the sink is marked done.
  res.set_chunked_content_provider("text/event-stream", [slot](std::size_t, httplib::DataSink& sink) {
    std::string out;
    if (!slot->started) {
      // retry tells the browser's EventSource to reconnect after 2000 ms. The latest sample goes
      // out at once so the page does not wait a full period.
      out = "retry: 2000\n\n";
      slot->started = true;
      WebSample latest = web_run_latest();
      if (latest.seq != 0) {
        out += "event: status\nid: " + std::to_string(latest.seq) + "\ndata: " + web_dump(web_sample_json(latest)) + "\n\n";
        slot->sample = latest.seq;
      }
    } else if (!web_run_wait(slot->sample, std::chrono::seconds(5))) {
      if (web_run_stopping()) {
        // On a stop the stream ends cleanly, so the client sees the close rather than a broken
        // connection.
        sink.done();
        return true;
      }
      // Any line that starts with ':' is a comment in the event-stream format, so the browser
      // ignores it.
      out = ": idle\n\n";  // tells a proxy, and us, whether the client is still there
    }
    // Sends every ring sample the client has not had, in order. A client that fell behind by more
    // than the ring holds gets only what the ring still has.
    for (const WebSample& s : web_run_since(slot->sample)) {
      out += "event: status\nid: " + std::to_string(s.seq) + "\ndata: " + web_dump(web_sample_json(s)) + "\n\n";
      slot->sample = s.seq;
    }
    // At most kMessagesMax messages go per call; any rest goes on the next call.
    std::vector<WebMessage> fresh = web_logger_since(slot->message, 0, kMessagesMax);
    if (!fresh.empty()) {
      slot->message = fresh.back().seq;
      out += "event: messages\ndata: " + web_dump(web_messages_json(fresh)) + "\n\n";
    }
    // A failed write means the client is gone, and returning false ends the stream, which in turn
    // frees its Slot.
    return out.empty() || sink.write(out.data(), out.size());
  });
}

// --- Prometheus ---------------------------------------------------------------------

std::string web_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Escapes a label value for the Prometheus text format: a"b becomes a\"b and a backslash is
    // doubled.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void web_metric_head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void web_metrics(const httplib::Request&, httplib::Response& res) {
  WebSample s = web_run_latest();
  const RcStatus& st = s.status;
  std::string out;
  auto line = [&](const std::string& series, double value) {
    char number[64];
    // %.17g keeps every digit a double needs to read back the same value: 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(number, sizeof number, "%.17g", value);
    out += series + " " + number + "\n";
  };
  std::string program = web_label(rc_program_name(st.exec.program));
  web_metric_head(out, "vxdaq_exec_up", "gauge", "1 while the exec task named in PID_EXEC runs, else 0.");
  line("vxdaq_exec_up{program=\"" + program + "\"}", rc_exec_running(st.exec) ? 1 : 0);
  web_metric_head(out, "vxdaq_exec_pid", "gauge", "PID_EXEC: the exec's process id (0 none, 255 ended after a fault).");
  line("vxdaq_exec_pid", st.exec.pid);
  web_metric_head(out, "vxdaq_state", "gauge", "DACQ_State: 0 start, 1 set up or stopped, 2 going.");
  line("vxdaq_state", st.state);
  web_metric_head(out, "vxdaq_alive", "gauge", "DACQ_Alive: the exec's heartbeat count.");
  line("vxdaq_alive", st.alive);
  web_metric_head(out, "vxdaq_action_pending", "gauge", "EXEC_Action: code of a request not answered yet, 0 none.");
  line("vxdaq_action_pending", st.action);
  // The paused metric is left out entirely when its state is unknown.
  if (st.paused >= 0) {
    web_metric_head(out, "vxdaq_paused", "gauge", "DACQ_Paused: 1 while the exec is paused.");
    line("vxdaq_paused", st.paused);
  }
  web_metric_head(out, "vxdaq_stream_enabled", "gauge", "1 when the output stream is enabled (DACQ_TxEnable, DACQ_EBTxEnable).");
  for (const RcStream& u : st.streams) line("vxdaq_stream_enabled{stream=\"" + web_label(u.name) + "\"}", u.enabled != 0);
  // The connection of the first stream decides whether the whole vxdaq_stream_up family appears.
  if (st.streams[0].connected >= 0) {
    web_metric_head(out, "vxdaq_stream_up", "gauge", "DACQ_Streams: 1 while the output stream is connected.");
    for (const RcStream& u : st.streams) line("vxdaq_stream_up{stream=\"" + web_label(u.name) + "\"}", u.connected);
  }
  auto series = [&](const char* metric, const RcCounter& c) {
    return std::string(metric) + "{index=\"" + std::to_string(c.index) + "\",name=\"" + web_label(c.label) + "\"}";
  };
  std::span<const RcCounter> counters = rc_counters(st.exec.program);
  web_metric_head(out, "vxdaq_stats_total", "counter", "DACQ_Stats: the exec's counters, named as runctl status names them.");
  for (const RcCounter& c : counters) line(series("vxdaq_stats_total", c), static_cast<std::uint32_t>(st.stats[c.index]));
  web_metric_head(out, "vxdaq_rate", "gauge", "Change of each counter per second over dacqweb's last sampling period.");
  for (const RcCounter& c : counters) line(series("vxdaq_rate", c), s.rates[c.index]);
  web_metric_head(out, "vxdaq_published_rate", "gauge", "DACQ_Rates: the per-second rates the exec publishes while going.");
  for (const RcCounter& c : counters) line(series("vxdaq_published_rate", c), st.rates[c.index]);
  web_metric_head(out, "vxdaq_logger_records_total", "counter", "Logger records dacqweb has read since it started, by level.");
  // One series per logger level; a level without a name is labelled "LEVEL" followed by its
  // number.
  for (const auto& [level, count] : web_logger_counts()) {
    const char* name = msgLevelName(level);
    line("vxdaq_logger_records_total{level=\"" + (name ? std::string(name) : "LEVEL" + std::to_string(level)) + "\"}",
         static_cast<double>(count));
  }
  web_metric_head(out, "vxdaq_web_event_streams", "gauge", "Event streams dacqweb serves now.");
  line("vxdaq_web_event_streams", streams_open.load());
  std::uint64_t alarm_changes = 0;
  std::vector<RcAlarm> alarms = web_alarms_list(&alarm_changes);
  auto alarm = [&](const char* metric, const RcAlarm& k) {
    return std::string(metric) + "{alarm=\"" + web_label(k.name) + "\",level=\"" + rc_alarm_level_name(k.level) + "\"}";
  };
  web_metric_head(out, "vxdaq_alarm_firing", "gauge", "1 while the alarm's condition holds (firing or acknowledged), else 0.");
  // Firing counts every state other than Ok, so an acknowledged alarm still reports 1 here.
  for (const RcAlarm& k : alarms) line(alarm("vxdaq_alarm_firing", k), k.state != RcAlarmState::Ok);
  web_metric_head(out, "vxdaq_alarm_acknowledged", "gauge", "1 while an operator has acknowledged the firing alarm.");
  for (const RcAlarm& k : alarms) line(alarm("vxdaq_alarm_acknowledged", k), k.state == RcAlarmState::Acknowledged);
  web_metric_head(out, "vxdaq_alarm_changes_total", "counter", "Alarm state changes since dacqweb started.");
  line("vxdaq_alarm_changes_total", static_cast<double>(alarm_changes));
  web_metric_head(out, "vxdaq_web_connections_waiting", "gauge", "Connections dacqweb holds until their request has come whole.");
  line("vxdaq_web_connections_waiting", static_cast<double>(server.web_waiting()));
  web_metric_head(out, "vxdaq_web_spectrum_passes_total", "counter", "Passes over a spectrum's channels (reads within a period share one).");
  line("vxdaq_web_spectrum_passes_total", static_cast<double>(web_spectrum_passes()));
  res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

// --- Spectra, messages, variables ----------------------------------------------------

void web_spectrum(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.get_param_value("name");
  if (!web_spectrum_name_ok(name)) {
    web_refuse(res, 400, std::string("a spectrum name has 1 to 63 letters, digits and ") + SAS_NAME_MARKS);
    return;
  }
  // from and to stay -1 and bins stays 0 when they are not given, since the checks only accept 0
  // and up for from and to and 1 and up for bins.
  long from = -1, to = -1, bins = 0;
  if (!web_param(req, res, "from", 0, INT_MAX, &from) || !web_param(req, res, "to", 0, INT_MAX, &to) ||
      !web_param(req, res, "bins", 1, kSpectrumBinsMax, &bins))
    return;
  WebSpectrumView view;
  std::int64_t first = 0, last = 0;
  // first and last receive the channel range that was actually read, which the answer reports as
  // from and to.
  switch (web_spectrum_read(name, from, to, static_cast<int>(bins), kSpectrumBinsMax, &view, &first, &last)) {
    case WebSpectrumResult::NotRegistered: return web_refuse(res, 404, "no spectrum " + name + " in the registry");
    case WebSpectrumResult::NotMapped: return web_refuse(res, 404, "the spectrum " + name + " is registered but cannot be mapped");
    case WebSpectrumResult::BadRange:
      return web_refuse(res, 400, "the channel range must lie within 0 to " + std::to_string(view.channels - 1) +
                                      " with from <= to");
    case WebSpectrumResult::Ok: break;
  }
  web_json(res, json{{"name", name},
                     {"channels", view.channels},
                     {"from", first},
                     {"to", last},
                     {"total", view.total},
                     {"bins", view.bins}});
}

void web_spectra(const httplib::Request&, httplib::Response& res) {
  json list = json::array();
  for (const WebSpectrumEntry& e : web_spectra_list())
    list.push_back(json{{"name", e.name},
                        {"block", e.block},
                        {"slot", e.slot},
                        {"channels", e.channels},
                        {"total", e.total},
                        {"mapped", e.mapped}});
  web_json(res, json{{"spectra", list}});
}

void web_messages(const httplib::Request& req, httplib::Response& res) {
  long after = 0, level = 0, max = 500;
  // level goes from 0 to 255 and max from 1 to kMessagesMax, with 500 as the default.
  if (!web_param(req, res, "after", 0, LONG_MAX, &after) || !web_param(req, res, "level", 0, 255, &level) ||
      !web_param(req, res, "max", 1, kMessagesMax, &max))
    return;
  std::vector<WebMessage> list =
      web_logger_since(static_cast<std::uint64_t>(after), static_cast<std::uint32_t>(level), static_cast<std::size_t>(max));
  web_json(res, json{{"sink", web_run_options().logger_sink},
                     {"problem", web_logger_problem()},
                     {"messages", web_messages_json(list)}});
}

// Whole-number types as JSON integers: 5, not 5.0, and every digit of a uint.
json web_element_json(const WebElement& e) {
  // The checks run in a fixed order: text first, then integer, then number.
  if (e.is_text) return e.text;
  if (e.is_integer) return e.integer;
  return e.number;
}

// The element's name, type and index from a query or a body; false after refusing.
bool web_element(const std::string& name, const std::string& type_text, long index, WebType* type,
                 httplib::Response& res) {
  if (!web_netvar_name_ok(name)) {
    web_refuse(res, 400, "a NetVar name has 1 to 193 letters, digits or '_.:-' and does not start with '.'");
    return false;
  }
  std::optional<WebType> t = web_type_parse(type_text);
  if (!t) {
    web_refuse(res, 400, "unknown type '" + type_text.substr(0, 20) +
                             "'; types: int uint short ushort char uchar float double string block");
    return false;
  }
  *type = *t;
  // The upper bound depends on the type: an index must be below web_type_limit.
  if (index < 0 || index >= web_type_limit(*t)) {
    web_refuse(res, 400, std::string("a ") + web_type_name(*t) + " index lies from 0 to " +
                             std::to_string(web_type_limit(*t) - 1));
    return false;
  }
  return true;
}

void web_netvar_get(const httplib::Request& req, httplib::Response& res) {
  std::string name = req.get_param_value("name");
  // The type is "int" when the request does not give one.
  std::string type_text = req.has_param("type") ? req.get_param_value("type") : "int";
  long index = 0, count = 1;
  if (!web_param(req, res, "index", 0, 4095, &index) || !web_param(req, res, "count", 1, 4032, &count)) return;
  WebType type{};
  if (!web_element(name, type_text, index, &type, res)) return;
  // The count is cut so the read stays inside the type's limit: if web_type_limit gave 1024, index
  // 1000 with count 100 would read 24 elements.
  count = std::min<long>(count, web_type_limit(type) - index);
  // The name is checked before the lookup, so a malformed name answers 400 and never 404.
  void* view = web_netvar_view(name);
  if (!view) return web_refuse(res, 404, "no NetVar " + name + " on this node");
  json values = json::array();
  for (long i = index; i < index + count; i++) {
    WebElement e = web_netvar_read(view, type, static_cast<int>(i));
    values.push_back(web_element_json(e));
  }
  web_json(res, json{{"name", name}, {"type", web_type_name(type)}, {"index", index}, {"values", values}});
}

void web_netvar_set(const httplib::Request& req, httplib::Response& res) {
  // Rights are checked before the body is read, so a request without rights is refused whatever
  // its body holds.
  if (!web_allowed(req, res)) return;
  std::optional<json> body = web_body(req, res);
  if (!body) return;
  std::string name, type_text = "int", value;
  if (!web_member(*body, "name", 200, &name, res) || !web_member(*body, "type", 20, &type_text, res, false)) return;
  auto it = body->find("value");
  if (it == body->end()) return web_refuse(res, 400, "the body needs the member \"value\"");
  if (it->is_string()) {
    value = it->get<std::string>();
  } else if (it->is_number()) {
    // A JSON number is passed on in its dumped text: 5 becomes "5" and 2.5 becomes "2.5".
    // Booleans, null, arrays and objects are refused.
    value = it->dump();
  } else {
    return web_refuse(res, 400, "\"value\" must be a number or a string");
  }
  if (value.size() > 400) return web_refuse(res, 400, "\"value\" is too long");
  long index = 0;
  auto at = body->find("index");
  if (at != body->end()) {
    // nlohmann reads 3.0 as a float, so such an index is refused as not a whole number.
    if (!at->is_number_integer() || at->get<long long>() < 0 || at->get<long long>() > 4095)
      return web_refuse(res, 400, "\"index\" must be a whole number from 0 to 4095");
    index = static_cast<long>(at->get<long long>());
  }
  WebType type{};
  if (!web_element(name, type_text, index, &type, res)) return;
  void* view = web_netvar_view(name);
  if (!view) return web_refuse(res, 404, "no NetVar " + name + " on this node; dacqweb writes only existing ones");
  std::string why;
  if (web_netvar_write(name, type, static_cast<int>(index), value, &why) != 0) return web_refuse(res, 400, why);
  // Reading the element back after the write makes the answer show the value as the NetVar now
  // holds it.
  WebElement e = web_netvar_read(view, type, static_cast<int>(index));
  web_json(res, json{{"name", name}, {"type", web_type_name(type)}, {"index", index},
                     {"value", web_element_json(e)}});
}

void web_control_post(const httplib::Request& req, httplib::Response& res) {
  if (!web_allowed(req, res)) return;
  std::optional<json> body = web_body(req, res);
  if (!body) return;
  std::string action, text;
  // action may be up to 40 bytes, and the optional text up to 63.
  if (!web_member(*body, "action", 40, &action, res) || !web_member(*body, "text", 63, &text, res, false)) return;
  // contains("text") lets web_control tell an empty text apart from no text at all.
  WebControlReply reply = web_control(action, text, body->contains("text"));
  json out = reply.body;
  web_json(res, out, reply.status);
}

void web_alarms_ack(const httplib::Request& req, httplib::Response& res) {
  if (!web_allowed(req, res)) return;
  std::optional<json> body = web_body(req, res);
  std::string name, why;
  if (!body || !web_member(*body, "name", 200, &name, res)) return;
  // A failed acknowledgement answers 409, carrying the reason web_alarms_acknowledge gave.
  if (web_alarms_acknowledge(name, &why) != 0) return web_refuse(res, 409, why);
  // On success the answer is the whole alarm list, so the page can redraw from it.
  web_json(res, web_alarms_json());
}

void web_info(const httplib::Request&, httplib::Response& res) {
  double period = std::chrono::duration<double>(web_run_options().period).count();
  // control is true only when a token is set, matching web_allowed's refusal when it is not.
  web_json(res, json{{"node", opts.node},
                     {"control", !opts.token.empty()},
                     {"period", period},
                     {"history", web_run_options().history.count()},
                     {"history_db", web_history_info().path},
                     {"logger", web_run_options().logger_sink},
                     {"actions", web_control_actions()}});
}

// A POST handler that takes its body through a reader: httplib holds bodies
// it reads itself as a form (curl -d sends one) to a smaller limit of its
// own, so a body of 9000 bytes was refused as larger than 64 KiB. Read this
// way, every body has the one limit of set_payload_max_length.
httplib::Server::HandlerWithContentReader web_post(void (*handler)(const httplib::Request&, httplib::Response&)) {
  return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    httplib::Request whole = req;
    // The copy keeps the headers and parameters but starts with an empty body, which the reader
    // then fills.
    whole.body.clear();
    bool read = reader([&](const char* data, std::size_t length) {
      whole.body.append(data, length);
      // Returning false stops reading once the body passes kBodyMax, so an oversized body is never
      // held in full.
      return whole.body.size() <= kBodyMax;
    });
    // A missing Content-Length reads as 0. A declared length over the limit is refused even when
    // fewer bytes came.
    std::uint64_t declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    // The size is checked before the incomplete-read case, because stopping the reader early also
    // makes read false.
    if (whole.body.size() > kBodyMax || declared > kBodyMax)
      return web_refuse(res, 413, "the body is larger than " + std::to_string(kBodyMax) + " bytes");
    if (!read) return web_refuse(res, 400, "the body did not come whole");
    handler(whole, res);
  };
}

// Sent with every answer: the page is never framed (clickjacking), types are
// not sniffed, and the page loads its own files only (no inline script or
// style, nothing from another site).
const httplib::Headers kWebSafety = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

void web_routes() {
  // These headers go with every answer, JSON and static files alike.
  server.set_default_headers(kWebSafety);
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Runs before routing, so every route, static files included, is behind the host check. 421 is
    // Misdirected Request.
    if (web_host_ok(req)) return httplib::Server::HandlerResponse::Unhandled;
    web_refuse(res, 421,
               "this server does not answer to the host name '" + web_host_name(req.get_header_value("Host")).substr(0, 100) +
                   "'; dacqweb --allow-host NAME adds one");
    return httplib::Server::HandlerResponse::Handled;
  });
  for (std::size_t i = 0; i < web_asset_count; i++) {
    const WebAsset& a = web_assets[i];
    // The lambda captures a reference to the element of the static asset table, which lives as
    // long as the program.
    auto serve = [&a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    };
    server.Get(a.path, serve);
    // The root path serves index.html as well.
    if (std::string(a.path) == "/index.html") server.Get("/", serve);
  }
  server.Get("/api/info", web_info);
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) { web_json(res, web_sample_json(web_run_latest())); });
  server.Get("/api/history", web_history);
  server.Get("/api/events", web_events);
  server.Get("/api/spectra", web_spectra);
  server.Get("/api/spectrum", web_spectrum);
  server.Get("/api/messages", web_messages);
  server.Get("/api/netvar", web_netvar_get);
  server.Post("/api/netvar", web_post(web_netvar_set));
  server.Post("/api/control", web_post(web_control_post));
  server.Get("/metrics", web_metrics);
  server.Get("/api/alarms", [](const httplib::Request&, httplib::Response& res) { web_json(res, web_alarms_json()); });
  server.Post("/api/alarms/ack", web_post(web_alarms_ack));
  web_runs_routes(server);
  // Reads are GET, actions POST: anything else is named as such.
  auto wrong_method = [](const httplib::Request& req, httplib::Response& res) {
    web_refuse(res, 405, req.method + " is not served here: reads are GET, actions and writes POST");
  };
  // PUT and DELETE are refused on both write routes. GET is refused only on /api/control, because
  // /api/netvar also has a GET read.
  for (const char* path : {"/api/control", "/api/netvar"}) {
    server.Put(path, wrong_method);
    server.Delete(path, wrong_method);
  }
  server.Get("/api/control", wrong_method);
  for (const char* path : {"/api/status", "/api/events", "/api/spectra", "/api/spectrum", "/api/messages",
                           "/api/history", "/api/info", "/metrics", "/api/runs", "/api/runs/diff"}) {
    server.Post(path, wrong_method);
  }
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Only httplib's own empty 404 is replaced; a 404 that a handler filled with its reason keeps
    // that reason.
    if (res.status == 404 && res.body.empty()) web_refuse(res, 404, "nothing is served at " + req.path.substr(0, 200));
    // A 413 raised by httplib's payload limit gets the same JSON reason that web_post sends.
    if (res.status == 413) web_refuse(res, 413, "the body is larger than " + std::to_string(kBodyMax) + " bytes");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    // An exception thrown in a handler becomes a JSON 500 in place of httplib's default answer.
    web_refuse(res, 500, "the request failed inside dacqweb");
  });
}

}  // namespace

int web_server_bind(const WebServerOptions& options, std::string* why) {
  opts = options;
  // With SIGPIPE ignored, writing to a socket whose client has left returns an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  int threads = std::max(2, options.threads);
  // Event streams hold their worker, so they get at most half the threads: 2 threads give 1 stream
  // and 9 give 4, leaving workers for other requests.
  streams_max = std::max(1, threads / 2);
  WebConnLimits limits;
  limits.threads = threads;
  limits.request = options.request_timeout;
  limits.socket = kSocketTimeout;
  limits.body_max = kBodyMax;
  server.web_limits(limits);
  server.set_payload_max_length(kBodyMax);
  // Routes are set up before binding, so requests are answered as soon as listening starts.
  web_routes();
  // Port 0 lets the system pick a port, and that port is returned. Otherwise the given port is
  // returned on success and -1 on failure.
  int port = options.port == 0 ? server.bind_to_any_port(options.bind) : (server.bind_to_port(options.bind, options.port) ? options.port : -1);
  if (port < 0) *why = "cannot listen on " + options.bind + " port " + std::to_string(options.port) + ": " + std::strerror(errno);
  return port;
}

// listen_after_bind blocks this caller, serving requests until web_server_stop.
void web_server_run() { server.listen_after_bind(); }

void web_server_stop() { server.stop(); }
