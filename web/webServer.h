// webServer: dacqweb's HTTP side: the pages, the JSON API, the event stream
// and /metrics, and the rules for control (a token in a header, POST only,
// the browser's origin checked).
//
// DESIGN: a fixed pool of worker threads serves every connection; the queue
// in front of it is bounded, so a flood of connections waits in the kernel's
// listen backlog rather than in memory. Every socket read and write has a
// timeout, so a client that stops reading or sends a request a byte at a
// time gives its thread back within seconds. Event streams hold a thread
// each for as long as they run, so at most half of the pool serves them; the
// rest always answers plain requests. A write to a client that went away
// fails and ends that response only (SIGPIPE is ignored).
#pragma once

#include <string>
#include <vector>

struct WebServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;                       // 0: any free port
  int threads = 8;
  std::string token;                  // "" : control and writes disabled
  std::vector<std::string> origins;   // extra origins allowed to POST
  std::string node;                   // VXDAQ_SHM_DIR, shown on the page
};

// Binds; the port bound, or -1 with *why filled.
int web_server_bind(const WebServerOptions& options, std::string* why);
// Serves until web_server_stop (from another thread or a signal watcher).
void web_server_run();
void web_server_stop();
