// The run's verdict on made-up readings: what turns it from healthy, what it
// says, and that it compares readings of the same exec only.
#include "control/runVerdict.h"
#include "control/runNumbers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A readout exec that runs and goes, its tape server stream connected.
RcStatus going() {
  RcStatus s;
  s.exec.pid = 100;
  s.exec.life = RcLife::Running;
  s.exec.verified = true;
  s.exec.program = RcProgram::Readout;
  // State 2 with paused 0 is what the cases treat as going: the cases that set state 1 or paused 1
  // expect flat events to be judged healthy.
  s.state = 2;
  s.paused = 0;
  s.streams[0].server = "127.0.0.1";
  s.streams[0].enabled = 1;
  s.streams[0].connected = 1;
  // Stream 1 has no server and is not enabled, so only stream 0 can be expected marked dead (dead
  // = 0 in the cases).
  s.streams[1].connected = 0;  // no server, not enabled: nobody expects it
  return s;
}

// at_s is in seconds past kBase in the test below, and the reading is judged at that time.
struct Reading {
  std::int64_t at_s;
  std::function<void(RcStatus&)> change;  // applied to going()
};

struct VerdictCase {
  const char* name;
  std::vector<Reading> readings;  // judged in order; the last verdict is checked
  RvHealth health;
  std::vector<std::string> reasons;
  // -1 marks none. The test compares each flag with i == rising, so a case can expect at most one
  // marked counter and one marked stream.
  int rising = -1;  // a counter that must be marked
  int dead = -1;    // a stream that must be marked
};

// Counter 2 serves as the event count: equal values in two readings mean that no data arrived
// between them.
void events(RcStatus& s, int n) { s.stats[2] = n; }

const std::vector<VerdictCase>& cases() {
  // Worked cases: losses 5 then 17 give "rose by 12 to 17"; events stuck at 10 at seconds 0, 5 and
  // 12 give "no data for 12 s"; the tape server case reports @5, the first reading that found it
  // down, not the last at 9; a drop from 40 to 0 is a reset, not a loss.
  static const std::vector<VerdictCase> all = {
      {"data coming in",
       {{0, [](RcStatus& s) { events(s, 10); }}, {1, [](RcStatus& s) { events(s, 20); }}},
       RvHealth::Healthy, {}},
      {"tape server gone while going, with its losses",
       {{0, [](RcStatus& s) { events(s, 10); }},
        {5, [](RcStatus& s) { events(s, 20); s.streams[0].connected = 0; s.stats[63] = 1200000; }},
        {9, [](RcStatus& s) { events(s, 30); s.streams[0].connected = 0; s.stats[63] = 1200000; }}},
       RvHealth::Failing, {"tape server not connected since @5, 1.20 M events not delivered"}, -1, 0},
      {"losses rising",
       {{0, [](RcStatus& s) { events(s, 10); s.stats[63] = 5; }}, {1, [](RcStatus& s) { events(s, 20); s.stats[63] = 17; }}},
       RvHealth::Failing, {"events not delivered to the tape server rose by 12 to 17"}, 63},
      {"losses that stay where they were",
       {{0, [](RcStatus& s) { events(s, 10); s.stats[63] = 5; }}, {1, [](RcStatus& s) { events(s, 20); s.stats[63] = 5; }}},
       RvHealth::Healthy, {}},
      {"an error counter rising",
       {{0, [](RcStatus& s) { events(s, 10); }}, {1, [](RcStatus& s) { events(s, 20); s.stats[16] = 3; }}},
       RvHealth::Degraded, {"checksum errors rose by 3 to 3"}, 16},
      {"no data while going",
       {{0, [](RcStatus& s) { events(s, 10); }}, {5, [](RcStatus& s) { events(s, 10); }}, {12, [](RcStatus& s) { events(s, 10); }}},
       RvHealth::Degraded, {"no data for 12 s while going"}},
      {"no data while paused is no fault",
       {{0, [](RcStatus& s) { s.paused = 1; }}, {30, [](RcStatus& s) { s.paused = 1; }}}, RvHealth::Healthy, {}},
      {"no data while stopped is no fault",
       {{0, [](RcStatus& s) { s.state = 1; }}, {30, [](RcStatus& s) { s.state = 1; }}}, RvHealth::Healthy, {}},
      {"a stream down while stopped",
       {{0, [](RcStatus& s) { s.state = 1; s.streams[0].connected = 0; }}},
       RvHealth::Degraded, {"tape server not connected since @0"}, -1, 0},
      {"a counter reset by go is no loss",
       {{0, [](RcStatus& s) { events(s, 10); s.stats[63] = 40; }}, {1, [](RcStatus& s) { events(s, 20); s.stats[63] = 0; }}},
       RvHealth::Healthy, {}},
      {"a new exec is not compared with the old one",
       {{0, [](RcStatus& s) { events(s, 10); }}, {1, [](RcStatus& s) { s.exec.pid = 200; events(s, 10); s.stats[16] = 9; }}},
       RvHealth::Healthy, {}},
      {"no exec",
       {{0, [](RcStatus& s) { s.exec.life = RcLife::Gone; }}},
       RvHealth::Failing, {"no exec runs: not running"}},
      {"the exec before died going",
       {{0, [](RcStatus& s) { events(s, 1); s.lost.pid = 42; }}},
       RvHealth::Degraded, {"the exec before this one (PID 42) died while a run was going: what it held is lost"}},
  };
  return all;
}

TEST(RunVerdict, JudgesReadings) {
  // A fixed base makes rn_clock and the judged times the same on every run.
  constexpr std::int64_t kBase = 1800000000;
  for (const VerdictCase& c : cases()) {
    // Fresh memory for each case, so that the readings of one case never reach the judgement of
    // another.
    RvMemory memory;
    RvVerdict v;
    for (const Reading& r : c.readings) {
      // Each reading starts again from going(), so a change applies only to its own reading and
      // must be repeated to persist.
      RcStatus s = going();
      r.change(s);
      // Only the verdict on the last reading is kept and checked; the earlier readings serve to
      // fill memory.
      v = rv_judge(s, kBase + r.at_s, &memory);
    }
    // "@5": the time of day of second 5, as the verdict writes it.
    std::vector<std::string> expected;
    // Taken by value, so that the expected text can be rewritten without changing the case.
    for (std::string reason : c.reasons) {
      const auto at = reason.find('@');
      if (at != std::string::npos) {
        std::size_t digits = 0;
        // stoll reads the number after '@' and stores in digits how many characters it used: "@5,
        // 1.20 M" gives second 5 and digits 1.
        const long long second = std::stoll(reason.substr(at + 1), &digits);
        // With that example this gives the prefix, then rn_clock(kBase + 5), then ", 1.20 M".
        reason = reason.substr(0, at) + rn_clock(kBase + second) + reason.substr(at + 1 + digits);
      }
      expected.push_back(reason);
    }
    // Compared by name so that a failure prints readable health values.
    EXPECT_EQ(rv_health_name(v.health), std::string(rv_health_name(c.health))) << c.name;
    EXPECT_EQ(v.reasons, expected) << c.name;
    // The one named counter must be marked and every other must not be; with rising -1, none may
    // be marked.
    for (int i = 0; i < RC_COUNTERS; i++) EXPECT_EQ(v.rising[i], i == c.rising) << c.name << ", counter " << i;
    for (int u = 0; u < 2; u++) EXPECT_EQ(v.dead[u], u == c.dead) << c.name << ", stream " << u;
  }
}

// The failing reasons come before the degraded ones, whatever the order found.
TEST(RunVerdict, WorstReasonsFirst) {
  RvMemory memory;
  RcStatus s = going();
  s.lost.pid = 42;
  // The result is ignored: this first judgement seeds memory with a losses count of 0, so the
  // second has a value to compare against.
  rv_judge(s, 0, &memory);
  s.stats[63] = 3;
  const RvVerdict v = rv_judge(s, 1, &memory);
  // One reason comes from the lost exec (degraded), the other from losses rising by 3 (failing).
  ASSERT_EQ(v.reasons.size(), 2u);
  EXPECT_EQ(v.health, RvHealth::Failing);
  EXPECT_EQ(v.reasons[0], "events not delivered to the tape server rose by 3 to 3");
}

}  // namespace
