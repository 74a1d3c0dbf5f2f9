// The transfer client's acknowledgement reader (mode 1) on any answer from
// the server: a server on the loopback interface takes one connection per
// input, sends the input as its whole answer and closes. Each record's
// result must be the status word of its 32-byte acknowledgement, or -1 once
// the answer runs out; the client never waits for more than the server sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fuzz/fuzzkit.h"
#include "core/byteorder.h"
#include "transfer/transfer.h"

namespace {

int listener = -1;
int port = 0;

void server(std::vector<std::uint8_t> answer) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t w = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  shutdown(fd, SHUT_WR);
  char records[65536];
  while (recv(fd, records, sizeof records, 0) > 0) {
  }
  close(fd);
}

// What record i must return: its acknowledgement's status, -1 without one.
int expected(const std::vector<std::uint8_t>& answer, std::size_t record) {
  const std::size_t at = 32 * record;
  return at + 32 <= answer.size() ? be::load16(answer.data() + at + 2) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    std::abort();
  port = ntohs(sa.sin_port);
  transferSetUser(0);
  transferMode(1);
  transferPort(port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int block_size = 32 + static_cast<int>(in.u16() % 2048);
  const int records = 1 + in.u8() % 8;
  const std::vector<std::uint8_t> answer = in.rest();
  transferBlockSize(block_size);
  std::vector<unsigned char> block(static_cast<std::size_t>(block_size - 32), 0xA5);

  std::thread peer(server, answer);
  int rc = transferInit("127.0.0.1");
  if (rc != expected(answer, 0)) {
    std::fprintf(stderr, "transfer_ack: opening record gave %d, expected %d\n", rc, expected(answer, 0));
    std::abort();
  }
  for (int r = 1; r <= records && rc >= 0; ++r) {
    rc = transferTxData(block.data(), 1 + r % 4, block_size - 32);
    if (rc != expected(answer, static_cast<std::size_t>(r))) {
      std::fprintf(stderr, "transfer_ack: record %d gave %d, expected %d\n", r, rc,
                   expected(answer, static_cast<std::size_t>(r)));
      std::abort();
    }
  }
  transferClose();
  peer.join();
  return 0;
}
