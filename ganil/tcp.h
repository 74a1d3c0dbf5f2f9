// TCP stream helpers of the GANIL link: listen, accept or connect
// (TcpOpen), move an exact number of bytes with an optional timeout
// (TcpRead, TcpWrite) and shut a connection down (TcpClose).
//
// They never print, except TcpWrite's diagnostic when send() fails, and
// report failures as codes (TCP_E_*) that callers print as "code 0x%x".
// The socket is passed by address because TcpOpen and TcpClose replace it.
//
// Timeouts are counted in fifths of a second: t waits t / 5 seconds plus
// (t % 5) * 200000 microseconds; 0 waits without limit. A timeout bounds each
// wait for readiness, not the whole transfer.
#pragma once

// Receive and send buffer size of every socket TcpOpen creates, and the
// largest chunk one recv/send call moves. Reset to 16384 by TcpRead and
// TcpWrite when found at 0 or below.
extern int TcpWind;

constexpr int TCP_WIND_DEFAULT = 16384;

constexpr int TCP_E_HOST = 0x10001;      // host name could not be resolved
constexpr int TCP_E_SOCKET = 0x10002;    // socket could not be created
constexpr int TCP_E_BIND = 0x10003;      // bind failed
constexpr int TCP_E_LISTEN = 0x10004;    // listen failed
constexpr int TCP_E_ACCEPT = 0x10005;    // accept failed (not EAGAIN)
constexpr int TCP_E_CONNECT = 0x10006;   // connect failed
constexpr int TCP_E_CLOSE = 0x10007;     // close failed
constexpr int TCP_E_RECV = 0x10008;      // peer closed the connection, or recv failed
constexpr int TCP_E_SEND = 0x10009;      // send failed (not EAGAIN)
constexpr int TCP_E_TIMEOUT = 0x1000A;   // wait for readiness failed or expired
constexpr int TCP_E_ARGUMENT = 0x1000C;  // no count variable, or a negative length

// The wait of one round in microseconds for a timeout in fifths of a second.
constexpr long long TcpTimeoutMicros(int fifths) {
  return static_cast<long long>(fifths / 5) * 1000000 + static_cast<long long>(fifths % 5) * 200000;
}

// *socket == 0, host null: create a listening socket on local_port (0 lets
//   the system pick one) and store it in *socket.
// *socket != 0, host null: accept one connection on the listening socket
//   *socket and store the connection in *socket (keep your own copy of the
//   listening socket); timeout bounds the wait, a negative one is taken as 0.
// host given: connect to host:remote_port; a host text that begins with a
//   non-zero number is a dotted address, anything else a host name.
int TcpOpen(int* socket, const char* host, int local_port, int remote_port, int timeout);

// Shuts both directions down and closes; *socket becomes -1 (unchanged when
// the close fails).
int TcpClose(int* socket);

// Reads exactly length bytes; *count receives the bytes actually read.
int TcpRead(int* socket, void* buffer, int length, int* count, int timeout);

// Writes exactly length bytes; *count receives the bytes actually written.
// Meant for non-blocking sockets: a full send buffer is retried.
int TcpWrite(int* socket, const void* buffer, int length, int* count, int timeout);

// Waits until fd is ready for events (POLLIN or POLLOUT) for at most timeout
// fifths of a second (timeout > 0; a negative one fails at once). 0 when
// ready, else TCP_E_TIMEOUT.
int tcp_wait_ready(int fd, short events, int timeout);
