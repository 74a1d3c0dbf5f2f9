// ganil-feed: plays the readout side of the GANIL link with made-up blocks,
// so ganil-peer (or a real GANIL host) can be tried without a readout. It
// runs the link exactly as the readout's block dispatch would: one block in
// hand at a time, empty blocks pushed as empty frames. Usage text below.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <string>
#include <thread>
#include <vector>

#include "ganil/GANILtransfer.h"
#include "core/byteorder.h"
#include "tools/cli/cli.h"
#include "tools/ganil-peer/ganilTool.h"

namespace {

constexpr const char* USAGE = R"(usage: ganil-feed [options] [source]

Starts the GANIL link of a readout (address service and data service) with
the data source text source (default "ganil-feed"), prints the ports it
listens on, waits for a GANIL host to start a transfer, ships blocks, then
closes the transfer (an empty frame) and ends.

Block k (counted from 0) holds the 32-bit big-endian words (k << 16) | i for
i = 0, 1, ...; the rest of its 16372-byte frame part is zero.

Options:
  -n, --blocks N         blocks to ship (default 10)
  -s, --size BYTES       bytes per block, a multiple of 4 up to 16372
                         (default 16352, a block of the default 16384-byte
                         output buffer)
  -e, --empty-every K    push an empty block after every K blocks (default 0:
                         never)
  -i, --interval MS      pause between blocks (default 0)
  -t, --timeout SECONDS  give up when no transfer runs for this long
                         (default 60)
  -h, --help             this text

Ports: VXDAQ_GANIL_ADDR_PORT and VXDAQ_GANIL_DATA_PORT (default 3000 and
3001; 0 lets the system choose, the line "listening" tells which).

Output: the link's own lines, and
  listening: address port A, data port D
  shipped N blocks, M empty
Exit status: 0 all blocks shipped, 1 no transfer in time or the link could
not start, 2 a usage error.
)";

struct Options {
  std::string source = "ganil-feed";
  long blocks = 10;
  long size = 16352;
  long empty_every = 0;
  long interval_ms = 0;
  long timeout_s = 60;
};

// 0 to run, 2 after a usage error, -1 after --help.
int feed_parse(int argc, char** argv, Options* opt) {
  static const option longs[] = {{"blocks", required_argument, nullptr, 'n'},
                                 {"size", required_argument, nullptr, 's'},
                                 {"empty-every", required_argument, nullptr, 'e'},
                                 {"interval", required_argument, nullptr, 'i'},
                                 {"timeout", required_argument, nullptr, 't'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "n:s:e:i:t:h", longs, nullptr)) != -1) {
    switch (c) {
      case 'n':
        if (!cli_parse_long(optarg, 0, 1L << 30, &opt->blocks))
          return cli_usage_error("bad block count \"%s\"", optarg);
        break;
      case 's':
        if (!cli_parse_long(optarg, 4, GANIL_BLOCK_MAX, &opt->size) || opt->size % 4 != 0)
          return cli_usage_error("bad block size \"%s\"", optarg);
        break;
      case 'e':
        if (!cli_parse_long(optarg, 0, 1L << 30, &opt->empty_every)) return cli_usage_error("bad count \"%s\"", optarg);
        break;
      case 'i':
        if (!cli_parse_long(optarg, 0, 3600000, &opt->interval_ms))
          return cli_usage_error("bad interval \"%s\"", optarg);
        break;
      case 't':
        if (!cli_parse_long(optarg, 1, 86400, &opt->timeout_s)) return cli_usage_error("bad timeout \"%s\"", optarg);
        break;
      default:
        return ganil_tool_help(c, USAGE);
    }
  }
  return ganil_tool_operand(argc, argv, &opt->source);
}

// The services bind their ports in threads of their own, which a loaded
// machine may run later than the link's start-up waits; false after the
// timeout.
bool feed_ports_bound(const Options& opt) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_s);
  while (GANILtransferAddrPort() == 0 || GANILtransferDataPort() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Hands one block over as soon as a transfer runs; false after the timeout.
bool feed_ship(std::uint8_t* block, int length, const Options& opt) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_s);
  while (GANILtransferTxData(block, 1, length) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int feed_run(const Options& opt) {
  if (GANILtransferInit(opt.source.c_str()) != 0) return 1;
  if (!feed_ports_bound(opt)) return cli_fail("the link does not listen after %ld seconds", opt.timeout_s);
  std::printf("listening: address port %d, data port %d\n", GANILtransferAddrPort(), GANILtransferDataPort());
  std::fflush(stdout);
  // Two alternating output buffers, each with its frame head in front.
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(GANIL_FRAME_SIZE),
                                          std::vector<std::uint8_t>(GANIL_FRAME_SIZE)};
  long empty = 0;
  for (long k = 0; k < opt.blocks; k++) {
    std::uint8_t* block = buffers[k % 2].data() + GANIL_FRAME_HEAD;
    GANILtransferTxWait();  // the other buffer's frame may still be on the wire
    for (long i = 0; i < opt.size / 4; i++) be::store32(block + 4 * i, static_cast<std::uint32_t>((k << 16) | i));
    if (!feed_ship(block, static_cast<int>(opt.size), opt))
      return cli_fail("no transfer within %ld seconds", opt.timeout_s);
    if (opt.empty_every > 0 && (k + 1) % opt.empty_every == 0) {
      std::uint8_t* spare = buffers[(k + 1) % 2].data() + GANIL_FRAME_HEAD;
      GANILtransferTxWait();
      if (GANILtransferTxData(spare, 1, 0) == 0) empty++;
    }
    if (opt.interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.interval_ms));
  }
  GANILtransferTxWait();
  std::printf("shipped %ld blocks, %ld empty\n", opt.blocks, empty);
  std::fflush(stdout);
  GANILtransferClose();
  // The close frame must leave before the process (and the link) ends;
  // outside a transfer it stays pending and there is nothing to wait for.
  GANILtransferTxWait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("ganil-feed");
  Options opt;
  int parsed = feed_parse(argc, argv, &opt);
  if (parsed != 0) return ganil_tool_status(parsed);
  return feed_run(opt);
}
