// dacqweb: the web page of one node (the node of VXDAQ_SHM_DIR): the run,
// its spectra, the logger's messages, the NetVars, and run control.
//
// DESIGN: three kinds of thread. The sampler (webRun) reads the node once
// per period; a fixed pool (webServer) answers the browsers; the main
// thread waits for SIGINT or SIGTERM, which every other thread blocks, then
// stops the sampler (so event streams end) and the server, and exits 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/msgDefineMessage.h"
#include "tools/cli/cli.h"
#include "web/webAlarms.h"
#include "web/webHistory.h"
#include "web/webNode.h"
#include "web/webRun.h"
#include "web/webServer.h"

namespace {

// Printed unchanged by -h/--help, which then exits 0. The defaults, ranges and exit statuses it
// states are not derived from dacqweb_parse or main, so a change to either must be copied here by
// hand. The help test looks in it for each route and for --allow-host, --request-timeout and
// --nice.
constexpr const char* DACQWEB_USAGE =
    "NAME\n"
    "    dacqweb - the web page of a node: run, spectra, messages, variables, control\n"
    "\n"
    "SYNOPSIS\n"
    "    dacqweb [--port P] [--bind ADDR] [--token-file FILE | --token TOKEN]\n"
    "            [--allow-origin ORIGIN]... [--allow-host NAME]... [--period SECONDS]\n"
    "            [--history SECONDS] [--threads N] [--request-timeout SECONDS]\n"
    "            [--nice N] [--logger SINK] [--alarms FILE] [--history-db FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Serves the node of VXDAQ_SHM_DIR (the system's shared memory when unset)\n"
    "    on http://ADDR:P/ and prints \"dacqweb: serving http://ADDR:P/\" once it\n"
    "    listens. Reading needs nothing. Run control and NetVar writes need the\n"
    "    token in an \"Authorization: Bearer TOKEN\" header of a POST request;\n"
    "    without a token they are disabled. Ends on SIGINT or SIGTERM.\n"
    "    It answers only requests addressed to localhost, 127.0.0.1, ::1, the bind\n"
    "    address (any address when bound to 0.0.0.0 or ::) or a name given with\n"
    "    --allow-host (421 otherwise), and runs below the data path's priority.\n"
    "\n"
    "ROUTES\n"
    "    GET  /                      the page (Run, Spectra, Messages, Variables,\n"
    "                                Control)\n"
    "    GET  /api/info              node, period, history, logger, actions\n"
    "    GET  /api/status            the latest sample of the run\n"
    "    GET  /api/history?seconds=N the rates of the last N seconds\n"
    "    GET  /api/events            server-sent events: status, messages\n"
    "    GET  /api/spectra           the registered spectra\n"
    "    GET  /api/spectrum?name=N&from=A&to=B&bins=K\n"
    "                                channels A-B of N summed into K bins\n"
    "    GET  /api/messages?after=S&level=L&max=M\n"
    "                                logger records\n"
    "    GET  /api/netvar?name=N&type=T&index=I&count=C\n"
    "                                elements of a NetVar\n"
    "    POST /api/netvar            {\"name\",\"type\",\"index\",\"value\"}: write one\n"
    "                                element (token)\n"
    "    POST /api/control           {\"action\",\"text\"}: a run-control action (token)\n"
    "    GET  /metrics               Prometheus text format: exec, state, counters,\n"
    "                                rates, streams, logger records\n"
    "\n"
    "OPTIONS\n"
    "    --port P            TCP port (default 0: any free port, printed)\n"
    "    --bind ADDR         address to listen on (default 127.0.0.1)\n"
    "    --token-file FILE   make a fresh random token and write it into FILE\n"
    "                        (created or replaced, mode 0600)\n"
    "    --token TOKEN       use TOKEN (16 to 200 characters, no blanks)\n"
    "    --allow-origin O    also accept POSTs from pages of origin O\n"
    "                        (\"http://host:port\"); a page's own origin always is\n"
    "    --allow-host NAME   also answer requests addressed to NAME (a host name\n"
    "                        the node is reached by)\n"
    "    --period SECONDS    how often the node is sampled and pages are updated\n"
    "                        (default 1; 0.1 to 60)\n"
    "    --history SECONDS   how much of the rates the charts keep (default 600)\n"
    "    --threads N         worker threads (default 8; 2 to 64); event streams\n"
    "                        take at most half of them\n"
    "    --request-timeout SECONDS\n"
    "                        time a request's head and body have to arrive,\n"
    "                        from its first byte (default 5; 1 to 300)\n"
    "    --nice N            how far below normal priority dacqweb runs, as a\n"
    "                        batch task (default 10; 0 to 19)\n"
    "    --logger SINK       the logger sink to show (default $VXDAQ_LOGGER, else\n"
    "                        /dev/logger)\n"
    "    --alarms FILE       alarm rules over the built-in defaults (see the\n"
    "                        README's \"Alarms and monitoring\")\n"
    "    --history-db FILE   keep the rates of the last 24 hours (10 s points) in\n"
    "                        FILE (SQLite, created when missing), so the charts\n"
    "                        show them after a restart (default $VXDAQ_HISTORY_DB;\n"
    "                        unset: only the last --history seconds, in memory)\n"
    "    -h, --help          this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after SIGINT or SIGTERM; 1 when it cannot listen or write the token\n"
    "    file; 2 a usage error.\n";

// Filled first by main's defaults, then by dacqweb_parse. server goes to web_server_bind and run
// to web_run_start. alarms begins as the built-in rules, so --alarms is read into a configuration
// that is already filled. nice defaults to 10 to match the help text.
struct DacqwebOptions {
  WebServerOptions server;
  WebRunOptions run;
  std::string token_file;
  RcAlarmConfig alarms = rc_alarm_defaults();
  std::string history_db;
  int nice = 10;
};

// A fresh token of 32 random bytes as hexadecimal.
bool dacqweb_make_token(std::string* token) {
  // 32 random bytes become 64 hexadecimal characters, which lies within the 16 to 200 that
  // dacqweb_token_ok allows for --token.
  unsigned char bytes[32];
  // With flags 0, getrandom waits until the kernel's entropy pool is ready. Anything but a full
  // 32-byte read counts as failure, and main then prints errno.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  token->clear();
  // Each byte gives its high nibble, then its low one: 0xA7 becomes "a7". The token is therefore
  // lowercase hex, as the token-file test's [0-9a-f]{64} expects.
  for (unsigned char b : bytes) {
    *token += hex[b >> 4];
    *token += hex[b & 15];
  }
  return true;
}

// The file is the operator's to read: 0600 even when it existed with wider
// rights, never written through a symbolic link.
int dacqweb_write_token(const std::string& path, const std::string& token) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, so nothing is
  // written through it and main exits with cli_fail's status. O_TRUNC drops an older token. The
  // 0600 given here applies only to a file being created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return cli_fail("cannot write the token file %s: %s", path.c_str(), std::strerror(errno));
  std::string line = token + "\n";
  // An existing file keeps its mode through open, so fchmod narrows it. The && skips the write
  // after a failed fchmod, which leaves that failure in errno.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved now because the close below may overwrite errno.
  int error = errno;
  // A failing close is reported only when every step before it succeeded, so the error printed is
  // always the first one.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return cli_fail("cannot write the token file %s: %s", path.c_str(), std::strerror(error));
  return 0;
}

// Accepts 16 to 200 bytes, each a printable ASCII character other than a space. The two bounds
// reject bytes with the high bit set whether char is signed (they are negative, so <= 0x20) or
// unsigned (>= 0x7F).
bool dacqweb_token_ok(std::string_view token) {
  if (token.size() < 16 || token.size() > 200) return false;
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// This thread (and every one it starts) as a batch task, nice more below
// normal; 0, or the exit status after saying why it could not.
int dacqweb_yield(int nice) {
  // SCHED_BATCH takes only static priority 0, hence the zeroed parameter.
  sched_param none{};
  if (sched_setscheduler(0, SCHED_BATCH, &none) != 0)
    return cli_fail("sched_setscheduler(SCHED_BATCH) failed: %s", std::strerror(errno));
  // getpriority may return -1 as a real nice value, so errno is cleared first and is the only sign
  // of failure.
  errno = 0;
  int now = getpriority(PRIO_PROCESS, 0);
  // The new value is the current nice plus n, capped at 19, the lowest priority: a process at nice
  // 15 asked for 10 goes to 19. When getpriority fails, the nice is left as it is and 0 is still
  // returned.
  if (errno == 0 && setpriority(PRIO_PROCESS, 0, std::min(19, now + nice)) != 0)
    return cli_fail("setpriority(%d) failed: %s", std::min(19, now + nice), std::strerror(errno));
  return 0;
}

// 0 to run, -1 after --help, else the exit status of a usage error.
int dacqweb_parse(int argc, char** argv, DacqwebOptions* o) {
  // Every option except -h/--help takes exactly one value, which ++i consumes, so i moves two
  // places per option.
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(DACQWEB_USAGE, stdout);
      return -1;
    }
    // A last word without a value lands here, whether it is an option that takes a value or an
    // unknown word.
    if (i + 1 >= argc) return cli_usage_error("%s needs a value, or is not an option", argv[i]);
    const char* value = argv[++i];
    long number = 0;
    double seconds = 0;
    if (arg == "--port") {
      if (!cli_parse_long(value, 0, 65535, &number)) return cli_usage_error("--port takes 0 to 65535");
      o->server.port = static_cast<int>(number);
    } else if (arg == "--bind") {
      o->server.bind = value;
    } else if (arg == "--token-file") {
      if (*value == '\0') return cli_usage_error("--token-file needs a file name");
      o->token_file = value;
    } else if (arg == "--token") {
      if (!dacqweb_token_ok(value)) return cli_usage_error("--token takes 16 to 200 printable characters without blanks");
      o->server.token = value;
    } else if (arg == "--allow-origin") {
      o->server.origins.emplace_back(value);
    } else if (arg == "--allow-host") {
      if (*value == '\0') return cli_usage_error("--allow-host needs a host name");
      o->server.hosts.emplace_back(value);
    } else if (arg == "--request-timeout") {
      if (!cli_parse_long(value, 1, 300, &number)) return cli_usage_error("--request-timeout takes 1 to 300 seconds");
      o->server.request_timeout = std::chrono::seconds(number);
    } else if (arg == "--nice") {
      if (!cli_parse_long(value, 0, 19, &number)) return cli_usage_error("--nice takes 0 to 19");
      o->nice = static_cast<int>(number);
    } else if (arg == "--period") {
      if (!cli_parse_double(value, &seconds) || seconds < 0.1 || seconds > 60)
        return cli_usage_error("--period takes 0.1 to 60 seconds");
      // The value is checked as a double, then truncated to whole milliseconds: 0.25 gives 250 ms,
      // and the range 0.1 to 60 gives 100 to 60000.
      o->run.period = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    } else if (arg == "--history") {
      if (!cli_parse_long(value, 10, 86400, &number)) return cli_usage_error("--history takes 10 to 86400 seconds");
      o->run.history = std::chrono::seconds(number);
    } else if (arg == "--threads") {
      if (!cli_parse_long(value, 2, 64, &number)) return cli_usage_error("--threads takes 2 to 64");
      o->server.threads = static_cast<int>(number);
    } else if (arg == "--logger") {
      o->run.logger_sink = value;
    } else if (arg == "--history-db") {
      o->history_db = value;
    } else if (arg == "--alarms") {
      std::string why;
      // The rules file is read at once, so a bad file ends the program through cli_fail (status 1,
      // with the file and line in why) rather than as a usage error.
      if (rc_alarm_config_read(value, &o->alarms, &why) != 0) return cli_fail("--alarms: %s", why.c_str());
    } else {
      // i has already moved past the value, so argv[i - 1] is the unknown option itself.
      return cli_usage_error("unknown option %s", argv[i - 1]);
    }
  }
  // Checked after the loop, so the order in which the two options are given does not matter.
  if (!o->token_file.empty() && !o->server.token.empty())
    return cli_usage_error("give --token-file or --token, not both");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("dacqweb");
  DacqwebOptions o;
  // Set before parsing so that --logger, and --history-db for the database below, can override
  // these defaults.
  o.run.logger_sink = msgSinkPath();
  if (const char* history = std::getenv("VXDAQ_HISTORY_DB")) o.history_db = history;
  // -1 (help was printed) becomes exit status 0. Any positive value is the status of an error that
  // has already been reported.
  if (int rc = dacqweb_parse(argc, argv, &o)) return rc < 0 ? 0 : rc;
  // The token is drawn and written before anything listens. A file that cannot be written ends the
  // program with status 1, and no server ever runs with a token the operator cannot read.
  if (!o.token_file.empty()) {
    if (!dacqweb_make_token(&o.server.token)) return cli_fail("cannot draw a random token: %s", std::strerror(errno));
    if (int rc = dacqweb_write_token(o.token_file, o.server.token)) return rc;
  }
  const char* dir = std::getenv("VXDAQ_SHM_DIR");
  // Only a label for the banner and the pages. A variable that is set but empty counts as unset.
  o.server.node = dir && *dir ? dir : "(the system's shared memory)";

  // Every thread started from here on inherits the scheduling too: a page's
  // work (a pass over a large spectrum, a burst of requests) yields to the
  // readout and the merger, which run at normal priority.
  if (int rc = dacqweb_yield(o.nice)) return rc;

  // Every thread started from here on inherits the blocked signals; only
  // sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string why;
  // The logger sink's disk is watched beside those the alarm file names.
  o.alarms.disks.push_back(o.run.logger_sink);
  // The history database's disk is watched too, but only when a file was named.
  if (!o.history_db.empty()) o.alarms.disks.push_back(o.history_db);
  // Alarms and history are ready before web_run_start below, because the sampler calls on_sample
  // from its own thread starting with its first sample.
  web_alarms_start(o.alarms);
  if (web_history_open(o.history_db, &why) != 0) return cli_fail("%s", why.c_str());
  // Each sample goes to the alarms first, then to the history.
  o.run.on_sample = [](const WebSample& s) {
    web_alarms_sample(s);
    web_history_sample(s);
  };

  // Binding happens before the sampler and the workers start, so a port in use ends with status 1
  // and leaves nothing to stop. With --port 0, the port the system chose is returned and printed.
  int port = web_server_bind(o.server, &why);
  if (port < 0) return cli_fail("%s", why.c_str());
  // Reads of a spectrum within one sampling period share one pass over it, which the spectrum-pass
  // test checks through /metrics.
  web_spectra_reuse(o.run.period);
  web_run_start(o.run);
  std::thread serving(web_server_run);
  std::string host = o.server.bind.find(':') != std::string::npos ? "[" + o.server.bind + "]" : o.server.bind;
  std::printf("dacqweb: serving http://%s:%d/ (node %s)\n", host.c_str(), port, o.server.node.c_str());
  if (o.server.token.empty()) std::printf("dacqweb: no token given: run control and writes are disabled\n");
  // stdout may be a file or a pipe, where printf output waits in a buffer. The flush makes the
  // banner visible at once to whoever is waiting for it.
  std::fflush(stdout);

  int sig = 0;
  // The signals are blocked in every thread, so they stay pending until sigwait takes one here.
  sigwait(&stop, &sig);
  // The sampler stops first, so event streams end and no sample reaches the history after it is
  // closed. The server stops after that, and its thread is joined before exit.
  web_run_stop();
  web_history_close();
  web_server_stop();
  serving.join();
  return 0;
}
