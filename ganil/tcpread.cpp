// TcpRead: reads an exact number of bytes from a GANIL link connection
// (see tcp.h).
#include "ganil/tcp.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

int TcpRead(int* socket, void* buffer, int length, int* count, int timeout) {
  if (!count) return TCP_E_ARGUMENT;
  *count = 0;
  if (TcpWind <= 0) TcpWind = TCP_WIND_DEFAULT;
  if (length < 0) return TCP_E_ARGUMENT;
  auto* next = static_cast<char*>(buffer);
  int missing = length;
  // At least one round, so a read of 0 bytes asks the peer too (and gets 0).
  do {
    int chunk = std::min(missing, TcpWind);
    if (timeout != 0) {
      int rc = tcp_wait_ready(*socket, POLLIN, timeout);
      if (rc != 0) return rc;
    }
    // A zero-length recv() blocks on Linux until data arrives; the caller
    // asked for nothing, so it must not wait for the peer.
    int flags = chunk == 0 ? MSG_DONTWAIT : 0;
    ssize_t got;
    do {
      got = recv(*socket, next, static_cast<size_t>(chunk), flags);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return TCP_E_RECV;
    *count += static_cast<int>(got);
    next += got;
    missing -= static_cast<int>(got);
  } while (missing > 0);
  return 0;
}
