// TcpOpen: the listening, accepting and connecting end of the GANIL link's
// TCP streams (see tcp.h), and the readiness wait the other helpers share.
#include "ganil/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int TcpWind = TCP_WIND_DEFAULT;

namespace {

// Buffers of TcpWind bytes and address reuse, as for every socket created here.
void tcp_set_options(int fd) {
  int wind = TcpWind;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wind, sizeof wind);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wind, sizeof wind);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

sockaddr_in tcp_any_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int tcp_listen(int* socket, int local_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TCP_E_SOCKET;
  tcp_set_options(fd);
  sockaddr_in addr = tcp_any_address(local_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return TCP_E_BIND;
  }
  if (listen(fd, 5) != 0) {
    close(fd);
    return TCP_E_LISTEN;
  }
  *socket = fd;
  return 0;
}

// Errors after which the listening socket is still sound and another accept
// may succeed: a connection that died in the queue, an interrupted call, and
// the network errors Linux hands on from the pending connection. Treating
// them as failures would end the readout because one GANIL host reset early.
bool tcp_accept_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int tcp_accept(int* socket, int timeout) {
  int listener = *socket;
  for (;;) {
    if (timeout != 0) {
      int rc = tcp_wait_ready(listener, POLLIN, timeout);
      if (rc != 0) return rc;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      *socket = fd;
      return 0;
    }
    if (!tcp_accept_transient(errno)) return TCP_E_ACCEPT;
  }
}

// A text that begins with a non-zero number is a dotted address; anything
// else (0.1.2.3 included) is looked up as a host name.
int tcp_resolve(const char* host, in_addr* out) {
  if (std::atoi(host) > 0) return inet_aton(host, out) ? 0 : TCP_E_HOST;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return TCP_E_HOST;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int tcp_connect(int* socket, const char* host, int remote_port) {
  in_addr address{};
  if (tcp_resolve(host, &address) != 0) return TCP_E_HOST;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TCP_E_SOCKET;
  tcp_set_options(fd);
  sockaddr_in local = tcp_any_address(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return TCP_E_BIND;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = address;
  remote.sin_port = htons(static_cast<uint16_t>(remote_port));
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return TCP_E_CONNECT;
  }
  *socket = fd;
  return 0;
}

}  // namespace

int tcp_wait_ready(int fd, short events, int timeout) {
  if (timeout < 0) return TCP_E_TIMEOUT;  // no negative wait exists
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::microseconds(TcpTimeoutMicros(timeout));
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (n > 0) return (p.revents & POLLNVAL) ? TCP_E_TIMEOUT : 0;
    if (n == 0 && clock::now() >= deadline) return TCP_E_TIMEOUT;
    if (n < 0 && errno != EINTR) return TCP_E_TIMEOUT;
  }
}

int TcpOpen(int* socket, const char* host, int local_port, int remote_port, int timeout) {
  if (timeout < 0) timeout = 0;
  if (host) return tcp_connect(socket, host, remote_port);
  if (*socket == 0) return tcp_listen(socket, local_port);
  return tcp_accept(socket, timeout);
}
