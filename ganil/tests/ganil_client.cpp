// Test support for the GANIL link; see ganil_client.h.
#include "ganil/tests/ganil_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "core/byteorder.h"
#include "testkit/testkit.h"

namespace {

// Clamps the time left to 0 once the deadline has passed, since a negative poll timeout would wait
// forever instead of returning at once.
int gc_left_ms(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Each word takes 4 bytes written by be::store32, so {1, P, Q} gives a 12-byte message.
Bytes gc_words(std::initializer_list<std::uint32_t> words) {
  Bytes out(words.size() * 4);
  std::size_t at = 0;
  for (auto w : words) {
    be::store32(&out[at], w);
    at += 4;
  }
  return out;
}

Bytes gc_addr_request(std::uint8_t command) {
  Bytes out(24, 0);
  out[15] = command;
  return out;
}

// Returns -1 when the socket cannot be made or the connect fails, closing the socket in the second
// case so no descriptor is left open.
int gc_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a write to a closed peer
// into an error here instead of SIGPIPE.
bool gc_send(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline bounds the whole read, not each poll, and a timeout, peer close or error returns
// the bytes got so far, so callers must check the size.
Bytes gc_recv(int fd, std::size_t n, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, gc_left_ms(end)) <= 0) break;
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Discards whatever data arrives and keeps reading; true only on end of stream or a reset, false
// on timeout or any other error.
bool gc_closed_by_peer(int fd, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, gc_left_ms(end)) <= 0) return false;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

// True only if nothing becomes readable, including a close by the peer, for the whole duration.
bool gc_silent_for(int fd, std::chrono::milliseconds duration) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(duration.count())) == 0;
}

// Flushes first so earlier buffered output still goes to the real stdout; saved_ keeps that
// descriptor for the destructor.
StdoutCapture::StdoutCapture() : path_(testkit_dir() + "/stdout") {
  std::fflush(stdout);
  saved_ = dup(1);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  dup2(fd, 1);
  close(fd);
}

// A failure's details went into the capture with the rest: give them back.
StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  if (::testing::Test::HasFailure()) {
    std::string all = text();
    std::printf("---- standard output of the failed test (%s) ----\n", path_.c_str());
    std::fwrite(all.data(), 1, all.size(), stdout);
    if (!all.empty() && all.back() != '\n') std::putchar('\n');
    std::printf("---- end of the standard output ----\n");
    std::fflush(stdout);
  }
}

std::string StdoutCapture::text() const {
  // Flushes so text written through stdio is in the file before it is read.
  std::fflush(stdout);
  std::ifstream in(path_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool StdoutCapture::wait_for(const std::string& needle, std::chrono::milliseconds deadline) const {
  return testkit_wait_until([&] { return text().find(needle) != std::string::npos; }, deadline);
}

int StdoutCapture::count(const std::string& needle) const {
  std::string all = text();
  int found = 0;
  // Counts matches that do not overlap: the search resumes after each match, so "aa" is found
  // twice in "aaaa".
  for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) found++;
  return found;
}

bool gc_link_waits_for_frame(const StdoutCapture& out, std::chrono::milliseconds deadline) {
  return testkit_wait_until(
      [&] {
        std::string all = out.text();
        // Only the last lines matter: the link is waiting when its last waiting line comes after
        // its last finishing line.
        auto waiting = all.rfind("Thread_Send waiting\n");
        auto finishing = all.rfind("Thread_Send finishing\n");
        return waiting != std::string::npos && (finishing == std::string::npos || waiting > finishing);
      },
      deadline);
}
