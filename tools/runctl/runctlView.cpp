// runctl's status page and live view; see runctlView.h. Plain text with two
// terminal controls (cursor home, clear to the end) is all the live view
// needs, so it works over any terminal, a pipe or a file alike.
#include "tools/runctl/runctlView.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "control/runNumbers.h"
#include "support/msgReader.h"

namespace {

__attribute__((format(printf, 2, 3))) void add(std::string* page, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *page += line;
}

// Label column wide enough for every counter of either program, so that the
// value and rate columns never move.
constexpr int kLabelWidth = 41;
constexpr const char* kBold = "\033[1;31m";
constexpr const char* kPlain = "\033[0m";

std::string stream_text(const RcStream& s) {
  if (s.server.empty()) return std::string("no server") + (s.enabled ? ", enabled" : "");
  std::string text = s.server + " port " + (s.port ? std::to_string(s.port) : std::string("default")) +
                     ", option " + std::to_string(s.mode) + ": " + (s.enabled ? "enabled" : "disabled");
  if (s.connected == 1) text += ", connected";
  if (s.connected == 0) text += ", not connected";
  // What the exec says of the stream it runs: the mode it really sends in
  // (the option may say 0 for the default) and what went through.
  if (s.mode_used > 0) {
    text += "; sends in mode " + std::to_string(s.mode_used) + " (" + s.mode_from + ")";
    if (s.connected_since > 0) text += ", connected since " + rn_clock(s.connected_since);
    text += ", " + rn_count(s.records) + " blocks, " + rn_bytes(static_cast<double>(s.bytes)) + " sent, " +
            rn_count(s.failures) + (s.failures == 1 ? " failure" : " failures");
  }
  return text;
}

// A rate as its counter reads: bytes in B/kB/MB per second, else a count.
std::string rate_text(const RcCounter& c, double rate) {
  if (std::string_view(c.label).find("bytes") != std::string_view::npos) return rn_bytes(rate) + "/s";
  return rn_rate(rate);
}

// One line with its mark; on a terminal a marked line is also bold red.
void add_marked(std::string* page, const std::string& line, const char* mark, bool colour) {
  if (!mark) {
    *page += line + "\n";
  } else if (colour) {
    *page += std::string(kBold) + line + "  <-- " + mark + kPlain + "\n";
  } else {
    *page += line + "  <-- " + mark + "\n";
  }
}

std::atomic<bool> Interrupted{false};

void runctl_on_interrupt(int) { Interrupted.store(true); }

// The newest records of the logger sink when it is a file; a FIFO is left
// to its reader, whose records a second reader would take away.
class LogTail {
 public:
  explicit LogTail(int lines) : lines_(lines) {
    const char* sink = msgSinkPath();
    struct stat st;
    if (lines_ <= 0 || stat(sink, &st) != 0 || !S_ISREG(st.st_mode)) return;
    open_ = msgReaderOpen(&reader_, sink, true) == 0;
  }
  ~LogTail() {
    if (open_) msgReaderClose(&reader_);
  }
  const std::deque<std::string>* take() {
    if (!open_) return nullptr;
    MsgRecord record;
    for (;;) {
      MsgRead r = msgReaderNext(&reader_, &record);
      if (r == MsgRead::Rewound) {
        kept_.clear();
        continue;
      }
      if (r != MsgRead::Record) break;
      // The records carry no time: the time is when this view read them.
      char line[192];
      const char* level = msgLevelName(record.level);
      const char* source = msgSourceName(record.source);
      std::snprintf(line, sizeof line, "%s %2u %-11s %-7s %s", rn_clock(time(nullptr)).c_str(), record.source,
                    source ? source : "", level ? level : "LEVEL", record.text);
      kept_.push_back(line);
      if (static_cast<int>(kept_.size()) > lines_) kept_.pop_front();
    }
    return &kept_;
  }

 private:
  int lines_;
  bool open_ = false;
  MsgReader reader_;
  std::deque<std::string> kept_;
};

}  // namespace

std::string runctl_page(const RcStatus& s, const std::array<double, RC_COUNTERS>* rates,
                        const std::deque<std::string>* log, const RvVerdict& verdict, bool colour) {
  std::string page;
  {
    std::string line = std::string("verdict        ") + rv_health_name(verdict.health);
    for (std::size_t i = 0; i < verdict.reasons.size(); i++) line += (i == 0 ? ": " : "; ") + verdict.reasons[i];
    if (verdict.health != RvHealth::Healthy && colour)
      page += std::string(kBold) + line + kPlain + "\n";
    else
      page += line + "\n";
  }
  add(&page, "PID_EXEC       %d (%s)\n", s.exec.pid, rc_life_text(s.exec.life));
  if (s.stale())
    add(&page, "stale          no exec runs: what follows is what the last one left behind\n");
  add(&page, "EXEC_ID        %s\n", s.exec.id.c_str());
  add(&page, "program        %s\n", rc_program_name(s.exec.program));
  add(&page, "DACQ_State     %d (%s)\n", s.state, rc_status_state(s).c_str());
  if (s.run > 0) add(&page, "run            %d%s\n", s.run, s.going() ? " (going)" : " (the last run)");
  if (s.paused >= 0) add(&page, "paused         %s\n", s.paused ? "yes" : "no");
  add(&page, "DACQ_Alive     %d\n", s.alive);
  add(&page, "EXEC_Action    %d\n", s.action);
  if (s.lost.pid != 0) {
    if (s.lost.fault)
      add(&page, "lost exec      %s ended through a fatal fault while a run was going: what it held is lost\n",
          s.stale() ? "the last exec" : "the exec before this one");
    else
      add(&page, "lost exec      %s (PID %d) ended abnormally while a run was going: what it held is lost\n",
          s.stale() ? "the last exec" : "the exec before this one", s.lost.pid);
    if (!s.stale()) {
      add(&page, "lost exec      its last published counters:\n");
      for (const RcCounter& c : rc_counters(s.exec.program)) {
        if (c.index >= s.lost.count || (c.rare && s.lost.stats[c.index] == 0)) continue;
        add(&page, "  DACQ_Stats %-3d %-*s %14s\n", c.index, kLabelWidth, c.label,
            rn_count(static_cast<std::uint32_t>(s.lost.stats[c.index])).c_str());
      }
    }
  }
  // A dead exec counts nothing more: its last rates are no rates.
  add(&page, "%-*s %14s %12s\n", 15 + kLabelWidth, "counter", "value",
      s.stale() ? "(no exec)" : rates ? "per second" : "DACQ_Rates");
  for (const RcCounter& c : rc_counters(s.exec.program)) {
    const int value = s.stats[c.index];
    if (c.rare && value == 0 && !verdict.rising[c.index]) continue;
    const double rate = rates ? (*rates)[c.index] : s.rates[c.index];
    char line[160];
    std::snprintf(line, sizeof line, "DACQ_Stats %-3d %-*s %14s %12s", c.index, kLabelWidth, c.label,
                  rn_count(static_cast<std::uint32_t>(value)).c_str(), rate_text(c, rate).c_str());
    add_marked(&page, line, verdict.rising[c.index] ? "rising" : nullptr, colour);
  }
  for (std::size_t u = 0; u < s.streams.size(); u++) {
    const RcStream& stream = s.streams[u];
    add_marked(&page, std::string("stream ") + stream.name + std::string(14 - std::strlen(stream.name), ' ') + " " +
                          stream_text(stream),
               verdict.dead[u] ? "dead" : nullptr, colour);
  }
  if (log) {
    add(&page, "logger (newest last, time read)\n");
    for (const std::string& line : *log) add(&page, "  %s\n", line.c_str());
  }
  return page;
}

int runctl_watch(const RunctlWatch& options) {
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = runctl_on_interrupt;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, nullptr);
  sigaction(SIGTERM, &on_interrupt, nullptr);
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  LogTail tail(options.log_lines);
  RcStatus before;
  bool have_before = false;
  RvMemory memory;
  for (long frame = 0; options.frames == 0 || frame < options.frames; frame++) {
    if (frame > 0) {
      const double seconds = options.interval_s;
      timespec pause{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
      while (!Interrupted.load() && nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    if (Interrupted.load()) break;
    RcStatus now;
    if (rc_read_status(&now) != 0) {
      std::fprintf(stderr, "runctl: cannot read the node's NetVars\n");
      return 1;
    }
    // Rates only between two readings of the same exec: a new one starts
    // its counters again.
    std::array<double, RC_COUNTERS> rates{};
    if (have_before && before.exec.pid == now.exec.pid) rates = rc_rates(before, now);
    char when[32];
    time_t t = time(nullptr);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", localtime(&t));
    const RvVerdict verdict = rv_judge(now, static_cast<std::int64_t>(t), &memory);
    std::string page;
    add(&page, "runctl watch   %s   every %g s, ^C ends\n", when, options.interval_s);
    // The run's number and elapsed time belong on the next line, once the
    // run records publish them.
    page += runctl_page(now, &rates, tail.take(), verdict, terminal);
    if (terminal) {
      std::fputs("\033[H\033[J", stdout);
    } else if (frame > 0) {
      std::fputs("--\n", stdout);
    }
    std::fputs(page.c_str(), stdout);
    std::fflush(stdout);
    before = now;
    have_before = true;
  }
  return 0;
}
