// blockgen: a synthetic event source for sites and users without a readout.
//
// It runs events made of VXI item words through the acquisition programs' own
// event output (go, events, stop: headers, records, markers, trailers and
// block switching all come from vxdaq_output) and writes every shipped block
// to a file the way xfer-sink keeps them by default: bare blocks back to
// back, each in a slot of the bytes one transfer record carries, padded with
// zeros. blockdump reads such a file and xfer-replay sends it on.
//
// The output path hands blocks to a link (output/xferBlock.h); blockgen
// installs a link whose send writes the block into the file, in place of the
// TCP transfer client. Single-threaded: the link runs inside xfer_block.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "output/outputSettings.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "output/blockParse.h"
#include "tools/blockgen/synthData.h"
#include "tools/cli/cli.h"

namespace {

constexpr const char* kUsage =
    "NAME\n"
    "    blockgen - write a file of synthetic output blocks\n"
    "\n"
    "SYNOPSIS\n"
    "    blockgen [--format exogam|mbs|eurogam|raw] [--block-size B] [--events N]\n"
    "             [--items K] [--seed S] [--mode M] OUTFILE\n"
    "    blockgen --help\n"
    "\n"
    "DESCRIPTION\n"
    "    Makes N events of K VXI item words each and formats them through the\n"
    "    event output of vxreadout and tsmerger: one run (start marker, the\n"
    "    events, stop marker), blocks of B bytes shipped as they fill. Every\n"
    "    shipped block is written to OUTFILE the way xfer-sink stores the data\n"
    "    of transfer mode M: bare blocks back to back, each in a slot of B - 32\n"
    "    bytes (B bytes in modes 2 and 4), zero-padded after its trailer.\n"
    "    blockdump OUTFILE checks and prints the file; xfer-replay --mode M\n"
    "    --block-size B OUTFILE sends it to a tape server or event builder.\n"
    "\n"
    "    Item word i of an event (counting from 0) has q 0, item i mod 64,\n"
    "    group 1 + i / 64 and a 12-bit value: a detector looking at a 60Co\n"
    "    source, the lines at 1173 and 1332 keV over a falling background, at\n"
    "    about 1 keV per channel with a gain that differs a little per item.\n"
    "    EXOGAM records carry the event number, counting from 1. The values\n"
    "    come from a generator seeded with S: the same options give the same\n"
    "    file, byte for byte.\n"
    "\n"
    "OPTIONS\n"
    "    -f, --format F      exogam, mbs, eurogam or raw (default exogam).\n"
    "    -b, --block-size B  bytes of a block on the wire (Output_BufferSize),\n"
    "                        a multiple of 4 from 64 to 65536 (default 16384).\n"
    "    -n, --events N      events to write, 0 to 1000000000 (default 1000).\n"
    "    -k, --items K       item words per event, 1 to 15808 (default 8).\n"
    "    -s, --seed S        seed of the value generator (default 1).\n"
    "    -m, --mode M        transfer mode 1 to 6 whose layout the file takes\n"
    "                        (default 3). Mode 4 also leaves no room for the\n"
    "                        transfer header in front of a block, so its\n"
    "                        blocks hold 32 bytes more.\n"
    "    -h, --help          this text.\n"
    "\n"
    "OUTPUT\n"
    "    One line at the end:\n"
    "        blockgen: N blocks, N events, N bytes to OUTFILE (F, slots of N bytes)\n"
    "    The slots are zero-padded, so blockdump finds the slot size by itself,\n"
    "    even in a file of one slot.\n"
    "\n"
    "EXIT STATUS\n"
    "    0  the file is written\n"
    "    1  the file cannot be written, or an event does not fit a block\n"
    "    2  usage error\n";

constexpr int kMaxItems = 247 * 64;  // groups 1 to 0xF7, 64 items each
constexpr int kStateStopped = 1;
constexpr int kStateGoing = 2;
constexpr int kModeNoTransfer = 4;
constexpr int kTransferHeader = 32;

struct Settings {
  int format = blockfmt::EXOGAM;
  int blockSize = 16384;
  long long events = 1000;
  int items = 8;
  std::uint64_t seed = 1;
  int mode = 3;
  const char* path = nullptr;
};

// ---- The file link: what the output path ships goes into the file.
std::FILE* OutFile = nullptr;
int SlotBytes = 0;
long long BlocksWritten = 0;
long long BytesWritten = 0;
int WriteErrno = 0;  // first write failure
alignas(4) const unsigned char kZeros[XFER_BUFFER_BYTES] = {};

int fileSend(int, const void* block, int, int length) {
  if (WriteErrno != 0) return -1;
  if (length < 0 || length > SlotBytes) {
    WriteErrno = EOVERFLOW;
    return -1;
  }
  const auto n = static_cast<std::size_t>(length);
  const auto pad = static_cast<std::size_t>(SlotBytes - length);
  if (std::fwrite(block, 1, n, OutFile) != n || std::fwrite(kZeros, 1, pad, OutFile) != pad) {
    WriteErrno = errno != 0 ? errno : EIO;
    return -1;
  }
  BlocksWritten++;
  BytesWritten += SlotBytes;
  return 0;
}

const xfer_Link fileLink = {
    [](int) { return 0; },  // writes are done when the send returns
    fileSend,
    [](int) { return 0; },  // nothing in flight
    [](int) { return 1; },  // always connected
};

// ---- Command line.
// -1 to go on, else the exit status.
int parseArgs(int argc, char** argv, Settings* s) {
  static const option longOpts[] = {
      {"format", required_argument, nullptr, 'f'}, {"block-size", required_argument, nullptr, 'b'},
      {"events", required_argument, nullptr, 'n'}, {"items", required_argument, nullptr, 'k'},
      {"seed", required_argument, nullptr, 's'},   {"mode", required_argument, nullptr, 'm'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":f:b:n:k:s:m:h", longOpts, nullptr)) != -1;) {
    long v = 0;
    switch (c) {
      case 'f':
        if ((s->format = blockFormatByName(optarg)) == 0)
          return cli_usage_error("--format needs exogam, mbs, eurogam or raw");
        break;
      case 'b':
        if (!cli_parse_long(optarg, 64, XFER_BUFFER_BYTES, &v) || v % 4 != 0)
          return cli_usage_error("--block-size needs a multiple of 4 from 64 to 65536");
        s->blockSize = static_cast<int>(v);
        break;
      case 'n':
        if (!cli_parse_long(optarg, 0, 1000000000, &v))
          return cli_usage_error("--events needs a number from 0 to 1000000000");
        s->events = v;
        break;
      case 'k':
        if (!cli_parse_long(optarg, 1, kMaxItems, &v))
          return cli_usage_error("--items needs a number from 1 to %d", kMaxItems);
        s->items = static_cast<int>(v);
        break;
      case 's':
        if (!cli_parse_uint64(optarg, UINT64_MAX, &s->seed))
          return cli_usage_error("--seed needs a number from 0 to 18446744073709551615");
        break;
      case 'm':
        if (!cli_parse_long(optarg, 1, 6, &v)) return cli_usage_error("--mode needs a transfer mode from 1 to 6");
        s->mode = static_cast<int>(v);
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return cli_usage_error("option %s needs a value", argv[optind - 1]);
      default:
        if (optopt != 0) return cli_usage_error("unknown option -%c", optopt);
        return cli_usage_error("unknown option %s", argv[optind - 1]);
    }
  }
  if (optind == argc) return cli_usage_error("no OUTFILE named");
  if (optind + 1 != argc) return cli_usage_error("unexpected argument '%s'", argv[optind + 1]);
  s->path = argv[optind];
  return -1;
}

// ---- The run.
int TxEnable = 1, EBTxEnable = 0, IgnoreNullEvents = 0, Trace = 0;
std::uint32_t Event[kMaxItems];

// The configuration a launcher derives from its NetVars, for a tape-server
// stream in transfer mode `mode` (the event builder stream stays off).
void configureOutput(const Settings& s) {
  dacq_TxEnable = &TxEnable;
  dacq_EBTxEnable = &EBTxEnable;
  dacq_IgnoreNullEvents = &IgnoreNullEvents;
  dacq_Trace = &Trace;
  Format_Option = s.format;
  Output_BufferSize = s.blockSize;
  XferMode = EBXferMode = s.mode;
  Buffer_Offset = s.mode == kModeNoTransfer ? 0 : kTransferHeader;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  // The merger profile serves every mode with the one link installed below,
  // mode 5 included, and has no heartbeat push.
  xfer_setProfile(XferProfile::Merger);
  xfer_setLink(XferLinkKind::Tcp, &fileLink);
  xfer_initBuffers();
  EventBufferAddr = Event;
  // What one record on the wire carries, as xfer-sink stores it.
  SlotBytes = s.mode == 2 || s.mode == kModeNoTransfer ? s.blockSize : s.blockSize - kTransferHeader;
}

void makeEvent(int items) {
  for (int i = 0; i < items; i++) {
    const std::uint32_t group = 1 + static_cast<std::uint32_t>(i) / 64;
    const std::uint32_t item = static_cast<std::uint32_t>(i) % 64;
    Event[i] = item << 24 | group << 16 | synth_value(i);
  }
  EventBufferLen = items;
}

// The exec's go, the producer's events, the exec's stop.
void runEvents(const Settings& s) {
  EventNumberMSW = EventNumberLSW = 0;
  EventBufferLen = 0;  // no current event while the markers are formatted
  DACQ_State = kStateGoing;
  insert_block_header();
  xfer_event(XFER_START_MARKER);
  for (long long n = 1; n <= s.events; n++) {
    makeEvent(s.items);
    EventNumberMSW = static_cast<std::uint16_t>(n >> 16);
    EventNumberLSW = static_cast<std::uint16_t>(n);
    xfer_event(XFER_EVENT);
  }
  EventBufferLen = 0;
  DACQ_State = kStateStopped;
  xfer_event(XFER_STOP_MARKER);
  xfer_block();
}

int generate(const Settings& s) {
  OutFile = std::fopen(s.path, "wb");
  if (OutFile == nullptr) return cli_fail("cannot create %s: %s", s.path, std::strerror(errno));
  configureOutput(s);
  synth_seed(s.seed);
  runEvents(s);
  if (std::fclose(OutFile) != 0 && WriteErrno == 0) WriteErrno = errno != 0 ? errno : EIO;
  OutFile = nullptr;
  const char* format = blockFormatKeyword(s.format);
  const int tooLarge = Stats[XFER_STAT_TOO_LARGE].load();
  if (WriteErrno != 0 || tooLarge != 0) {
    if (WriteErrno != 0) {
      cli_error("cannot write %s: %s", s.path, std::strerror(WriteErrno));
    } else {
      cli_error("an event of %d items does not fit a block of %d bytes (%s, mode %d)", s.items, s.blockSize, format,
                s.mode);
    }
    unlink(s.path);
    return 1;
  }
  std::printf("blockgen: %lld blocks, %lld events, %lld bytes to %s (%s, slots of %d bytes)\n", BlocksWritten,
              s.events, BytesWritten, s.path, format, SlotBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("blockgen");
  Settings s;
  if (const int rc = parseArgs(argc, argv, &s); rc >= 0) return rc;
  return generate(s);
}
