// webServer: dacqweb's HTTP side: the pages, the JSON API, the event stream
// and /metrics, and the rules for control (a token in a header, POST only,
// the browser's origin checked).
//
// DESIGN: a fixed pool of worker threads answers requests that have come
// whole (webConn gathers them without a worker), so a client that sends a
// request a byte at a time, or nothing, never holds a worker; every write has
// a timeout, so one that stops reading gives its worker back within seconds.
// Event streams hold a worker each for as long as they run, so at most half
// of the pool serves them; the rest always answers plain requests. A write to
// a client that went away fails and ends that response only (SIGPIPE is
// ignored). Every request names the host it was addressed to: only the names
// this server is reached by are answered, so a page of another site that a
// name of its own resolves to this address (DNS rebinding) reads nothing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct WebServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;                       // 0: any free port
  int threads = 8;
  std::string token;                  // "" : control and writes disabled
  std::vector<std::string> origins;   // extra origins allowed to POST
  std::vector<std::string> hosts;     // extra names the server answers to
  std::chrono::milliseconds request_timeout{5000};  // a request's head and body
  std::string node;                   // VXDAQ_SHM_DIR, shown on the page
};

// Binds; the port bound, or -1 with *why filled.
int web_server_bind(const WebServerOptions& options, std::string* why);
// Serves until web_server_stop (from another thread or a signal watcher).
void web_server_run();
void web_server_stop();
