// blockdump: checks and prints a file of output blocks, as a tape-server sink
// writes them (bare blocks back to back, or whole transfer records with their
// 32-byte headers), in any of the four output formats.
//
// The file is read whole and walked by the block reader (output/
// blockReader.h); each block is validated by blockParse and printed (or only
// summed up). The first malformed block ends the run with its file offset and
// the reason.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "output/blockFormat.h"
#include "core/byteorder.h"
#include "output/blockParse.h"
#include "output/blockReader.h"
#include "tools/cli/cli.h"

namespace {

// Printed for -h or --help, after which parseArgs returns 0 without any file being read.
constexpr const char* kUsage =
    "NAME\n"
    "    blockdump - check and print a file of vxdaq output blocks\n"
    "\n"
    "SYNOPSIS\n"
    "    blockdump [-s] [-f FORMAT] [-r | -n] [-b BYTES] FILE\n"
    "    blockdump -h\n"
    "\n"
    "DESCRIPTION\n"
    "    Reads FILE, a sequence of output blocks as shipped by vxreadout or\n"
    "    tsmerger and stored by a tape-server sink, checks every block and\n"
    "    prints its events. A block is checked for its header (EXOGAM), the\n"
    "    length and tag of every record, the trailer, the place of the MBS start\n"
    "    and stop markers, and the EXOGAM event count, data length and pad.\n"
    "\n"
    "    The file may hold bare blocks back to back, or whole transfer records:\n"
    "    a 32-byte transfer header (recognised by its constants 0x19062002 and\n"
    "    0x09592400, or the little-endian mode-6 header) before each block, and\n"
    "    restart records, which are skipped. Which of the two is detected from\n"
    "    the first bytes unless -r or -n says it. With records, the data length\n"
    "    of each header must be the length of its block.\n"
    "\n"
    "OPTIONS\n"
    "    -f, --format FORMAT   exogam, mbs, eurogam or raw (or 1 to 4); default:\n"
    "                          guessed from the first block\n"
    "    -r, --records         the file holds whole transfer records\n"
    "    -n, --no-records      the file holds bare blocks\n"
    "    -b, --block-size N    bare blocks each take N bytes of the file.\n"
    "                          xfer-sink writes slots of Output_BufferSize - 32\n"
    "                          bytes (Output_BufferSize in transfer modes 2, 4).\n"
    "                          N must divide the file, and the bytes after each\n"
    "                          block's trailer must be zero.\n"
    "                          Default: blocks back to back if the whole file\n"
    "                          reads so, else the one slot size that makes every\n"
    "                          slot a valid block\n"
    "    -s, --summary         print only the totals\n"
    "    -h, --help            print this text\n"
    "\n"
    "OUTPUT\n"
    "    One line per block (number, file offset, format, length, EXOGAM\n"
    "    sequence number, events), one per record with its event words in\n"
    "    hexadecimal, and the totals:\n"
    "        N blocks, N events, N data words, N bytes\n"
    "\n"
    "EXIT STATUS\n"
    "    0  every block is well formed\n"
    "    1  a block is malformed: \"blockdump: block N at offset X: reason\"\n"
    "       on standard error (X is the file offset of the fault)\n"
    "    2  usage error, or the file cannot be read\n";

struct Options {
  int format = 0;  // 0: guess
  int records = -1;  // -1 detect, 0 bare, 1 records
  // 0 leaves the slot layout to the block reader; any other value is the -b argument.
  long blockSize = 0;
  bool summary = false;
  // Points into argv; a second file name is a usage error.
  const char* path = nullptr;
};

// Sums over the valid blocks; printed only when the whole file reads without fault.
struct Totals {
  int blocks = 0;
  long long events = 0;
  long long words = 0;
  unsigned long long bytes = 0;
};

// A format name, or its number 1 to 4.
int parseFormat(const char* text) {
  // Only a single digit 1 to 4 is taken as a number; anything else, "5" or "01" included, goes to
  // blockFormatByName, and a result of 0 is treated by the caller as unknown.
  if (text[0] >= '1' && text[0] <= '4' && text[1] == '\0') return text[0] - '0';
  return blockFormatByName(text);
}

// Returns -1 to go on, else the exit status.
int parseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Takes the next argument as this option's value and advances i past it; null when the option
    // comes last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-s" || a == "--summary") {
      o->summary = true;
    } else if (a == "-r" || a == "--records") {
      // When both -r and -n are given, the later one wins.
      o->records = 1;
    } else if (a == "-n" || a == "--no-records") {
      o->records = 0;
    } else if (a == "-f" || a == "--format") {
      const char* v = value();
      // The assignment inside the test stores the format and refuses 0, the unknown name.
      if (!v || (o->format = parseFormat(v)) == 0) return cli_usage_error("-f needs exogam, mbs, eurogam or raw");
    } else if (a == "-b" || a == "--block-size") {
      const char* v = value();
      if (!v || !cli_parse_long(v, 1, LONG_MAX, &o->blockSize, 0))
        return cli_usage_error("-b needs a positive number of bytes");
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" has size 1, does not reach here, and is taken as the file name.
      return cli_usage_error("unknown option %s", argv[i]);
    } else if (o->path) {
      return cli_usage_error("only one file");
    } else {
      o->path = argv[i];
    }
  }
  if (!o->path) return cli_usage_error("no file named");
  // -1 because 0 is a real exit status, after --help.
  return -1;
}

void printRecord(const BlockRecord& r, int format, int index) {
  // Start and stop markers print one line and have no words.
  if (r.type == blockfmt::kMbsStart || r.type == blockfmt::kMbsStop) {
    std::printf("  %s marker\n", r.type == blockfmt::kMbsStart ? "start" : "stop");
    return;
  }
  if (format == blockfmt::RAW) {
    std::printf("  data: %d words\n", r.words);
  } else if (format == blockfmt::EXOGAM) {
    std::printf("  event %d at +%zu: %d words, number %04X %04X\n", index, r.offset, r.words, r.numberMsw,
                r.numberLsw);
  } else {
    std::printf("  event %d at +%zu: %d words\n", index, r.offset, r.words);
  }
  for (int i = 0; i < r.words; i++) {
    // Words are loaded big-endian whatever the host order, eight to a line: a 10-word record
    // prints a line of 8 and a line of 2, and a record of 0 words prints none.
    std::printf(i % 8 == 0 ? "    %08X" : " %08X", be::load32(r.data + 4 * i));
    if (i % 8 == 7 || i + 1 == r.words) std::printf("\n");
  }
}

// Walks the file with the block reader (the walk and checks the Python
// module's reader makes too) and prints each block once it is found whole.
int dump(const Options& o, const std::vector<unsigned char>& file) {
  BlockReaderOptions options;
  options.format = o.format;
  options.records = o.records;
  options.slotBytes = o.blockSize;
  options.slotOption = "-b";
  BlockReader reader;
  if (blockReaderAttach(&reader, file.data(), file.size(), options) != 0) return cli_fail("%s", reader.error.c_str());
  Totals totals;
  BlockReaderBlock block;
  std::vector<BlockRecord> shown;
  int result;
  // The callback collects the records of the block being read; they are printed only after
  // blockReaderNext returns 1 for the whole block, so a malformed block prints nothing of its own.
  while ((result = blockReaderNext(&reader, &block, [&](const BlockRecord& r) {
            // In summary mode nothing is kept.
            if (!o.summary) shown.push_back(r);
          })) == 1) {
    const BlockInfo& info = block.info;
    totals.blocks++;
    totals.events += info.events;
    totals.words += info.dataWords;
    totals.bytes += info.length;
    if (o.summary) continue;
    std::printf("block %d at offset %zu: %s, %zu bytes", totals.blocks, block.fileOffset, blockFormatName(info.format),
                info.length);
    if (info.format == blockfmt::EXOGAM) std::printf(", sequence %u", info.sequence);
    std::printf(", %d events\n", info.events);
    int index = 0;
    for (const BlockRecord& r : shown) {
      // Only MBS event records advance the count, so events are numbered from 1 and markers take
      // no number.
      if (r.type == blockfmt::kMbsEvent) index++;
      printRecord(r, info.format, index);
    }
    // Cleared so each block prints only its own records.
    shown.clear();
  }
  // A negative result is a malformed block or file; the reader's message is printed as is and the
  // totals are not.
  if (result < 0) return cli_fail("%s", reader.error.c_str());
  std::printf("%d blocks, %lld events, %lld data words, %llu bytes\n", totals.blocks, totals.events, totals.words,
              totals.bytes);
  return 0;
}

// The whole file; a directory or anything unreadable is an error with its
// reason, never an exception.
int readFile(const char* path, std::vector<unsigned char>* file) {
  // O_CLOEXEC keeps the descriptor from being inherited by any program this process executes.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cli_error("cannot open %s: %s", path, std::strerror(errno));
    // CLI_USAGE is the status the usage text lists as 2 for a file that cannot be read.
    return CLI_USAGE;
  }
  struct stat st;
  // Directories, devices and pipes are refused, since the size taken from fstat is what gets read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    cli_error("cannot read %s: %s", path, S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file");
    close(fd);
    return CLI_USAGE;
  }
  // Sized once from st_size; a file that grows while being read is read only up to that size.
  file->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < file->size()) {
    const ssize_t r = read(fd, file->data() + got, file->size() - got);
    // An interrupted read is retried, and a short read is continued from where it stopped.
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 before the buffer is full means the file ended early.
    if (r <= 0) {
      cli_error("cannot read %s: %s", path, r < 0 ? std::strerror(errno) : "it shrank while being read");
      close(fd);
      return CLI_USAGE;
    }
    got += static_cast<std::size_t>(r);
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("blockdump");
  Options o;
  // parseArgs returns -1 to go on, else the status to exit with.
  if (int r = parseArgs(argc, argv, &o); r >= 0) return r;
  std::vector<unsigned char> file;
  if (int r = readFile(o.path, &file); r != 0) return r;
  return dump(o, file);
}
