// runAlarms: the conditions an operator on shift must not miss (the exec
// gone, no data while going, a dead stream, a loss counter rising, the run
// records or the disk in trouble), judged on successive status readings,
// with each alarm's life: ok, firing, acknowledged, and ok again when its
// condition clears. dacqweb evaluates it every sample (banner, /api/alarms,
// metrics); a verdict in words (healthy, degraded, failing) sums it up for
// a page or a terminal.
//
// Config file (--alarms FILE): one rule per line, '#' starts a comment:
//     RULE LEVEL [VALUE]        LEVEL: off, warning or alarm
//     disk PATH                 also watch the file system holding PATH
//     hold SECONDS              how long a rising counter keeps its alarm
//                               firing after its last rise (default 5)
// Rules and their VALUE (defaults in rc_alarm_rules()):
//     exec_down     -            the exec is not running on a node that had one
//                                (PID_EXEC names a process that ended, or one ran since)
//     no_data       seconds      going, the input counter has not moved that long
//     input_silent  -            merger: an input reported empty while others filled
//     stream_down   -            going, a stream enabled but not connected
//     transfer      -            transfer errors rising
//     transfer_waits -           transfer waits rising (a receiver slower than the data)
//     loss          -            a loss counter rising while going (one alarm per cause)
//     rundb         -            the run records' database ($VXDAQ_RUNDB) not writable
//     disk_full     percent      free space below that on a watched file system
// A rule not named keeps its default; an unknown rule or a bad value is
// refused with the line number.
//
// DESIGN: nothing here prints or writes: rc_alarms_update returns the
// changes and the caller logs them. Not thread-safe: one RcAlarms belongs to
// one thread or is guarded by its owner's mutex. The file-system checks
// (statvfs, access) are the only system calls; they cost microseconds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/runControl.h"

enum class RcAlarmLevel { Off, Warning, Alarm };
enum class RcAlarmState { Ok, Firing, Acknowledged };

// "off", "warning", "alarm"; "ok", "firing", "acknowledged".
const char* rc_alarm_level_name(RcAlarmLevel level);
const char* rc_alarm_state_name(RcAlarmState state);

struct RcAlarmRule {
  const char* name;
  RcAlarmLevel level;
  double value;      // the rule's threshold (see the table above); 0 where it takes none
  const char* todo;  // what the operator does about it
};
// The built-in rules with their defaults, in the order of the table above.
const std::vector<RcAlarmRule>& rc_alarm_rules();

struct RcAlarmConfig {
  std::map<std::string, RcAlarmLevel> level;  // by rule name
  std::map<std::string, double> value;
  std::vector<std::string> disks;             // file systems watched besides the raw data file's
  double hold = 5;                            // seconds a rising counter's alarm stays after its last rise
  std::string rundb;                          // the run records' database; "" none
};
// The defaults; rundb from $VXDAQ_RUNDB.
RcAlarmConfig rc_alarm_defaults();
// Reads a config file over the defaults. 0, or -1 with *why naming the file
// and line.
int rc_alarm_config_read(const char* path, RcAlarmConfig* config, std::string* why);
// The same from text (the file's contents); source names it in *why.
int rc_alarm_config_parse(const std::string& text, const char* source, RcAlarmConfig* config, std::string* why);

struct RcAlarm {
  std::string name;   // "no_data", "stream_down:tape server", "loss:63", ...
  std::string rule;   // the rule it comes from
  RcAlarmLevel level = RcAlarmLevel::Alarm;
  RcAlarmState state = RcAlarmState::Ok;
  std::string text;   // the condition in words, as last seen
  std::string todo;
  double since = 0;   // when it last changed state (Unix seconds)
  std::uint64_t fired = 0;  // times it went from ok to firing
};

struct RcAlarmChange {
  std::string name;
  RcAlarmLevel level;
  RcAlarmState from, to;
  std::string text;  // the alarm's text at the change
};

// The evaluator's memory between readings. Alarms once seen stay listed
// (in state ok after clearing), so a page can show their history.
struct RcAlarms {
  RcAlarmConfig config;
  std::vector<RcAlarm> alarms;
  RcStatus last;                 // the previous reading
  bool have_last = false;
  bool had_exec = false;         // an exec ran on this node since we started watching
  double input_moved = 0;        // when the input counter last moved (or going began)
  std::map<std::string, double> rose;  // rising conditions: when each last rose
  std::uint64_t changes = 0;     // every state change so far
};

void rc_alarms_init(RcAlarms* alarms, const RcAlarmConfig& config);
// Judges one reading taken at `now` (Unix seconds); read false: the
// NetVars could not be read (the exec conditions then judge from nothing).
// The changes this reading made, oldest first.
std::vector<RcAlarmChange> rc_alarms_update(RcAlarms* alarms, const RcStatus& status, bool read, double now);
// Acknowledges a firing alarm. 0, or -1 when there is no such alarm or it
// is not firing (*why says which).
int rc_alarms_acknowledge(RcAlarms* alarms, const std::string& name, double now, std::string* why,
                          RcAlarmChange* change);

enum class RcVerdict { Healthy, Degraded, Failing };
// "healthy", "degraded", "failing".
const char* rc_verdict_name(RcVerdict verdict);
// Failing while any alarm of level alarm is firing or acknowledged (not
// cleared), degraded while only warnings are; reasons: the texts of those
// alarms, alarms first.
RcVerdict rc_alarms_verdict(const RcAlarms& alarms, std::vector<std::string>* reasons);
// One line for a log or a terminal: "ALARM stream_down:tape_server firing:
// <text>", "... acknowledged: <text>", "... ok again, was: <text>"; WARNING
// instead of ALARM for a rule of level warning.
std::string rc_alarm_change_text(const RcAlarmChange& change);
