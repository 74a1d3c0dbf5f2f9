// TcpWrite: writes an exact number of bytes to a GANIL link connection
// (see tcp.h).
#include "ganil/tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

int TcpWrite(int* socket, const void* buffer, int length, int* count, int timeout) {
  if (!count) return TCP_E_ARGUMENT;
  *count = 0;
  if (TcpWind <= 0) TcpWind = TCP_WIND_DEFAULT;
  if (length < 0) return TCP_E_ARGUMENT;
  const auto* next = static_cast<const char*>(buffer);
  int missing = length;
  do {
    int chunk = std::min(missing, TcpWind);
    if (timeout != 0) {
      int rc = tcp_wait_ready(*socket, POLLOUT, timeout);
      if (rc != 0) return rc;
    }
    // MSG_NOSIGNAL: a peer that went away is a code here, never a SIGPIPE.
    ssize_t sent = send(*socket, next, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (sent < 0) {
      int err = errno;
      std::printf("TcpWrite() : send() returns %d with errno=%d\n", static_cast<int>(sent), err);
      std::fflush(stdout);
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return TCP_E_SEND;
    }
    *count += static_cast<int>(sent);
    next += sent;
    missing -= static_cast<int>(sent);
  } while (missing > 0);
  return 0;
}
