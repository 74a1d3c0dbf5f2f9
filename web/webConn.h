// webConn: dacqweb's connections, from accept to close: cpp-httplib parses
// and answers each request, but a connection reaches one of its workers only
// once its request has come whole.
//
// DESIGN: one gate thread holds every connection that is waiting for a
// request (new, or kept alive between requests) in a single poll(2) set and
// gathers the request's head, and its body when the head gives a
// Content-Length within the body limit, into the connection's buffer. A
// connection whose request is complete goes to the queue of the worker pool;
// a worker runs httplib's request handling on a stream that reads from that
// buffer first, then hands the connection back to the gate for the next
// request. So a client that sends a request a byte at a time, or says
// nothing, costs a slot in the gate's set and never a worker, and each
// request must arrive whole within its deadline (408 and closed otherwise).
// The gate keeps at most a fixed number of connections; one more drops the
// one closest to its deadline. Only a worker writes an answer; only the gate
// waits for a request. Waits are poll(2) on the sockets and an eventfd, with
// the nearest deadline as timeout: no thread spins.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

struct WebConnLimits {
  int threads = 8;                                // workers
  std::chrono::milliseconds request{5000};        // a request's head and body, from its first byte
  std::chrono::milliseconds idle{2000};           // a kept-alive connection until the next request begins
  std::chrono::milliseconds socket{5000};         // one write (or a body read past the gathered bytes)
  int keep_alive_max = 100;                       // requests on one connection
  std::size_t connections_max = 512;              // connections waiting for a request
  std::size_t head_max = 16 * 1024;               // bytes of a request head (431 beyond)
  std::size_t body_max = 64 * 1024;               // bodies gathered by the gate at most
};

class WebHttpServer : public httplib::Server {
 public:
  // Before listening.
  void web_limits(const WebConnLimits& limits);
  // Connections the gate holds now (waiting for a request).
  std::size_t web_waiting() const;

 private:
  friend struct WebConnPool;
  // A worker's part: the request gathered on the connection, answered;
  // false when the connection must be closed afterwards.
  bool web_serve(struct WebConn& conn, bool last);
  bool process_and_close_socket(socket_t sock) override;
};
