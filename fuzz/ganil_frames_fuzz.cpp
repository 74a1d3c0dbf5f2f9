// ganil-peer's readers on any bytes from the readout: the reply to a
// command, then frames until the stream ends, as the tool receives them, on
// one end of a socket pair whose other end sends the input and closes.
#define main ganil_peer_main
#include "tools/ganil-peer/ganil-peer.cpp"
#undef main

#include "fuzz/fuzzkit.h"

namespace {

FILE* out = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  out = std::fopen("/dev/null", "w");
  return out ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Options options;
  options.blocks = in.flag();
  FuzzPeer readout(in.rest());
  int fd = readout.fd();
  std::uint32_t words[3];
  int count = 0;
  if (peer_read_reply(&fd, words, &count) == 0) {
    Counts counts;
    peer_receive(&fd, options, out, &counts);
  }
  if (fd >= 0) TcpClose(&fd);
  return 0;
}
