// TcpClose: ends a GANIL link connection (see tcp.h).
#include "ganil/tcp.h"

#include <sys/socket.h>
#include <unistd.h>

int TcpClose(int* socket) {
  shutdown(*socket, SHUT_RDWR);
  if (close(*socket) != 0) return TCP_E_CLOSE;
  *socket = -1;
  return 0;
}
