// logread: print the records of the message logger sink for an operator.
//
// The acquisition programs append one 116-byte record per message to the
// sink (support/msgDefineMessage.h has the layout). The records carry no time
// stamp, so the first column is the time logread read the record. With -f the
// tool keeps reading as the sink grows, like tail -f; a file that shrinks was
// rotated or emptied and is read again from its start.
//
// Exit status: 0 after the whole sink was printed, 1 after a sink that cannot
// be read or an incomplete record at its end, 2 after a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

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
    "            the records themselves carry no time\n"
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
    "    --help  print this text and exit.\n"
    "\n"
    "ENVIRONMENT\n"
    "    VXDAQ_LOGGER  the sink the programs write to and logread reads by default.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 the sink was printed; 1 unreadable sink, or an incomplete\n"
    "    record at the end of the sink; 2 usage error.\n";

constexpr int LOGREAD_POLL_MS = 100;

struct LogreadOptions {
  bool follow = false;
  const char* sink = nullptr;
};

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

void logread_print_record(const MsgRecord& record) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  const char* source = msgSourceName(record.source);
  std::printf("%s %2u %-11s ", when, record.source, source ? source : "");
  logread_print_level(record.level);
  std::putchar(' ');
  logread_print_text(reinterpret_cast<const unsigned char*>(record.text), sizeof record.text);
  std::putchar('\n');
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      return cli_usage_error("unknown option %s", argv[i]);
    } else if (opt.sink) {
      return cli_usage_error("only one sink may be given");
    } else {
      opt.sink = argv[i];
    }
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
  return logread_run(opt);
}
