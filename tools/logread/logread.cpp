// logread: print the records of the message logger sink for an operator,
// and keep them with their time.
//
// The acquisition programs append one 116-byte record per message to the
// sink (support/msgDefineMessage.h has the layout). The records carry no time
// stamp, so the first column is the time logread read the record. With -f the
// tool keeps reading as the sink grows, like tail -f; a file that shrinks was
// rotated or emptied and is read again from its start.
//
// With --keep DB logread is the node's logger consumer: it follows the sink
// and writes each record, with the time it arrived, into the store DB
// (control/msgStore), until SIGINT or SIGTERM. When the store exists (--store
// DB, or $VXDAQ_LOGDB with no sink named) logread prints from it, each record
// with the time it was kept.
//
// Exit status: 0 after the whole sink was printed, 1 after a sink that cannot
// be read or an incomplete record at its end, 2 after a usage error.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "control/msgStore.h"

#include "support/msgDefineMessage.h"
#include "support/msgReader.h"
#include "tools/cli/cli.h"

namespace {

constexpr const char* LOGREAD_USAGE =
    "NAME\n"
    "    logread - print the records of the message logger\n"
    "\n"
    "SYNOPSIS\n"
    "    logread [-f] [sink]\n"
    "    logread [-f] --store DB\n"
    "    logread --keep DB [--max N] [sink]\n"
    "    logread --help\n"
    "\n"
    "DESCRIPTION\n"
    "    vxreadout, tsmerger and their libraries send every significant event to\n"
    "    the message logger as a fixed-size record. logread decodes the records of\n"
    "    the logger sink and prints one line per record:\n"
    "\n"
    "        time source name level text\n"
    "\n"
    "    time    when logread read the record (YYYY-MM-DD hh:mm:ss, local time);\n"
    "            the records themselves carry no time. Printed from the store:\n"
    "            when the consumer kept it, as it arrived\n"
    "    source  9 the acquisition programs, 11 the transfer client and GANIL link\n"
    "    name    the source by name: acquisition (9), delivery (11), else blank\n"
    "    level   DUMP (2), INFO (3), WARNING (4), ERROR (5), or LEVEL<n>\n"
    "    text    the message, at most 99 characters; control characters and\n"
    "            backslashes are shown as \\n, \\t, \\xHH and \\\\\n"
    "\n"
    "    The sink is the file or FIFO given as argument, else $VXDAQ_LOGGER, else\n"
    "    /dev/logger. A file is printed from its first record; a FIFO delivers\n"
    "    only what is written while logread reads it, until its last writer\n"
    "    closes it.\n"
    "\n"
    "OPTIONS\n"
    "    -f      follow: after the last record, wait for more and print them as\n"
    "            they arrive (stop with Ctrl-C). A file that shrinks is read again\n"
    "            from its start; a FIFO is read for ever.\n"
    "    --store DB  print the records kept in the store DB, with their time\n"
    "            (the default when $VXDAQ_LOGDB names an existing file and no\n"
    "            sink is given)\n"
    "    --keep DB   the logger consumer: follow the sink and keep every record\n"
    "            with the time it arrived in the store DB (SQLite, created when\n"
    "            missing) until SIGINT or SIGTERM; give the node's sink a FIFO\n"
    "            so that nothing but the consumer drains it, or a file\n"
    "    --max N     records the store keeps, the oldest going first (default\n"
    "            200000, about 30 MB)\n"
    "    --help  print this text and exit.\n"
    "\n"
    "ENVIRONMENT\n"
    "    VXDAQ_LOGGER  the sink the programs write to and logread reads by default.\n"
    "    VXDAQ_LOGDB   the store logread (and dacqweb) read when it exists.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 the sink was printed (--keep: stopped by a signal); 1 unreadable sink\n"
    "    or store, a store that cannot be written, or an incomplete record at\n"
    "    the end of the sink; 2 usage error.\n";

constexpr int LOGREAD_POLL_MS = 100;

constexpr long LOGREAD_KEEP_DEFAULT = 200000;

struct LogreadOptions {
  bool follow = false;
  const char* sink = nullptr;
  const char* store = nullptr;  // --store, or $VXDAQ_LOGDB when it exists
  const char* keep = nullptr;   // --keep: the consumer's store
  long max = LOGREAD_KEEP_DEFAULT;
};

volatile std::sig_atomic_t logread_stop = 0;

void logread_on_signal(int) { logread_stop = 1; }

void logread_print_level(std::uint32_t level) {
  if (const char* name = msgLevelName(level))
    std::printf("%-7s", name);
  else
    std::printf("LEVEL%-2u", level);
}

// The text up to its zero byte (or the end of the field, whatever a bad
// writer left there); nothing in it may drive the operator's terminal.
void logread_print_text(const unsigned char* text, std::size_t field) {
  for (std::size_t i = 0; i < field && text[i] != 0; i++) {
    unsigned char c = text[i];
    if (c == '\n')
      std::fputs("\\n", stdout);
    else if (c == '\t')
      std::fputs("\\t", stdout);
    else if (c == '\\')
      std::fputs("\\\\", stdout);
    else if (c < 0x20 || c == 0x7F)
      std::printf("\\x%02X", c);
    else
      std::putchar(c);
  }
}

void logread_print_line(std::time_t when_read, std::uint32_t source, std::uint32_t level, const char* text,
                        std::size_t field) {
  char when[32];
  std::tm local{};
  localtime_r(&when_read, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  const char* name = msgSourceName(source);
  std::printf("%s %2u %-11s ", when, source, name ? name : "");
  logread_print_level(level);
  std::putchar(' ');
  logread_print_text(reinterpret_cast<const unsigned char*>(text), field);
  std::putchar('\n');
}

void logread_print_record(const MsgRecord& record) {
  logread_print_line(std::time(nullptr), record.source, record.level, record.text, sizeof record.text);
}

// Prints the store's records (following it with -f).
int logread_store(const LogreadOptions& opt) {
  MsgStore* store = nullptr;
  std::string why;
  if (msgStoreOpen(&store, opt.store, false, &why) != 0) return cli_fail("%s", why.c_str());
  std::int64_t after = 0;
  std::vector<MsgStored> batch;
  for (;;) {
    if (msgStoreRead(store, after, 0, 10000, &batch, &why) != 0) {
      msgStoreClose(store);
      return cli_fail("%s", why.c_str());
    }
    for (const MsgStored& r : batch) {
      logread_print_line(static_cast<std::time_t>(r.time), r.source, r.level, r.text.c_str(), r.text.size());
      after = r.id;
    }
    if (batch.size() == 10000) continue;
    if (!opt.follow || logread_stop) break;
    std::fflush(stdout);
    struct timespec pause = {0, LOGREAD_POLL_MS * 1000000L};
    nanosleep(&pause, nullptr);
  }
  msgStoreClose(store);
  return 0;
}

// The consumer: every record of the sink into the store with the time it
// arrived, in one transaction per read, until a signal.
int logread_keep(const LogreadOptions& opt) {
  struct sigaction act {};
  act.sa_handler = logread_on_signal;
  sigemptyset(&act.sa_mask);
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  MsgStore* store = nullptr;
  std::string why;
  if (msgStoreOpen(&store, opt.keep, true, &why) != 0) return cli_fail("%s", why.c_str());
  static MsgReader reader;
  if (msgReaderOpen(&reader, opt.sink, true) != 0) {
    msgStoreClose(store);
    return cli_fail("cannot open %s: %s", opt.sink, std::strerror(errno));
  }
  std::printf("logread: keeping the records of %s in %s\n", opt.sink, opt.keep);
  std::fflush(stdout);
  std::vector<MsgStored> batch;
  unsigned long long failed = 0;
  MsgRecord record;
  while (!logread_stop) {
    MsgRead got = msgReaderNext(&reader, &record);
    if (got == MsgRead::Record) {
      MsgStored r;
      r.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      r.source = record.source;
      r.level = record.level;
      r.text = record.text;
      batch.push_back(std::move(r));
      if (batch.size() < 1000) continue;
    } else if (got == MsgRead::Error && errno != EINTR) {
      cli_error("cannot read %s: %s", opt.sink, std::strerror(errno));
      break;
    }
    if (!batch.empty() && msgStoreAdd(store, batch, opt.max, &why) != 0) {
      // Counted and said, never allowed to stop the consumer: the next
      // batch may go in once the disk has room again.
      failed += batch.size();
      cli_error("%s; %llu records not kept so far", why.c_str(), failed);
    }
    batch.clear();
    if (got == MsgRead::Idle) msgReaderWait(&reader, LOGREAD_POLL_MS);
  }
  if (!batch.empty() && msgStoreAdd(store, batch, opt.max, &why) != 0) {
    failed += batch.size();
    cli_error("%s; %llu records not kept", why.c_str(), failed);
  }
  msgReaderClose(&reader);
  msgStoreClose(store);
  return logread_stop ? 0 : 1;
}

int logread_run(const LogreadOptions& opt) {
  static MsgReader reader;  // its buffer is too big for the stack of a tool
  if (msgReaderOpen(&reader, opt.sink, opt.follow) != 0)
    return cli_fail("cannot open %s: %s", opt.sink, std::strerror(errno));
  MsgRecord record;
  bool reading = true;
  while (reading) {
    switch (msgReaderNext(&reader, &record)) {
      case MsgRead::Record:
        logread_print_record(record);
        break;
      case MsgRead::Idle:
        std::fflush(stdout);
        msgReaderWait(&reader, LOGREAD_POLL_MS);
        break;
      case MsgRead::Rewound:
        cli_error("%s shrank, reading it from the start", opt.sink);
        break;
      case MsgRead::End:
        reading = false;
        break;
      case MsgRead::Error:
        if (errno == EINTR) break;
        cli_error("cannot read %s: %s", opt.sink, std::strerror(errno));
        msgReaderClose(&reader);
        return 1;
    }
  }
  std::size_t partial = msgReaderPartial(&reader);
  msgReaderClose(&reader);
  if (partial != 0) return cli_fail("%s ends with an incomplete record of %zu bytes", opt.sink, partial);
  return 0;
}

// 0 to run, CLI_USAGE after a usage error, -1 when --help was printed.
int logread_parse(int argc, char** argv, LogreadOptions& opt) {
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--help") {
      std::fputs(LOGREAD_USAGE, stdout);
      return -1;
    }
    if (arg == "-f") {
      opt.follow = true;
    } else if (arg == "--store" || arg == "--keep" || arg == "--max") {
      if (i + 1 >= argc) return cli_usage_error("%s needs a value", argv[i]);
      const char* value = argv[++i];
      if (arg == "--max" && !cli_parse_long(value, 1, 1000000000L, &opt.max))
        return cli_usage_error("--max takes 1 to 1000000000 records");
      if (arg == "--store") opt.store = value;
      if (arg == "--keep") opt.keep = value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return cli_usage_error("unknown option %s", argv[i]);
    } else if (opt.sink) {
      return cli_usage_error("only one sink may be given");
    } else {
      opt.sink = argv[i];
    }
  }
  if (opt.store && (opt.keep || opt.sink)) return cli_usage_error("--store reads the store, not a sink");
  if (opt.keep && opt.follow) return cli_usage_error("--keep always follows the sink");
  if (!opt.sink && !opt.keep && !opt.store) {
    static std::string fallback;
    fallback = msgStorePath();
    struct stat st {};
    if (!fallback.empty() && stat(fallback.c_str(), &st) == 0) opt.store = fallback.c_str();
  }
  if (!opt.sink) opt.sink = msgSinkPath();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("logread");
  LogreadOptions opt;
  int parsed = logread_parse(argc, argv, opt);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  if (opt.keep) return logread_keep(opt);
  if (opt.store) return logread_store(opt);
  return logread_run(opt);
}
