// The alarm conditions and their states (see runAlarms.h).
#include "control/runAlarms.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The causes each program counts as lost events or items (the README's
// counter table): a rise of any of them while going is an alarm of its own.
constexpr int kReadoutLosses[] = {6, 8, 12, 13, 20, 62, 63};
// Indices into RcStatus::stats, compared between two readings of one going; each index listed here
// becomes its own alarm, named "loss:<index>".
constexpr int kMergerLosses[] = {6, 12, 13, 20, 21, 22, 23, 30, 31};
constexpr int kTransferErrors = 14;
constexpr int kTransferWaits = 15;
constexpr int kMergerInputSilent = 24;  // inputs reported empty while the others filled

// The counter that moves whenever the front end delivers anything.
int rc_alarm_input_counter(RcProgram program) { return program == RcProgram::Merger ? 1 : 0; }
// The words no_data uses for the counter chosen just above: index 1 ("items added") for the
// merger, index 0 ("buffers read") for any other program.
const char* rc_alarm_input_name(RcProgram program) { return program == RcProgram::Merger ? "items added" : "buffers read"; }

// Looks the index up in the program's counter table; an index the table does not list reads as
// "counter", so the text becomes "loss: counter rising".
const char* rc_alarm_counter_label(RcProgram program, int index) {
  for (const RcCounter& c : rc_counters(program)) {
    if (c.index == index) return c.label;
  }
  return "counter";
}

// Both words are taken as unsigned 32 bits and subtracted in 64 bits, so a fall gives 0. Example:
// 100 then 130 gives 30; 130 then 5, after a go cleared it, gives -125 and so 0.
std::uint32_t rc_alarm_step(const RcStatus& before, const RcStatus& after, int index) {
  // 32-bit words that wrap; a go clears them (a step back is no rise).
  std::int64_t step = static_cast<std::int64_t>(static_cast<std::uint32_t>(after.stats[index])) -
                      static_cast<std::int64_t>(static_cast<std::uint32_t>(before.stats[index]));
  return step > 0 ? static_cast<std::uint32_t>(step) : 0;
}

// The attribute lets the compiler check the arguments against the format.
std::string rc_alarm_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string rc_alarm_printf(const char* format, ...) {
  // Text longer than 255 bytes is cut short by vsnprintf, never overrun.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Makes a stream's name one word inside an alarm name, e.g. "tape server" becomes "tape_server".
std::string rc_alarm_id(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// Linear search of the built-in rules. The pointer points into the static vector, so it stays
// valid for the program's life; null for an unknown name, which the config parser uses to refuse a
// line.
const RcAlarmRule* rc_alarm_rule(const std::string& name) {
  for (const RcAlarmRule& r : rc_alarm_rules()) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

// One condition true at this reading: name identifies the alarm (a rule, or a rule with a suffix
// after ':'), rule the rule it counts under, text its words now.
struct RcCondition {
  std::string name;
  const char* rule;
  std::string text;
};

// The directory a path lies in, for files that may not exist yet.
std::string rc_alarm_dir(const std::string& path) {
  // Examples: "run.db" gives ".", "/run.db" gives "/", "/data/run.db" gives "/data".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the run records' database cannot be written, "" when it can: the
// file (when it exists) and its directory (SQLite writes its journal there).
std::string rc_alarm_rundb_problem(const std::string& path) {
  // The directory is checked even when the file exists. A missing file in a writable directory
  // passes, since it can be created there.
  std::string dir = rc_alarm_dir(path);
  if (access(dir.c_str(), W_OK) != 0)
    return rc_alarm_printf("run records %s not writable: directory %s: %s", path.c_str(), dir.c_str(), std::strerror(errno));
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)
    return rc_alarm_printf("run records %s not writable: %s", path.c_str(), std::strerror(errno));
  return "";
}

// One judge per reading: judge() returns the conditions true now and, as it goes, updates
// had_exec, input_moved and rose in the RcAlarms it was given.
class RcJudge {
 public:
  RcJudge(RcAlarms* alarms, const RcStatus& status, bool read, double now)
      : a_(*alarms), st_(status), read_(read), now_(now) {}

  std::vector<RcCondition> judge() {
    const RcAlarmConfig& c = a_.config;
    // compare holds only when this and the previous reading are of the same pid and both going
    // (state 2), so counters are compared only within one going of one exec.
    bool running = read_ && rc_exec_running(st_.exec);
    if (running) a_.had_exec = true;
    bool going = running && st_.state == 2;
    bool compare = going && a_.have_last && a_.last.exec.pid == st_.exec.pid && a_.last.state == 2;
    RcProgram program = st_.exec.program;

    // PID_EXEC naming a process that is gone (or now someone else's) is an
    // exec that ended without saying so, even if we never saw it run.
    RcLife life = st_.exec.life;
    // An unread reading never raises exec_down. A read one raises it when no exec runs and either
    // one was seen running or its life says it ended.
    bool ended = life == RcLife::EndedByFault || life == RcLife::Gone || life == RcLife::Foreign;
    if (on("exec_down") && read_ && !running && (a_.had_exec || ended)) {
      add("exec_down", "exec_down",
          rc_alarm_printf("the exec (pid %d) is not running: %s", st_.exec.pid, rc_life_text(st_.exec.life)));
    }

    int input = rc_alarm_input_counter(program);
    // Each reading that does not compare resets the clock, so no_data counts from the start of
    // each going. Example with value 10: going starts at t=100 and the counter stays; at t=110
    // still is 10, and the alarm fires.
    if (!compare || rc_alarm_step(a_.last, st_, input) > 0) a_.input_moved = now_;
    double still = now_ - a_.input_moved;
    if (on("no_data") && going && compare && still >= value("no_data")) {
      add("no_data", "no_data",
          rc_alarm_printf("no data for %.0f s while going (%s stays at %u)", still, rc_alarm_input_name(program),
                          static_cast<std::uint32_t>(st_.stats[input])));
    }

    // One alarm per enabled, unconnected stream, named from the stream.
    if (on("stream_down") && going) {
      for (const RcStream& u : st_.streams) {
        if (u.enabled && u.connected == 0)
          add("stream_down:" + rc_alarm_id(u.name), "stream_down",
              rc_alarm_printf("%s stream enabled but not connected (%s port %d)", u.name, u.server.c_str(), u.port));
      }
    }

    // Rising conditions are judged only while compare holds, so the first reading of a going never
    // raises them.
    if (compare) {
      if (program == RcProgram::Merger) rising("input_silent", "input_silent", kMergerInputSilent,
                                               "an input reported empty while the others filled");
      rising("transfer", "transfer:errors", kTransferErrors, "transfer errors rising");
      rising("transfer_waits", "transfer:waits", kTransferWaits, "transfer waits rising");
      std::span<const int> losses = program == RcProgram::Merger ? std::span<const int>(kMergerLosses)
                                                                 : std::span<const int>(kReadoutLosses);
      for (int index : losses) {
        std::string label = rc_alarm_counter_label(program, index);
        rising("loss", "loss:" + std::to_string(index), index, "loss: " + label + " rising");
      }
    }
    // A rising condition stays for `hold` seconds after its last rise, so a
    // loss of one block every few samples does not flap.
    for (const auto& [name, when] : a_.rose) {
      if (now_ - when < c.hold && !have(name)) add(name, held_rule(name), last_text(name));
    }

    // Judged on every reading, whether or not the exec runs or the NetVars were read.
    if (on("rundb") && !c.rundb.empty()) {
      std::string problem = rc_alarm_rundb_problem(c.rundb);
      if (!problem.empty()) add("rundb", "rundb", problem);
    }
    if (on("disk_full")) {
      for (const std::string& path : c.disks) {
        struct statvfs fs {};
        // A watched path may not exist yet; its directory then stands for the file system.
        std::string dir = access(path.c_str(), F_OK) == 0 ? path : rc_alarm_dir(path);
        // A statvfs failure or an empty file system is skipped without a condition.
        if (statvfs(dir.c_str(), &fs) != 0 || fs.f_blocks == 0) continue;
        // Percent of blocks free to unprivileged users. Example: 40 of 1000 gives 4.0, below the
        // default 5, so disk_full fires for that path.
        double free = 100.0 * static_cast<double>(fs.f_bavail) / static_cast<double>(fs.f_blocks);
        if (free < value("disk_full"))
          add("disk_full:" + path, "disk_full", rc_alarm_printf("disk nearly full: %.1f %% free where %s lies", free, path.c_str()));
      }
    }
    // out_ is moved out, so judge() is meant to run once per RcJudge.
    return std::move(out_);
  }

 private:
  // A rule missing from the config's level map counts as off.
  bool on(const char* rule) const {
    auto it = a_.config.level.find(rule);
    return it != a_.config.level.end() && it->second != RcAlarmLevel::Off;
  }
  double value(const char* rule) const {
    auto it = a_.config.value.find(rule);
    return it == a_.config.value.end() ? 0 : it->second;
  }
  // Keeps a held condition from doubling one that rose at this reading.
  bool have(const std::string& name) const {
    return std::any_of(out_.begin(), out_.end(), [&](const RcCondition& k) { return k.name == name; });
  }
  void add(const std::string& name, const char* rule, std::string text) { out_.push_back({name, rule, std::move(text)}); }
  // Records the rise time before adding, e.g. "transfer errors rising (+3, now 17)".
  void rising(const char* rule, const std::string& name, int index, const std::string& what) {
    if (!on(rule)) return;
    std::uint32_t step = rc_alarm_step(a_.last, st_, index);
    if (step == 0) return;
    a_.rose[name] = now_;
    add(name, rule, rc_alarm_printf("%s (+%u, now %u)", what.c_str(), step, static_cast<std::uint32_t>(st_.stats[index])));
  }
  // Returns the name from the static rule table rather than the alarm's own string, so the pointer
  // outlives the alarm list; "loss" when the alarm is not listed.
  const char* held_rule(const std::string& name) const {
    for (const RcAlarm& k : a_.alarms) {
      if (k.name == name) return rc_alarm_rule(k.rule) ? rc_alarm_rule(k.rule)->name : "loss";
    }
    return "loss";
  }
  std::string last_text(const std::string& name) const {
    for (const RcAlarm& k : a_.alarms) {
      if (k.name == name) return k.text;
    }
    return name;
  }

  // References: the judge must not outlive the RcAlarms or the status it was made with.
  RcAlarms& a_;
  const RcStatus& st_;
  bool read_;
  double now_;
  std::vector<RcCondition> out_;
};

}  // namespace

const char* rc_alarm_level_name(RcAlarmLevel level) {
  switch (level) {
    case RcAlarmLevel::Off: return "off";
    case RcAlarmLevel::Warning: return "warning";
    case RcAlarmLevel::Alarm: return "alarm";
  }
  // Reached only for a value outside the enum.
  return "alarm";
}

const char* rc_alarm_state_name(RcAlarmState state) {
  switch (state) {
    case RcAlarmState::Ok: return "ok";
    case RcAlarmState::Firing: return "firing";
    case RcAlarmState::Acknowledged: return "acknowledged";
  }
  return "ok";
}

const std::vector<RcAlarmRule>& rc_alarm_rules() {
  // Built once on first call. The thresholds: no_data 10 seconds, disk_full 5 percent; 0 for rules
  // that take none.
  static const std::vector<RcAlarmRule> rules = {
      {"exec_down", RcAlarmLevel::Alarm, 0, "start the program again (vxreadout or tsmerger), then set up and go"},
      {"no_data", RcAlarmLevel::Alarm, 10, "check the front end: its emulator or modules, cables, the trigger"},
      {"input_silent", RcAlarmLevel::Warning, 0, "check the silent input's ASP and its link"},
      {"stream_down", RcAlarmLevel::Alarm, 0, "start the tape server or event builder, or close the stream (runctl streams)"},
      {"transfer", RcAlarmLevel::Warning, 0, "check the tape server or event builder and the network to it"},
      {"transfer_waits", RcAlarmLevel::Warning, 0, "the receiver takes blocks slower than they come: check its disk and the network"},
      {"loss", RcAlarmLevel::Alarm, 0, "see the counter table of the README for the cause; the run is losing data"},
      {"rundb", RcAlarmLevel::Alarm, 0, "make the run records' file and its directory writable, or free their disk"},
      {"disk_full", RcAlarmLevel::Warning, 5, "free space on that file system before the files stop growing"},
  };
  return rules;
}

// Every rule gets its level and value; disks stay empty and hold keeps its default from the
// struct.
RcAlarmConfig rc_alarm_defaults() {
  RcAlarmConfig c;
  for (const RcAlarmRule& r : rc_alarm_rules()) {
    c.level[r.name] = r.level;
    c.value[r.name] = r.value;
  }
  // An empty variable counts as unset.
  const char* rundb = std::getenv("VXDAQ_RUNDB");
  if (rundb && *rundb) c.rundb = rundb;
  return c;
}

// Lines apply over whatever config holds, in order, so a later line for a rule overrides an
// earlier one. On failure the lines before the bad one have already been applied.
int rc_alarm_config_parse(const std::string& text, const char* source, RcAlarmConfig* config, std::string* why) {
  std::istringstream in(text);
  std::string line;
  // Blank and comment lines are counted too, so the number in *why matches the file's line.
  for (int number = 1; std::getline(in, line); number++) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string key, level, value, extra;
    if (!(words >> key)) continue;
    // At most three words follow the key; a fourth means the line has too many.
    words >> level >> value >> extra;
    auto fail = [&](const std::string& problem) {
      *why = std::string(source) + " line " + std::to_string(number) + ": " + problem;
      return -1;
    };
    if (!extra.empty()) return fail("too many words");
    char* end = nullptr;
    if (key == "disk") {
      if (level.empty() || !value.empty()) return fail("disk takes one path");
      config->disks.push_back(level);
      continue;
    }
    if (key == "hold") {
      // Example: "hold 2.5" gives 2.5; "hold 10s" is refused because end stops at 's'; NaN fails
      // the range test because its comparisons are false.
      double seconds = level.empty() ? -1 : std::strtod(level.c_str(), &end);
      if (level.empty() || *end != '\0' || !(seconds >= 0 && seconds <= 86400) || !value.empty())
        return fail("hold takes seconds from 0 to 86400");
      config->hold = seconds;
      continue;
    }
    // The key is cut to 40 characters in the message.
    if (!rc_alarm_rule(key)) return fail("unknown rule '" + key.substr(0, 40) + "'");
    // A level is required, so "no_data" alone is refused with the level message.
    if (level == "off") {
      config->level[key] = RcAlarmLevel::Off;
    } else if (level == "warning") {
      config->level[key] = RcAlarmLevel::Warning;
    } else if (level == "alarm") {
      config->level[key] = RcAlarmLevel::Alarm;
    } else {
      return fail("the level must be off, warning or alarm");
    }
    // The value is optional: "no_data alarm 30" sets 30 seconds, while "no_data alarm" keeps the
    // previous value.
    if (!value.empty()) {
      double v = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !std::isfinite(v) || v < 0) return fail("the value must be a number, 0 or more");
      config->value[key] = v;
    }
  }
  return 0;
}

int rc_alarm_config_read(const char* path, RcAlarmConfig* config, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return -1;
  }
  std::ostringstream text;
  // The whole file is read, then parsed with its path as the source in messages.
  text << in.rdbuf();
  return rc_alarm_config_parse(text.str(), path, config, why);
}

// Resets all memory (alarms, last reading, rise times, change count), keeping only the config.
void rc_alarms_init(RcAlarms* alarms, const RcAlarmConfig& config) {
  *alarms = RcAlarms{};
  alarms->config = config;
}

std::vector<RcAlarmChange> rc_alarms_update(RcAlarms* a, const RcStatus& status, bool read, double now) {
  // Judging runs first; then new conditions are listed and fired, and alarms whose condition is
  // gone return to ok, each change appended in that order.
  std::vector<RcCondition> active = RcJudge(a, status, read, now).judge();
  std::vector<RcAlarmChange> changes;
  auto change = [&](RcAlarm& k, RcAlarmState to) {
    changes.push_back({k.name, k.level, k.state, to, k.text});
    if (to == RcAlarmState::Firing) k.fired++;
    k.state = to;
    k.since = now;
    a->changes++;
  };
  for (const RcCondition& c : active) {
    auto it = std::find_if(a->alarms.begin(), a->alarms.end(), [&](const RcAlarm& k) { return k.name == c.name; });
    if (it == a->alarms.end()) {
      const RcAlarmRule* rule = rc_alarm_rule(c.rule);
      RcAlarm k;
      k.name = c.name;
      k.rule = c.rule;
      // The level is fixed when the alarm is first listed; a later change to a->config.level does
      // not reach an alarm already listed.
      k.level = a->config.level[c.rule];
      k.todo = rule ? rule->todo : "";
      a->alarms.push_back(std::move(k));
      // Taken after push_back, which may have moved the elements.
      it = a->alarms.end() - 1;
    }
    it->text = c.text;
    // A firing or acknowledged alarm only gets its text refreshed; an acknowledged one stays
    // acknowledged until its condition clears.
    if (it->state == RcAlarmState::Ok) change(*it, RcAlarmState::Firing);
  }
  for (RcAlarm& k : a->alarms) {
    bool on = std::any_of(active.begin(), active.end(), [&](const RcCondition& c) { return c.name == k.name; });
    // Clears acknowledged alarms as well as firing ones; the next time the condition holds it
    // fires again and fired grows.
    if (!on && k.state != RcAlarmState::Ok) change(k, RcAlarmState::Ok);
  }
  // An unread reading is not kept, so the next comparison is with the last reading that was read.
  if (read) {
    a->last = status;
    a->have_last = true;
  }
  return changes;
}

int rc_alarms_acknowledge(RcAlarms* a, const std::string& name, double now, std::string* why, RcAlarmChange* change) {
  for (RcAlarm& k : a->alarms) {
    if (k.name != name) continue;
    // Only a firing alarm can be acknowledged; fired is not counted again.
    if (k.state != RcAlarmState::Firing) {
      *why = "the alarm " + name + " is " + rc_alarm_state_name(k.state) + ", not firing";
      return -1;
    }
    *change = {k.name, k.level, k.state, RcAlarmState::Acknowledged, k.text};
    k.state = RcAlarmState::Acknowledged;
    k.since = now;
    a->changes++;
    return 0;
  }
  *why = "no alarm " + name.substr(0, 80);
  return -1;
}

const char* rc_verdict_name(RcVerdict verdict) {
  switch (verdict) {
    case RcVerdict::Healthy: return "healthy";
    case RcVerdict::Degraded: return "degraded";
    case RcVerdict::Failing: return "failing";
  }
  return "healthy";
}

RcVerdict rc_alarms_verdict(const RcAlarms& alarms, std::vector<std::string>* reasons) {
  RcVerdict verdict = RcVerdict::Healthy;
  std::vector<std::string> warnings;
  reasons->clear();
  // Example: a warning firing and an alarm acknowledged give Failing, with the alarm's text first
  // and then the warning's.
  for (const RcAlarm& k : alarms.alarms) {
    if (k.state == RcAlarmState::Ok) continue;
    if (k.level == RcAlarmLevel::Alarm) {
      verdict = RcVerdict::Failing;
      reasons->push_back(k.text);
    } else {
      if (verdict == RcVerdict::Healthy) verdict = RcVerdict::Degraded;
      warnings.push_back(k.text);
    }
  }
  reasons->insert(reasons->end(), warnings.begin(), warnings.end());
  return verdict;
}

std::string rc_alarm_change_text(const RcAlarmChange& change) {
  // Any level other than alarm prints WARNING, e.g. "WARNING disk_full:/data ok again, was: disk
  // nearly full: 4.0 % free where /data lies".
  const char* word = change.level == RcAlarmLevel::Alarm ? "ALARM" : "WARNING";
  // A cleared alarm's text is the condition as last seen, no longer true.
  const char* how = change.to == RcAlarmState::Ok ? " ok again, was: " : change.to == RcAlarmState::Firing ? " firing: " : " acknowledged: ";
  return std::string(word) + " " + change.name + how + change.text;
}
