// The GANIL link's readers on any bytes from the GANIL host: the data
// service's command loop and the address service's exchange, each on one
// end of a socket pair whose other end sends the input, reads the replies
// and closes. A start after an initialise hands the connection to the data
// transfer, which waits for blocks rather than reading: the stream ends
// before such a start.
#include "ganil/GANILtransfer.cpp"

#include "fuzz/fuzzkit.h"

namespace {

// Bytes of the stream up to a start that would begin a data transfer.
std::size_t before_data_transfer(const std::vector<std::uint8_t>& stream) {
  bool initialised = false;
  for (std::size_t at = 0; at + MSG_LEN <= stream.size(); at += MSG_LEN) {
    const std::uint32_t code = be::load32(stream.data() + at);
    if (code == CMD_START && initialised) return at;
    if (code == CMD_INIT) initialised = true;
    if (code == CMD_END_CONNECTION || code == CMD_END_SERVICE) break;
  }
  return stream.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const bool address_service = in.flag();
  std::vector<std::uint8_t> stream = in.rest();
  if (!address_service) stream.resize(before_data_transfer(stream));

  FuzzPeer host(std::move(stream));
  int conn = host.fd();
  set_nonblocking(conn);
  if (address_service) {
    addr_exchange(&conn);
  } else {
    BufSize = 0;
    command_loop(&conn);
  }
  if (conn >= 0) TcpClose(&conn);
  return 0;
}
