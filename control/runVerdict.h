// The run's health at a glance, for an operator on shift: healthy, degraded
// or failing, with the reasons in words ("tape server not connected since
// 03:12:05, 1.20 M events not delivered", "no data for 40 s while going").
// runctl watch prints it; the web page can judge its samples the same way.
//
// What turns a reading from healthy:
//   failing   no exec runs (or the last one died); an enabled stream with a
//             server is not connected while a run goes; a counter of events
//             not delivered rose since the last reading
//   degraded  the exec before this one died while going; an enabled stream is
//             not connected while stopped; an error counter rose; no data
//             came in for RvLimits::quiet_s while going and not paused
//
// DESIGN: a judgement compares two readings of the same exec, so the caller
// keeps an RvMemory per view (one per watch, one per page) and passes each
// new reading in time order; a new exec starts the memory afresh. Nothing
// here reads the node or the clock: the reading and the wall-clock second
// are the caller's, so a test drives it with made-up readings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "control/runControl.h"

enum class RvHealth { Healthy, Degraded, Failing };

struct RvLimits {
  double quiet_s = 10;  // no data for this long while going is worth a word
};

// Carried from one reading to the next.
struct RvMemory {
  bool have = false;
  int pid = 0;                              // the exec the memory is about
  std::array<int, RC_COUNTERS> stats{};     // its counters at the last reading
  std::array<std::int64_t, 2> down_since{}; // first reading a stream was seen down (0: up)
  std::int64_t data_since = 0;              // last reading data came in (or the run was seen to go)
};

struct RvVerdict {
  RvHealth health = RvHealth::Healthy;
  std::vector<std::string> reasons;        // the worst first
  std::array<bool, RC_COUNTERS> rising{};  // loss and error counters that rose since the last reading
  std::array<bool, 2> dead{};              // streams that should be connected and are not
};

// Judges a reading taken at wall-clock second now_s (for the reasons' times).
RvVerdict rv_judge(const RcStatus& status, std::int64_t now_s, RvMemory* memory, const RvLimits& limits = {});
// "healthy", "degraded", "failing".
const char* rv_health_name(RvHealth health);
// Whether a counter of the program counts lost events (not delivered to a
// stream), and which counter counts its incoming data.
bool rv_is_loss(RcProgram program, int index);
int rv_data_counter(RcProgram program);
