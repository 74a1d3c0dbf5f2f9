// xfer-replay: sends the blocks of a file to a tape server or event builder
// through the transfer client, so recorded data can be replayed.
//
// The file holds blocks back to back (as xfer-sink writes them by default) or
// whole transfer records (xfer-sink --records). Blocks go out the way the
// block dispatch ships them: two alternating buffers with the reserved 32
// bytes in front, transferTxWait then transferTxData(block, stream, length).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "output/blockParse.h"
#include "tools/cli/cli.h"
#include "transfer/transfer.h"

namespace {

constexpr const char* kUsage =
    "NAME\n"
    "    xfer-replay - send the blocks of a file through the transfer client\n"
    "\n"
    "SYNOPSIS\n"
    "    xfer-replay [--host H] [--port P] [--mode M] [--user U] [--block-size B]\n"
    "                [--stream S] [--overlap] [--nice N] [--rate R] [--repeat N]\n"
    "                [--records] [--preload] [--verbose] FILE\n"
    "\n"
    "DESCRIPTION\n"
    "    Connects to the server like an acquisition program's output stream and\n"
    "    sends FILE block by block with transferTxData, waiting for each user's\n"
    "    previous send first. Every record on the wire is B bytes (the transfer\n"
    "    client's block size), so each block taken from FILE is B - 32 bytes in\n"
    "    modes 1, 3, 5 and 6 and B bytes in modes 2 and 4; a short last block is\n"
    "    padded with zeros. Each header announces the block's own length (up to\n"
    "    its trailer), so a capture of the replay reads back with blockdump;\n"
    "    bytes that do not read as a block are announced whole. Prints a summary\n"
    "    (blocks, bytes on the wire, MB/s, refused or failed sends) at the end.\n"
    "\n"
    "OPTIONS\n"
    "    -H, --host H        server name or dotted address (default 127.0.0.1).\n"
    "    -p, --port P        server port (default: the mode's, 10305, 6500 in\n"
    "                        mode 4, 50001 in mode 6).\n"
    "    -m, --mode M        transfer mode (default 3).\n"
    "    -u, --user U        transfer client user 0 to 3 (default 0).\n"
    "    -b, --block-size B  bytes per record on the wire (default 16384).\n"
    "    -s, --stream S      stream number in the headers (default 1).\n"
    "    -O, --overlap       overlap mode: fill the next block while one is sent.\n"
    "    -N, --nice N        nice value for the send threads (default 0).\n"
    "    -r, --rate R        at most R blocks per second (default 0 = unlimited;\n"
    "                        otherwise at least 0.00001).\n"
    "    -n, --repeat N      send the file N times (default 1).\n"
    "    -R, --records       FILE holds whole records (xfer-sink --records) of\n"
    "                        any mode: the data length of each block comes from\n"
    "                        its header (modes 1, 3, 5; the whole block in modes\n"
    "                        2, 4 and 6), opening records are skipped and B is\n"
    "                        taken from the records. Blocks of mode 2 or 4\n"
    "                        records fill a whole record, so they replay in\n"
    "                        modes 2 and 4 only.\n"
    "    -P, --preload       read FILE into memory first and send from there\n"
    "                        (benchmarks: no file reads between sends).\n"
    "    -v, --verbose       the transfer client's trace lines.\n"
    "    -h, --help          this text.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every block was accepted, 1 when a send failed or the server\n"
    "    refused a block, 2 on a usage error or when FILE cannot be read.\n";

constexpr int kReserve = 32;  // the transfer client's header room in front of a block

struct Settings {
  std::string host = "127.0.0.1";
  int port = 0;
  int mode = 3;
  int user = 0;
  int blockSize = 16384;
  int stream = 1;
  int overlap = 0;
  int nice = 0;
  double rate = 0;
  long long repeat = 1;
  bool records = false;
  bool preload = false;
  bool verbose = false;
  std::string file;
};

// One block taken from the file: its bytes and the data length to announce.
struct Block {
  std::vector<unsigned char> mem;  // kReserve bytes, then the block
  int length = 0;
  unsigned char* data() { return mem.data() + kReserve; }
};

bool headerless(int mode) { return mode == 2 || mode == 4; }

// Source of blocks: the file streamed with read(), or preloaded blocks.
class BlockSource {
 public:
  explicit BlockSource(const Settings& s) : s_(s) {}
  ~BlockSource() {
    if (fd_ >= 0) close(fd_);
  }

  bool open() {
    fd_ = ::open(s_.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      cli_error("cannot open %s: %s", s_.file.c_str(), std::strerror(errno));
      return false;
    }
    if (s_.records && !probeRecords()) return false;
    // Records carry BlockSize - 32 data bytes behind their header, or the whole
    // block in the headerless modes; bare files hold what one record of the
    // chosen mode carries.
    const bool wholeBlocks = s_.records ? layout_ == Layout::Headerless : headerless(s_.mode);
    chunk_ = wholeBlocks ? blockSize_ : blockSize_ - kReserve;
    if (chunk_ <= 0) {
      cli_error("block size %d is too small for mode %d", blockSize_, s_.mode);
      return false;
    }
    if (layout_ == Layout::Headerless && !headerless(s_.mode)) {
      cli_error("%s holds mode 2 or 4 records (no headers): their blocks fit modes 2 and 4 only", s_.file.c_str());
      return false;
    }
    if (lseek(fd_, dataStart_, SEEK_SET) < 0) return badRecord();
    if (s_.preload) {
      Block b;
      while (readBlock(b) > 0) loaded_.push_back(b);
      if (failed_) return false;
    }
    return true;
  }

  int blockSize() const { return blockSize_; }
  bool failed() const { return failed_; }

  // Next block into b (preloaded: b is set to point at a loaded block). 1 = a
  // block, 0 = end of file (rewound for the next pass), -1 = read error.
  int next(Block& b, Block*& use) {
    if (s_.preload) {
      if (index_ == loaded_.size()) {
        index_ = 0;
        return 0;
      }
      use = &loaded_[index_++];
      return 1;
    }
    use = &b;
    const int r = readBlock(b);
    if (r == 0) lseek(fd_, dataStart_, SEEK_SET);
    return r;
  }

 private:
  // How a records file (xfer-sink --records) lays out its records.
  enum class Layout {
    Headered,    // modes 1, 3, 5: big-endian header with the data length, restart records skipped
    Mode6,       // little-endian header without a data length: every byte counts
    Headerless,  // modes 2, 4: an opening record, then whole blocks
  };

  static constexpr std::uint32_t kMagic = 0x19062002u;
  static constexpr std::uint32_t kMode6Word1 = 0xFF00E00Fu;
  static constexpr std::uint32_t kMode6Word6 = 0x01000017u;
  static constexpr int kRestartLen = 1024;

  static std::uint32_t le32(const unsigned char* p) { return be::swap32(be::load32(p)); }
  static bool isMode6Header(const unsigned char* h) {
    return le32(h + 4) == kMode6Word1 && le32(h + 24) == kMode6Word6;
  }
  static bool isRestart(const unsigned char* h) { return be::load32(h + 16) == 0xFFFFFFFFu && be::load32(h + 24) == 0; }
  static bool isMode4Restart(const unsigned char* h) {
    return be::load32(h) == 1 && be::load32(h + 4) == be::load32(h + 12) && be::load32(h + 16) == 0xFFFFFFFFu;
  }

  // Layout and block size of a records file, from its first record (and, after
  // a restart record of type 2, from whether a data header follows it).
  bool probeRecords() {
    unsigned char h[kReserve];
    if (pread(fd_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
      cli_error("%s holds no record", s_.file.c_str());
      return false;
    }
    if (isMode6Header(h)) {
      layout_ = Layout::Mode6;
      blockSize_ = static_cast<int>(le32(h) >> 16) * 4;
    } else if (isMode4Restart(h)) {
      layout_ = Layout::Headerless;
      blockSize_ = static_cast<int>(be::load32(h + 4));
      dataStart_ = kRestartLen;
    } else {
      layout_ = Layout::Headered;
      blockSize_ = static_cast<int>(be::load32(h + 12));
      unsigned char next[kReserve];
      if (isRestart(h) && be::load16(h) == 2 &&
          pread(fd_, next, sizeof next, kRestartLen) == static_cast<ssize_t>(sizeof next) &&
          be::load32(next + 24) != kMagic) {
        layout_ = Layout::Headerless;  // mode 2: the blocks follow bare
        dataStart_ = kRestartLen;
      } else if (!isRestart(h) && be::load32(h + 24) != kMagic) {
        blockSize_ = 0;
      }
    }
    if (blockSize_ <= kReserve || blockSize_ > (16 << 20)) {
      cli_error("%s does not start with a transfer record", s_.file.c_str());
      return false;
    }
    return true;
  }

  ssize_t readFully(unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = read(fd_, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        cli_error("read %s: %s", s_.file.c_str(), std::strerror(errno));
        failed_ = true;
        return -1;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
  }

  // A whole chunk into the block; 1, 0 at the end of the file, -1 when short.
  int readChunk(Block& b, bool partialOk) {
    const ssize_t n = readFully(b.data(), static_cast<std::size_t>(chunk_));
    if (n <= 0) return n < 0 ? -1 : 0;
    if (n < chunk_ && !partialOk) return badRecord();
    b.length = blockLength(b.data(), static_cast<std::size_t>(n));
    return 1;
  }

  // The data length a header announces is the block's own, not its slot's:
  // a reader of the capture checks that the block ends there. Bytes that do
  // not read as a block are announced whole.
  int blockLength(const unsigned char* data, std::size_t n) {
    if (format_ == 0) format_ = blockGuessFormat(data, n);
    BlockInfo info;
    if (blockParse(data, n, format_, -1, &info) != 0) return static_cast<int>(n);
    return static_cast<int>(info.length);
  }

  int readBlock(Block& b) {
    b.mem.assign(static_cast<std::size_t>(kReserve + blockSize_), 0);
    if (!s_.records) return readChunk(b, true);
    if (layout_ == Layout::Headerless) return readChunk(b, false);
    for (;;) {
      unsigned char h[kReserve];
      const ssize_t n = readFully(h, sizeof h);
      if (n <= 0) return n < 0 ? -1 : 0;
      if (n < kReserve) return badRecord();
      if (layout_ == Layout::Mode6) {
        if (!isMode6Header(h) || static_cast<int>(le32(h) >> 16) * 4 != blockSize_) return badRecord();
        return readChunk(b, false);
      }
      if (isRestart(h)) {
        if (lseek(fd_, kRestartLen - kReserve, SEEK_CUR) < 0) return badRecord();
        continue;
      }
      if (static_cast<int>(be::load32(h + 12)) != blockSize_ || be::load32(h + 24) != kMagic) return badRecord();
      const int r = readChunk(b, false);
      if (r <= 0) return r < 0 ? -1 : badRecord();
      b.length = static_cast<int>(std::min<std::uint32_t>(be::load32(h + 16), static_cast<std::uint32_t>(chunk_)));
      return 1;
    }
  }

  int badRecord() {
    cli_error("%s: not a record of %d bytes at offset %lld", s_.file.c_str(), blockSize_,
              static_cast<long long>(lseek(fd_, 0, SEEK_CUR)));
    failed_ = true;
    return -1;
  }

  const Settings& s_;
  int fd_ = -1;
  int blockSize_ = s_.blockSize;
  int chunk_ = 0;
  Layout layout_ = Layout::Headered;
  int format_ = 0;  // block format of the file, guessed from its first block
  off_t dataStart_ = 0;
  std::vector<Block> loaded_;
  std::size_t index_ = 0;
  bool failed_ = false;
};

int usageError(const char* text) { return cli_usage_error("%s", text); }

int parseArgs(int argc, char** argv, Settings& s, bool& help) {
  static const option longOpts[] = {
      {"host", required_argument, nullptr, 'H'},       {"port", required_argument, nullptr, 'p'},
      {"mode", required_argument, nullptr, 'm'},       {"user", required_argument, nullptr, 'u'},
      {"block-size", required_argument, nullptr, 'b'}, {"stream", required_argument, nullptr, 's'},
      {"overlap", no_argument, nullptr, 'O'},          {"nice", required_argument, nullptr, 'N'},
      {"rate", required_argument, nullptr, 'r'},       {"repeat", required_argument, nullptr, 'n'},
      {"records", no_argument, nullptr, 'R'},          {"preload", no_argument, nullptr, 'P'},
      {"verbose", no_argument, nullptr, 'v'},          {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "H:p:m:u:b:s:ON:r:n:RPvh", longOpts, nullptr)) != -1;) {
    long v = 0;
    const auto num = [&](long min, long max) { return cli_parse_long(optarg, min, max, &v, 0); };
    switch (c) {
      case 'H': s.host = optarg; break;
      case 'p': if (!num(0, 65535)) return usageError("bad port"); s.port = static_cast<int>(v); break;
      case 'm': if (!num(INT32_MIN, INT32_MAX)) return usageError("bad mode"); s.mode = static_cast<int>(v); break;
      case 'u': if (!num(0, 3)) return usageError("user must be 0 to 3"); s.user = static_cast<int>(v); break;
      case 'b': if (!num(1, 16 << 20)) return usageError("bad block size"); s.blockSize = static_cast<int>(v); break;
      case 's': if (!num(0, 4)) return usageError("stream must be 0 to 4"); s.stream = static_cast<int>(v); break;
      case 'O': s.overlap = 1; break;
      case 'N': if (!num(-40, 40)) return usageError("bad nice value"); s.nice = static_cast<int>(v); break;
      // Below one block a day the pacing delay would overflow the clock.
      case 'r': if (!cli_parse_double(optarg, &s.rate) || s.rate < 0 || (s.rate > 0 && s.rate < 1e-5)) return usageError("bad rate"); break;
      case 'n': if (!num(1, INT64_MAX)) return usageError("bad repeat count"); s.repeat = v; break;
      case 'R': s.records = true; break;
      case 'P': s.preload = true; break;
      case 'v': s.verbose = true; break;
      case 'h': help = true; return 0;
      default: return usageError("unknown option");
    }
  }
  if (optind + 1 != argc) return usageError("one FILE expected");
  s.file = argv[optind];
  return 0;
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Sleeps until the send time of block `n` at the configured rate.
void pace(const Settings& s, std::chrono::steady_clock::time_point start, long long n) {
  if (s.rate <= 0) return;
  const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(n) / s.rate));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("xfer-replay");
  Settings s;
  bool help = false;
  if (const int rc = parseArgs(argc, argv, s, help); rc != 0) return rc;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  BlockSource source(s);
  if (!source.open()) return 2;

  transferSetVerbose(s.verbose ? 1 : 0);
  transferSetUser(s.user);
  transferBlockSize(source.blockSize());
  transferMode(s.mode);
  if (s.port != 0) transferPort(s.port);
  transferUseOverlap(s.overlap);
  transferNice(s.nice);
  if (const int rc = transferInit(s.host.c_str()); rc != 0) {
    return cli_fail("cannot open the stream to %s (%d)", s.host.c_str(), rc);
  }

  Block buffers[2];
  int current = 0;
  long long blocks = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long long pass = 0; pass < s.repeat && !source.failed(); ++pass) {
    for (;;) {
      Block* block = nullptr;
      const int r = source.next(buffers[current], block);
      if (r <= 0) break;
      pace(s, start, blocks);
      transferTxWait();
      if (transferTxData(block->data(), s.stream, block->length) != 0) ++refused;
      ++blocks;
      current ^= 1;
    }
  }
  transferTxWait();
  const double secs = seconds(start);
  transferClose();
  const double bytes = static_cast<double>(blocks) * source.blockSize();
  std::printf("xfer-replay: %lld blocks, %.0f bytes in %.3f s (%.1f MB/s), %lld refused or failed\n", blocks, bytes,
              secs, secs > 0 ? bytes / secs / 1e6 : 0.0, refused);
  if (source.failed()) return 2;
  return refused > 0 ? 1 : 0;
}
