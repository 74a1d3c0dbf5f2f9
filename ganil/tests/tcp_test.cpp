// TCP stream helpers: result codes, exact-length reads and writes, timeouts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ganil/tcp.h"

namespace {

// Port of a bound socket, in host order; the result of getsockname is not checked, so a failing or
// unbound fd gives 0.
int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A connected pair made with the helpers themselves: listen on a free port,
// connect, accept.
struct Pair {
  int listener = 0;
  int client = -1;
  int server = -1;
  // The client connects before the accept: the kernel completes the connection into the listener's
  // backlog, so the accept (5 fifths, 1 s) finds it waiting. A handle of 0 asks TcpOpen to listen;
  // a handle holding the listener asks it to accept.
  Pair() {
    EXPECT_EQ(TcpOpen(&listener, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(TcpOpen(&client, "127.0.0.1", 0, local_port(listener), 0), 0);
    server = listener;
    EXPECT_EQ(TcpOpen(&server, nullptr, 0, 0, 5), 0);
  }
  ~Pair() {
    for (int* fd : {&listener, &client, &server})
      if (*fd >= 0) close(*fd);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TcpTimeout, FifthsOfASecond) {
  struct Case {
    int fifths;
    long long micros;
  };
  // Each case is fifths × 200000 µs: 12 fifths give 12 × 0.2 s = 2.4 s.
  constexpr std::array cases{Case{0, 0}, Case{1, 200000}, Case{4, 800000}, Case{5, 1000000},
                             Case{12, 2400000}, Case{15, 3000000}, Case{75, 15000000}};
  for (const auto& c : cases) EXPECT_EQ(TcpTimeoutMicros(c.fifths), c.micros) << "timeout " << c.fifths;
}

TEST(TcpOpen, ListensAcceptsAndConnects) {
  Pair pair;
  EXPECT_GT(pair.listener, 0);
  EXPECT_GE(pair.client, 0);
  EXPECT_NE(pair.server, pair.listener) << "accept puts the connection in place of the listener";
  int wind = 0;
  socklen_t len = sizeof wind;
  getsockopt(pair.listener, SOL_SOCKET, SO_RCVBUF, &wind, &len);
  EXPECT_GE(wind, TcpWind) << "receive buffer of TcpWind bytes (the kernel may double it)";
}

TEST(TcpOpen, AcceptTimesOutWhenNobodyConnects) {
  int listener = 0;
  ASSERT_EQ(TcpOpen(&listener, nullptr, 0, 0, 0), 0);
  int sock = listener;
  auto start = std::chrono::steady_clock::now();
  // With a timeout of 1 fifth the accept gives up after at least 0.2 s and leaves sock holding the
  // listener, which the caller still closes.
  EXPECT_EQ(TcpOpen(&sock, nullptr, 0, 0, 1), TCP_E_TIMEOUT);
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_EQ(sock, listener);
  close(listener);
}

TEST(TcpOpen, FailureCodes) {
  int busy = 0;
  ASSERT_EQ(TcpOpen(&busy, nullptr, 0, 0, 0), 0);
  int again = 0;
  // The port is taken from busy itself, so the bind conflict is certain.
  EXPECT_EQ(TcpOpen(&again, nullptr, local_port(busy), 0, 0), TCP_E_BIND) << "port already listened on";
  EXPECT_EQ(again, 0);

  int plain = socket(AF_INET, SOCK_STREAM, 0);
  int sock = plain;
  EXPECT_EQ(TcpOpen(&sock, nullptr, 0, 0, 0), TCP_E_ACCEPT) << "accept on a socket that does not listen";
  close(plain);

  // Bound without listening: connections are refused, and the port stays
  // ours (a closed one could be taken by a test running beside this one).
  int unheard = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // A zero address and port bind to any interface on a port the kernel picks, which local_port
  // then reads.
  ASSERT_EQ(bind(unheard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  int refused = -1;
  EXPECT_EQ(TcpOpen(&refused, "127.0.0.1", 0, local_port(unheard), 0), TCP_E_CONNECT);
  EXPECT_EQ(refused, -1);
  close(unheard);
  close(busy);

  int bad = -1;
  EXPECT_EQ(TcpOpen(&bad, "1nonsense", 0, 3001, 0), TCP_E_HOST) << "begins with a number, so must be dotted";
}

TEST(TcpOpen, HostNameIsResolved) {
  int listener = 0;
  ASSERT_EQ(TcpOpen(&listener, nullptr, 0, 0, 0), 0);
  int client = -1;
  EXPECT_EQ(TcpOpen(&client, "localhost", 0, local_port(listener), 0), 0);
  close(client);
  close(listener);
}

TEST(TcpClose, ClosesAndForgetsTheSocket) {
  Pair pair;
  EXPECT_EQ(TcpClose(&pair.client), 0);
  EXPECT_EQ(pair.client, -1);
  int bad = 1000;
  // fd 1000 is not opened by this test, so close fails on it.
  EXPECT_EQ(TcpClose(&bad), TCP_E_CLOSE);
  EXPECT_EQ(bad, 1000) << "left unchanged when the close fails";
}

TEST(TcpRead, ReadsExactlyAcrossChunks) {
  Pair pair;
  std::array<char, 10> sent{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(send(pair.client, sent.data(), sent.size(), 0), 10);
  TcpWind = 3;  // four rounds of at most 3 bytes
  std::array<char, 10> got{};
  int count = -1;
  EXPECT_EQ(TcpRead(&pair.server, got.data(), 10, &count, 5), 0);
  // TcpWind is global and read by every later test: it is put back right after the read, before
  // the checks.
  TcpWind = TCP_WIND_DEFAULT;
  EXPECT_EQ(count, 10);
  EXPECT_EQ(got, sent);
}

TEST(TcpRead, ArgumentChecks) {
  Pair pair;
  char buf[4];
  EXPECT_EQ(TcpRead(&pair.server, buf, 4, nullptr, 0), TCP_E_ARGUMENT);
  int count = 7;
  // A window of 0 shows that the reset happens even when the length is then rejected: the call
  // fails on -1, yet count is set to 0 and TcpWind is back to its default.
  TcpWind = 0;
  EXPECT_EQ(TcpRead(&pair.server, buf, -1, &count, 0), TCP_E_ARGUMENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(TcpWind, TCP_WIND_DEFAULT) << "a window of 0 or below is reset first";
  count = 7;
  EXPECT_EQ(TcpWrite(&pair.client, buf, -1, &count, 0), TCP_E_ARGUMENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(TcpWrite(&pair.client, buf, 4, nullptr, 0), TCP_E_ARGUMENT);
}

TEST(TcpRead, ZeroLengthAsksOnceAndReportsEndOfStream) {
  Pair pair;
  char buf[1];
  int count = -1;
  // Asking for no bytes still makes one receive; its 0 return counts as the peer closing, hence
  // TCP_E_RECV with nothing counted.
  EXPECT_EQ(TcpRead(&pair.server, buf, 0, &count, 0), TCP_E_RECV);
  EXPECT_EQ(count, 0);
}

TEST(TcpWrite, ZeroLengthSucceeds) {
  Pair pair;
  char buf[1] = {0};
  int count = -1;
  EXPECT_EQ(TcpWrite(&pair.client, buf, 0, &count, 5), 0);
  EXPECT_EQ(count, 0);
}

TEST(TcpRead, PeerClosingHalfWayKeepsTheCount) {
  Pair pair;
  std::array<char, 6> half{'a', 'b', 'c', 'd', 'e', 'f'};
  int count = -1;
  ASSERT_EQ(TcpWrite(&pair.client, half.data(), 6, &count, 5), 0);
  ASSERT_EQ(count, 6);
  close(pair.client);
  pair.client = -1;
  std::array<char, 12> got{};
  // The 12-byte read (15 fifths, 3 s) meets end of stream after 6 bytes: the error is returned,
  // but count and the buffer keep what arrived.
  EXPECT_EQ(TcpRead(&pair.server, got.data(), 12, &count, 15), TCP_E_RECV);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::string(got.data(), 6), "abcdef");
}

TEST(TcpRead, TimeoutBoundsTheWait) {
  Pair pair;
  char buf[4];
  int count = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TcpRead(&pair.server, buf, 4, &count, 2), TCP_E_TIMEOUT);
  double waited = seconds_since(start);
  // 2 fifths make 0.4 s; the 5 s bound only catches a wait that never ends.
  EXPECT_GE(waited, 0.4);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(count, 0);
}

TEST(TcpRead, TimeoutBoundsEachRoundNotTheWhole) {
  Pair pair;
  char buf[8];
  int count = -1;
  // Two bytes arrive, then nothing: the wait for the rest expires.
  ASSERT_EQ(send(pair.client, "xy", 2, 0), 2);
  // The timeout applies per receive: the first round returns "xy" at once and the next waits 0.2 s
  // for the other 6 bytes, so the count of 2 survives the timeout.
  EXPECT_EQ(TcpRead(&pair.server, buf, 8, &count, 1), TCP_E_TIMEOUT);
  EXPECT_EQ(count, 2);
}

TEST(TcpWrite, PeerGoneIsACodeNotASignal) {
  Pair pair;
  close(pair.server);
  pair.server = -1;
  static char block[65536];
  int rc = 0;
  int count = 0;
  // The first sends may still land in the buffers; the reset makes a later
  // one fail. SIGPIPE is left at its default: it would kill the test.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // Up to 50 writes of 64 KiB (3.2 MiB) exceed what the socket buffers absorb, so the reset from
  // the closed peer must surface within the loop; it stops at the first nonzero code.
  for (int i = 0; i < 50 && rc == 0; i++) rc = TcpWrite(&pair.client, block, sizeof block, &count, 5);
  EXPECT_EQ(rc, TCP_E_SEND);
}

}  // namespace
