// dacqweb's connections (see webConn.h): the gate that gathers requests and
// the worker pool that answers them.
#include "web/webConn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using WebClock = std::chrono::steady_clock;

struct WebConn {
  int fd = -1;
  std::string in;            // bytes read and not yet taken by httplib
  std::size_t taken = 0;     // of in
  WebClock::time_point deadline;
  bool started = false;      // a byte of the current request has come
  int served = 0;            // requests answered on this connection
  ~WebConn() {
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
  std::size_t buffered() const { return in.size() - taken; }
};

namespace {

using WebConnPtr = std::unique_ptr<WebConn>;

int web_wait_ms(WebClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WebClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// poll for one event on one socket until the deadline; true when it came.
bool web_poll(int fd, short events, WebClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, web_wait_ms(deadline));
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Case-insensitive "name:" at the start of a header line.
bool web_header_is(const std::string& head, std::size_t at, const char* name) {
  for (std::size_t i = 0; name[i]; i++, at++) {
    if (at >= head.size() || std::tolower(static_cast<unsigned char>(head[at])) != name[i]) return false;
  }
  return true;
}

// Where the request gathered in conn ends, 0 while it is incomplete; the
// head alone when its body is not one the gate waits for (chunked, an
// Expect, beyond body_max: httplib reads or refuses those).
std::size_t web_request_end(const WebConn& c, std::size_t body_max) {
  const std::string& in = c.in;
  std::size_t end = in.find("\r\n\r\n", c.taken);
  if (end == std::string::npos) return 0;
  end += 4;
  std::size_t length = 0;
  for (std::size_t line = in.find("\r\n", c.taken); line != std::string::npos && line + 2 < end;
       line = in.find("\r\n", line + 2)) {
    std::size_t at = line + 2;
    if (web_header_is(in, at, "expect:") || web_header_is(in, at, "transfer-encoding:")) return end;
    if (web_header_is(in, at, "content-length:")) {
      length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
      if (length > body_max) return end;
    }
  }
  return in.size() >= end + length ? end + length : 0;
}

// A short answer the gate gives without a worker, as far as the socket takes it.
void web_gate_answer(int fd, const char* status) {
  std::string text = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  [[maybe_unused]] ssize_t n = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// httplib's view of a connection: reads the gathered bytes first, then the
// socket until the request's deadline; writes wait at most the socket
// timeout for room.
class WebStream : public httplib::Stream {
 public:
  WebStream(WebConn& conn, std::chrono::milliseconds socket) : c_(conn), socket_(socket) {}
  bool is_readable() const override { return c_.buffered() > 0 || web_poll(c_.fd, POLLIN, c_.deadline); }
  bool is_writable() const override {
    pollfd p{c_.fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(socket_.count()));
    return n > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.buffered() == 0) {
      c_.in.clear();
      c_.taken = 0;
      if (!web_poll(c_.fd, POLLIN, c_.deadline)) return -1;
      char chunk[4096];
      ssize_t n = recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return n;
      c_.in.assign(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, c_.buffered());
    std::memcpy(ptr, c_.in.data() + c_.taken, n);
    c_.taken += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = send(c_.fd, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!web_poll(c_.fd, POLLOUT, WebClock::now() + socket_)) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { name(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name(getsockname, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  void name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    char text[INET6_ADDRSTRLEN] = {};
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }
  WebConn& c_;
  std::chrono::milliseconds socket_;
};

}  // namespace

// --- Module state: one gate and one pool per process --------------------------------
// Written under mutex by the accept thread (handing in), the workers (handing
// back, taking work) and shutdown; the gate's own set is the gate thread's alone.
struct WebConnPool {
  WebHttpServer* server = nullptr;
  WebConnLimits limits;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::vector<WebConnPtr> incoming;  // for the gate
  std::deque<WebConnPtr> work;       // for the workers
  std::atomic<std::size_t> waiting{0};
  bool stopping = false;
  int wake = -1;                     // eventfd: the gate has something to take in
  std::thread gate;
  std::vector<std::thread> workers;

  void start(WebHttpServer* s) {
    server = s;
    stopping = false;
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gate = std::thread([this] { run_gate(); });
    for (int i = 0; i < limits.threads; i++) workers.emplace_back([this] { run_worker(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
    }
    poke();
    work_ready.notify_all();
    if (gate.joinable()) gate.join();
    for (std::thread& t : workers) t.join();
    workers.clear();
    std::lock_guard<std::mutex> hold(mutex);
    incoming.clear();
    work.clear();
    if (wake >= 0) close(wake);
    wake = -1;
  }

  void poke() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  // A connection waiting for its (next) request: a new one gets the whole
  // request time from now, a kept-alive one the idle time until it begins.
  void to_gate(WebConnPtr c, bool fresh) {
    c->started = c->buffered() > 0;
    c->deadline = WebClock::now() + (fresh || c->started ? limits.request : limits.idle);
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (stopping) return;
      incoming.push_back(std::move(c));
    }
    poke();
  }

  void run_worker() {
    for (;;) {
      WebConnPtr c;
      {
        std::unique_lock<std::mutex> hold(mutex);
        work_ready.wait(hold, [&] { return !work.empty() || stopping; });
        if (stopping) return;
        c = std::move(work.front());
        work.pop_front();
      }
      bool last = c->served + 1 >= limits.keep_alive_max;
      if (server->web_serve(*c, last) && !last) {
        c->served++;
        // What httplib took is gone; a pipelined request may follow.
        c->in.erase(0, c->taken);
        c->taken = 0;
        to_gate(std::move(c), false);
      }
    }
  }

  void run_gate() {
    std::vector<WebConnPtr> held;
    std::vector<pollfd> polls;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (stopping) return;
        for (WebConnPtr& c : incoming) held.push_back(std::move(c));
        incoming.clear();
      }
      // Too many waiting: the ones nearest their deadline go first.
      if (held.size() > limits.connections_max) {
        std::sort(held.begin(), held.end(), [](const WebConnPtr& a, const WebConnPtr& b) { return a->deadline > b->deadline; });
        held.resize(limits.connections_max);
      }
      // Requests already whole (pipelined) go at once.
      pass_complete(held);
      waiting.store(held.size());
      polls.assign(1, pollfd{wake, POLLIN, 0});
      WebClock::time_point next = WebClock::time_point::max();
      for (const WebConnPtr& c : held) {
        polls.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      int timeout = next == WebClock::time_point::max() ? -1 : web_wait_ms(next);
      if (poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) continue;
      if (polls[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake, &count, sizeof count);
      }
      WebClock::time_point now = WebClock::now();
      for (std::size_t i = 0; i < held.size(); i++) {
        WebConn& c = *held[i];
        if (polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
          char chunk[4096];
          ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            held[i].reset();  // gone, or reset
            continue;
          }
          if (n > 0) {
            if (!c.started) {
              c.started = true;
              c.deadline = now + limits.request;
            }
            c.in.append(chunk, static_cast<std::size_t>(n));
          }
        }
        if (c.in.find("\r\n\r\n", c.taken) == std::string::npos && c.buffered() > limits.head_max) {
          web_gate_answer(c.fd, "431 Request Header Fields Too Large");
          held[i].reset();
        } else if (now >= c.deadline && web_request_end(c, limits.body_max) == 0) {
          if (c.started) web_gate_answer(c.fd, "408 Request Timeout");
          held[i].reset();
        }
      }
      held.erase(std::remove(held.begin(), held.end(), nullptr), held.end());
    }
  }

  void pass_complete(std::vector<WebConnPtr>& held) {
    bool passed = false;
    for (WebConnPtr& c : held) {
      if (!c || web_request_end(*c, limits.body_max) == 0) continue;
      std::lock_guard<std::mutex> hold(mutex);
      work.push_back(std::move(c));
      passed = true;
    }
    if (!passed) return;
    held.erase(std::remove(held.begin(), held.end(), nullptr), held.end());
    work_ready.notify_all();
  }
};

namespace {

WebConnPool pool;

// httplib hands each accepted socket to its task queue; this one passes it
// to the gate at once (in the accept thread) and stops the gate and the
// workers when the server stops.
class WebConnQueue : public httplib::TaskQueue {
 public:
  explicit WebConnQueue(WebHttpServer* server) { pool.start(server); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { pool.stop(); }
};

}  // namespace

void WebHttpServer::web_limits(const WebConnLimits& limits) {
  pool.limits = limits;
  new_task_queue = [this] { return new WebConnQueue(this); };
}

std::size_t WebHttpServer::web_waiting() const { return pool.waiting.load(); }

bool WebHttpServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<WebConn>();
  c->fd = sock;
  pool.to_gate(std::move(c), true);
  return true;
}

bool WebHttpServer::web_serve(WebConn& conn, bool last) {
  WebStream stream(conn, pool.limits.socket);
  bool closed = false;
  bool ok = process_request(stream, last, closed, nullptr);
  return ok && !closed;
}
