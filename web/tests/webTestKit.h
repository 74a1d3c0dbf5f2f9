// Helpers of dacqweb's tests: the real program started on this test's
// private node (port 0, its address read from its first line), an HTTP
// client for it, and a real readout exec to drive.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "control/runControl.h"
#include "testkit/testkit.h"

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string web_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WebReply {
  int status = -1;  // -1: no answer
  json body;
  std::string text;
};

// One dacqweb process; stopped with SIGTERM (it must exit 0) at the end.
class WebProcess {
 public:
  std::string output;
  pid_t pid = -1;
  int port = 0;

  // Starts dacqweb with args; false when it did not say where it serves.
  bool start(std::vector<std::string> args, const std::string& name = "dacqweb") {
    output = testkit_dir() + "/" + name + ".out";
    args.insert(args.begin(), testkit_program("dacqweb"));
    pid = testkit_spawn(args, output);
    // The match points into text, which must outlive it.
    std::string text;
    std::smatch m;
    std::regex serving("dacqweb: serving http://127\\.0\\.0\\.1:([0-9]+)/");
    bool up = testkit_wait_until(
        [&] {
          text = web_read_file(output);
          return std::regex_search(text, m, serving);
        },
        20s);
    if (up) port = std::stoi(m[1].str());
    return up;
  }

  // SIGTERM; the exit status (0 expected).
  int stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    int status = testkit_wait_child(pid, 20s);
    pid = -1;
    return status;
  }

  ~WebProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      testkit_wait_child(pid, 5s);
    }
  }

  httplib::Client client(std::chrono::seconds timeout = 20s) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(timeout);
    c.set_connection_timeout(timeout);
    return c;
  }

  WebReply reply(const httplib::Result& r) const {
    WebReply out;
    if (!r) return out;
    out.status = r->status;
    out.text = r->body;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  WebReply get(const std::string& path) const {
    httplib::Client c = client();
    return reply(c.Get(path.c_str()));
  }

  WebReply post(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) const {
    httplib::Client c = client();
    return reply(c.Post(path.c_str(), headers, body, "application/json"));
  }
};

inline httplib::Headers web_bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Waits (bounded) until a GET of path answers 200 with a body for which
// pred holds; the last body.
template <typename Pred>
json web_wait_for(const WebProcess& web, const std::string& path, Pred pred, std::chrono::milliseconds deadline = 20s) {
  json last;
  testkit_wait_until(
      [&] {
        WebReply r = web.get(path);
        if (r.status != 200) return false;
        last = r.body;
        return pred(last);
      },
      deadline);
  return last;
}

// The value of the counter with that name in a status body, -1 if absent.
inline long long web_counter(const json& status, const std::string& name) {
  if (!status.contains("counters")) return -1;
  for (const json& c : status["counters"]) {
    if (c["name"] == name) return c["value"].get<long long>();
  }
  return -1;
}

// A real vxreadout on the simulated node; its exec is killed at the end.
class WebReadout {
 public:
  pid_t exec = -1;

  bool start() {
    std::string out = testkit_dir() + "/vxreadout.out";
    pid_t launcher = testkit_spawn({testkit_program("vxreadout"), "sim"}, out);
    if (testkit_wait_child(launcher, 20s) != 0) return false;
    RcExec e = rc_wait_exec(20);
    if (!rc_exec_running(e)) return false;
    exec = e.pid;
    return true;
  }
  ~WebReadout() {
    if (exec > 0) kill(exec, SIGKILL);
  }
};

// An xfer-sink (the tape server) on 127.0.0.1:port (0: any); its pid and
// port, or false when it did not say it listens.
inline bool web_start_sink(int port, pid_t* pid, int* port_out) {
  static int starts = 0;
  std::string out = testkit_dir() + "/sink" + std::to_string(++starts) + ".out";
  *pid = testkit_spawn({testkit_program("xfer-sink"), "--port", std::to_string(port), "--bind", "127.0.0.1", "--quiet",
                        "--output", testkit_dir() + "/tape" + std::to_string(starts)},
                       out);
  std::string text;  // the match points into it
  std::smatch m;
  bool up = testkit_wait_until(
      [&] {
        text = web_read_file(out);
        return std::regex_search(text, m, std::regex("listening on port ([0-9]+)"));
      },
      20s);
  if (up) *port_out = std::stoi(m[1].str());
  return up;
}
