// The alarm conditions judged on made-up readings (one second apart), the
// life of an alarm (fire, acknowledge, clear, fire again), the config file
// and the verdict. The real programs' faults are driven in dacqweb's tests.
#include "control/runAlarms.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "testkit/testkit.h"

namespace {

// A readout exec that is alive, verified and going (state 2; the cases use 1 for stopped), with
// the tape server stream enabled and connected, so the stream conditions have a server and port to
// report; every counter starts at zero.
RcStatus going_readout() {
  RcStatus s;
  s.exec.pid = 4242;
  s.exec.life = RcLife::Running;
  s.exec.verified = true;
  s.exec.program = RcProgram::Readout;
  s.state = 2;
  s.streams[0].enabled = 1;
  s.streams[0].connected = 1;
  s.streams[0].server = "127.0.0.1";
  s.streams[0].port = 4000;
  return s;
}

// Each step changes the previous reading; the input counter moves unless a
// step says otherwise.
using Step = std::function<void(RcStatus&)>;

// Moves two counters on each reading so the run counts as taking in data and the no-data condition
// stays quiet; steps that leave it out let the quiet time build up.
void flowing(RcStatus& s) {
  s.stats[0] += 4;
  s.stats[2] += 20;
}

// Acknowledged alarms count as active too: only Ok is left out.
std::set<std::string> active(const RcAlarms& a) {
  std::set<std::string> out;
  for (const RcAlarm& k : a.alarms) {
    if (k.state != RcAlarmState::Ok) out.insert(k.name);
  }
  return out;
}

// Runs `steps` readings of a going readout (after one plain first reading),
// one second apart, and answers the alarms active after the last.
std::set<std::string> judge(RcStatus first, const std::vector<Step>& steps, RcAlarmConfig config = rc_alarm_defaults()) {
  // The first reading at second 1000 is the baseline that later readings are compared with; with
  // ten empty steps the last reading is at 1010, ten seconds without data.
  RcAlarms a;
  rc_alarms_init(&a, config);
  RcStatus s = first;
  double now = 1000;
  rc_alarms_update(&a, s, true, now);
  for (const Step& step : steps) {
    // Steps change the same reading in place, so their changes add up: a counter raised by one
    // step keeps its value in the next.
    step(s);
    rc_alarms_update(&a, s, true, now += 1);
  }
  return active(a);
}

// Each case starts from a going exec and names the alarms expected after its last reading; an
// empty set means nothing fired, or everything that fired has cleared.
TEST(RunAlarms, EachFaultRaisesItsAlarmAndAGoodRunNone) {
  RcStatus merger = going_readout();
  merger.exec.program = RcProgram::Merger;
  struct Case {
    const char* name;
    RcStatus first;
    std::vector<Step> steps;
    std::set<std::string> expected;
  };
  // n copies of one step, one reading per copy.
  auto repeat = [](int n, Step step) { return std::vector<Step>(static_cast<std::size_t>(n), step); };
  // Loss alarms are named by the counter that rose (loss:63, loss:12). In the last case stats[63]
  // jumps to 900, then a go clears every counter: that fall is no rise, and after the six flowing
  // readings nothing is left active.
  const Case cases[] = {
      {"a good run", going_readout(), repeat(20, flowing), {}},
      {"tape server events lost", going_readout(), {flowing, [](RcStatus& s) { flowing(s); s.stats[63] += 50; }}, {"loss:63"}},
      {"events cut off", going_readout(), {[](RcStatus& s) { flowing(s); s.stats[12] += 1; }}, {"loss:12"}},
      {"transfer errors", going_readout(), {[](RcStatus& s) { flowing(s); s.stats[14] += 1; }}, {"transfer:errors"}},
      {"stream dropped", going_readout(), {[](RcStatus& s) { flowing(s); s.streams[0].connected = 0; }},
       {"stream_down:tape_server"}},
      {"stream dropped while stopped", going_readout(), {[](RcStatus& s) { s.state = 1; s.streams[0].connected = 0; }}, {}},
      {"stream disabled", going_readout(), {[](RcStatus& s) { flowing(s); s.streams[0].enabled = 0; s.streams[0].connected = 0; }}, {}},
      {"no data for 9 s", going_readout(), repeat(9, [](RcStatus&) {}), {}},
      {"no data for 10 s", going_readout(), repeat(10, [](RcStatus&) {}), {"no_data"}},
      {"stopped without data", going_readout(), repeat(20, [](RcStatus& s) { s.state = 1; }), {}},
      {"exec ended", going_readout(), {[](RcStatus& s) { s.exec.life = RcLife::Gone; }}, {"exec_down"}},
      {"exec ended by a fault", going_readout(), {[](RcStatus& s) { s.exec.pid = 255; s.exec.life = RcLife::EndedByFault; }},
       {"exec_down"}},
      {"merger input silent", merger, {[](RcStatus& s) { s.stats[1] += 10; s.stats[24] += 1; }}, {"input_silent"}},
      {"merger items lost at the tape server", merger, {[](RcStatus& s) { s.stats[1] += 10; s.stats[31] += 3; }}, {"loss:31"}},
      {"counters cleared by a go", going_readout(), {[](RcStatus& s) { s.stats[63] = 900; }, [](RcStatus& s) { s.state = 1; },
                                                      [](RcStatus& s) { s.state = 2; s.stats = {}; s.stats[0] = 1; }, flowing, flowing, flowing, flowing, flowing, flowing}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge(c.first, c.steps), c.expected);
  }

  // With no exec ever started there is nothing to miss, so exec_down stays quiet.
  RcStatus never;  // no exec ever ran on this node: nothing to miss
  never.exec.life = RcLife::NeverStarted;
  EXPECT_EQ(judge(never, repeat(3, [](RcStatus&) {})), std::set<std::string>{});
  // A pid left in PID_EXEC by an exec that has ended raises exec_down on the baseline reading
  // alone, with no steps.
  RcStatus stale = never;  // PID_EXEC names a process that ended before we looked
  stale.exec.pid = 4242;
  stale.exec.life = RcLife::Gone;
  EXPECT_EQ(judge(stale, {}), std::set<std::string>{"exec_down"});
}

TEST(RunAlarms, AnAlarmFiresIsAcknowledgedClearsAndFiresAgain) {
  RcAlarms a;
  RcAlarmConfig config = rc_alarm_defaults();
  // Two seconds of hold after the last rise: a rise at second 103 clears at the reading at 105.
  config.hold = 2;
  rc_alarms_init(&a, config);
  RcStatus s = going_readout();
  double now = 100;
  // Each call adds `lost` to stats[63], keeps data flowing, advances the clock one second and
  // returns the state changes of that reading.
  auto next = [&](int lost) {
    flowing(s);
    s.stats[63] += lost;
    return rc_alarms_update(&a, s, true, now += 1);
  };
  next(0);
  std::vector<RcAlarmChange> fired = next(7);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].to, RcAlarmState::Firing);
  EXPECT_EQ(rc_alarm_change_text(fired[0]),
            "ALARM loss:63 firing: loss: events not delivered to the tape server rising (+7, now 7)");
  std::vector<std::string> reasons;
  EXPECT_EQ(rc_alarms_verdict(a, &reasons), RcVerdict::Failing);
  ASSERT_EQ(reasons.size(), 1u);

  std::string why;
  RcAlarmChange ack;
  // Acknowledging fails with -1 and a reason for an unknown alarm, and for one that is not firing.
  EXPECT_EQ(rc_alarms_acknowledge(&a, "no_data", now, &why, &ack), -1);
  EXPECT_EQ(why, "no alarm no_data");
  ASSERT_EQ(rc_alarms_acknowledge(&a, "loss:63", now, &why, &ack), 0) << why;
  EXPECT_EQ(ack.to, RcAlarmState::Acknowledged);
  EXPECT_EQ(rc_alarms_acknowledge(&a, "loss:63", now, &why, &ack), -1);
  EXPECT_EQ(why, "the alarm loss:63 is acknowledged, not firing");
  // A rise while acknowledged changes nothing: the alarm is neither fired again nor cleared.
  EXPECT_TRUE(next(3).empty());  // still rising: stays acknowledged
  EXPECT_EQ(a.alarms[0].state, RcAlarmState::Acknowledged);
  // An acknowledged alarm still fails the verdict until it clears.
  EXPECT_EQ(rc_alarms_verdict(a, &reasons), RcVerdict::Failing);  // acknowledged is not mended

  // Held for `hold` seconds after the last rise, then ok.
  EXPECT_TRUE(next(0).empty());
  // The second reading without a rise, at 105, reaches the two-second hold, so the alarm clears;
  // the text keeps the last firing detail, +3 with a total of 7 + 3 = 10.
  std::vector<RcAlarmChange> cleared = next(0);
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].from, RcAlarmState::Acknowledged);
  EXPECT_EQ(cleared[0].to, RcAlarmState::Ok);
  EXPECT_EQ(rc_alarm_change_text(cleared[0]),
            "ALARM loss:63 ok again, was: loss: events not delivered to the tape server rising (+3, now 10)");
  EXPECT_EQ(rc_alarms_verdict(a, &reasons), RcVerdict::Healthy);
  EXPECT_TRUE(reasons.empty());

  // A single new lost event fires the same alarm again from Ok.
  std::vector<RcAlarmChange> again = next(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].from, RcAlarmState::Ok);
  EXPECT_EQ(again[0].to, RcAlarmState::Firing);
  EXPECT_EQ(a.alarms[0].fired, 2u);
  // The acknowledgement is counted as a change, alongside each fire and the clear.
  EXPECT_EQ(a.changes, 4u);  // fired, acknowledged, cleared, fired
}

TEST(RunAlarms, WarningsDegradeAndAlarmsFail) {
  RcAlarms a;
  rc_alarms_init(&a, rc_alarm_defaults());
  RcStatus s = going_readout();
  rc_alarms_update(&a, s, true, 1);
  flowing(s);
  // A rise in transfer waits is only a warning.
  s.stats[15] += 1;  // transfer waits: a warning
  rc_alarms_update(&a, s, true, 2);
  std::vector<std::string> reasons;
  EXPECT_EQ(rc_alarms_verdict(a, &reasons), RcVerdict::Degraded);
  EXPECT_EQ(reasons, std::vector<std::string>{"transfer waits rising (+1, now 1)"});
  flowing(s);
  s.streams[0].connected = 0;
  rc_alarms_update(&a, s, true, 3);
  // An alarm outranks a warning, so the verdict is Failing and the stream's reason comes first of
  // the two.
  EXPECT_EQ(rc_alarms_verdict(a, &reasons), RcVerdict::Failing);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0], "tape server stream enabled but not connected (127.0.0.1 port 4000)");
}

// Text after '#' and blank lines are skipped; each line names a rule with a level and an optional
// value, or sets disk or hold.
TEST(RunAlarms, ConfigFileSetsLevelsValuesAndPaths) {
  RcAlarmConfig c = rc_alarm_defaults();
  std::string why;
  ASSERT_EQ(rc_alarm_config_parse("# night shift\nno_data alarm 3   # seconds\n\ntransfer off\nloss warning\n"
                                  "disk /var/tmp\nhold 1.5\n",
                                  "alarms.conf", &c, &why),
            0)
      << why;
  EXPECT_EQ(c.level["no_data"], RcAlarmLevel::Alarm);
  EXPECT_EQ(c.value["no_data"], 3);
  EXPECT_EQ(c.level["transfer"], RcAlarmLevel::Off);
  EXPECT_EQ(c.level["loss"], RcAlarmLevel::Warning);
  // A rule the file does not name keeps its default level.
  EXPECT_EQ(c.level["exec_down"], RcAlarmLevel::Alarm);  // not named: its default
  EXPECT_EQ(c.disks, std::vector<std::string>{"/var/tmp"});
  EXPECT_EQ(c.hold, 1.5);

  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& b : {Bad{"no_data loud", "alarms.conf line 1: the level must be off, warning or alarm"},
                       Bad{"\nstale alarm", "alarms.conf line 2: unknown rule 'stale'"},
                       Bad{"no_data alarm ten", "alarms.conf line 1: the value must be a number, 0 or more"},
                       Bad{"no_data alarm -1", "alarms.conf line 1: the value must be a number, 0 or more"},
                       Bad{"no_data alarm 1 2", "alarms.conf line 1: too many words"},
                       Bad{"disk", "alarms.conf line 1: disk takes one path"},
                       Bad{"hold soon", "alarms.conf line 1: hold takes seconds from 0 to 86400"}}) {
    SCOPED_TRACE(b.text);
    RcAlarmConfig d = rc_alarm_defaults();
    EXPECT_EQ(rc_alarm_config_parse(b.text, "alarms.conf", &d, &why), -1);
    EXPECT_EQ(why, b.why);
  }
  // A file that cannot be opened is reported with the system's error text.
  EXPECT_EQ(rc_alarm_config_read("/nonexistent/alarms.conf", &c, &why), -1);
  EXPECT_EQ(why, "cannot read /nonexistent/alarms.conf: No such file or directory");

  // Turning a rule off silences it.
  RcAlarmConfig quiet = rc_alarm_defaults();
  // With loss off, a rising stats[63] raises nothing.
  ASSERT_EQ(rc_alarm_config_parse("loss off", "x", &quiet, &why), 0);
  EXPECT_EQ(judge(going_readout(), {[](RcStatus& s) { flowing(s); s.stats[63] += 5; }}, quiet), std::set<std::string>{});
}

TEST(RunAlarms, RunRecordsAndDiskAreWatched) {
  RcAlarmConfig c = rc_alarm_defaults();
  c.rundb = testkit_dir() + "/no-such-dir/runs.db";
  c.disks = {testkit_dir()};
  // A threshold above 100 % can never be met by free space, so the disk alarm fires for the listed
  // directory and names its path.
  c.value["disk_full"] = 101;  // any file system has less than 101 % free
  EXPECT_EQ(judge(going_readout(), {flowing}, c), (std::set<std::string>{"rundb", "disk_full:" + testkit_dir()}));
  // A run-record file that does not exist yet is fine as long as its directory does, and a 0 %
  // threshold never fires.
  c.rundb = testkit_dir() + "/runs.db";  // a file not made yet, in a writable directory
  c.value["disk_full"] = 0;
  EXPECT_EQ(judge(going_readout(), {flowing}, c), std::set<std::string>{});
}

}  // namespace
