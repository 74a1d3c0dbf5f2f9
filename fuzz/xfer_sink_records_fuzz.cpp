// xfer-sink's record reader on any byte stream: the input, after a few bytes
// of settings (mode, output, roll size, close-after), is what a client sends
// on one connection. The connection runs as in the tool, over a socket pair
// whose other end writes the stream, reads the acknowledgements and closes.
#define main xfer_sink_main
#include "tools/xfer-sink/xfer-sink.cpp"
#undef main

#include "fuzz/fuzzkit.h"

namespace {

std::string out_base;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  out_base = fuzzkit_private_node() + "/out";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Mode = in.u8() % 8;
  const std::uint8_t flags = in.u8();
  OutputBase = (flags & 1) ? out_base : std::string();
  KeepRecords = flags & 2;
  Quiet = flags & 4;
  RollSize = (flags & 8) ? in.u16() : 0;
  CloseAfter = (flags & 16) ? in.u8() : 0;
  AckEvery = (flags & 32) ? in.u8() : 0;
  AckStatus = in.u8();

  FuzzPeer client(in.rest());
  Connection(client.fd(), 1).run();
  close(client.fd());

  if (!OutputBase.empty()) fuzzkit_remove_objects("out.");
  return 0;
}
