// The run's verdict; see runVerdict.h.
#include "control/runVerdict.h"

#include <algorithm>

#include "control/runNumbers.h"

namespace {

// Counters of events (merger: items) a stream did not take, by program.
constexpr int kReadoutLosses[] = {62, 63};
constexpr int kMergerLosses[] = {30, 31};
constexpr int kReadoutData = 2;  // events
constexpr int kMergerData = 1;   // items added

std::int64_t rv_step(int before, int after) {
  // 32-bit counters that wrap; a go clears them (a step back is no step).
  const std::int64_t step = static_cast<std::int64_t>(static_cast<std::uint32_t>(after)) -
                            static_cast<std::int64_t>(static_cast<std::uint32_t>(before));
  return step < 0 ? 0 : step;
}

}  // namespace

const char* rv_health_name(RvHealth health) {
  switch (health) {
    case RvHealth::Healthy: return "healthy";
    case RvHealth::Degraded: return "degraded";
    case RvHealth::Failing: return "failing";
  }
  return "unknown";
}

bool rv_is_loss(RcProgram program, int index) {
  // An unknown program uses the readout's loss counters, as rc_counters does.
  const auto& losses = program == RcProgram::Merger ? kMergerLosses : kReadoutLosses;
  return std::find(std::begin(losses), std::end(losses), index) != std::end(losses);
}

int rv_data_counter(RcProgram program) { return program == RcProgram::Merger ? kMergerData : kReadoutData; }

RvVerdict rv_judge(const RcStatus& s, std::int64_t now_s, RvMemory* memory, const RvLimits& limits) {
  RvVerdict v;
  std::vector<std::string> failing, degraded;
  if (s.stale()) {
    // A stale status also resets the memory, so the next running exec starts from a fresh
    // baseline.
    failing.push_back(std::string("no exec runs: ") + rc_life_text(s.exec.life));
    if (s.lost.pid != 0) failing.push_back("the last exec ended abnormally while a run was going: what it held is lost");
    *memory = RvMemory{};
  } else {
    // On the first call, or when the exec's pid changed, the current counters become the baseline,
    // so nothing counts as risen on that reading and the quiet clock starts now.
    if (!memory->have || memory->pid != s.exec.pid) {
      *memory = RvMemory{};
      memory->have = true;
      memory->pid = s.exec.pid;
      memory->stats = s.stats;
      memory->data_since = now_s;
    }
    if (s.lost.pid != 0)
      degraded.push_back("the exec before this one (PID " + std::to_string(s.lost.pid) +
                         ") died while a run was going: what it held is lost");

    // Streams that should carry data and cannot.
    for (std::size_t u = 0; u < s.streams.size(); u++) {
      const RcStream& stream = s.streams[u];
      // A stream is down only when it is enabled, names a server and publishes connected as
      // exactly 0; -1 (not published) never counts as down.
      const bool down = stream.enabled != 0 && !stream.server.empty() && stream.connected == 0;
      if (!down) {
        // Clearing the start time once the stream is up gives the next outage its own start time.
        memory->down_since[u] = 0;
        continue;
      }
      // The start time is kept across calls, so the reason gives the first reading that saw the
      // stream down, not the current one.
      if (memory->down_since[u] == 0) memory->down_since[u] = now_s;
      v.dead[u] = true;
      std::string reason = std::string(stream.name) + " not connected since " + rn_clock(memory->down_since[u]);
      // The losses of that stream belong with it.
      const RcProgram program = s.exec.program;
      // The losses are paired with the streams in crossed order: the readout's tape server (u = 0)
      // uses counter 63 and its event builder counter 62; the merger uses 31 and 30.
      const int loss = (program == RcProgram::Merger ? kMergerLosses : kReadoutLosses)[u == 0 ? 1 : 0];
      // Stream down while a run goes makes the verdict failing, otherwise degraded.
      if (s.stats[loss] != 0)
        reason += ", " + rn_short(static_cast<std::uint32_t>(s.stats[loss])) +
                  (program == RcProgram::Merger ? " items" : " events") + " not delivered";
      (s.going() ? failing : degraded).push_back(reason);
    }

    // Counters that count losses or errors and rose.
    for (const RcCounter& c : rc_counters(s.exec.program)) {
      const bool loss = rv_is_loss(s.exec.program, c.index);
      // Only loss counters, rare error counters and the one labelled "transfer errors" are
      // checked.
      if (!loss && !c.rare && std::string(c.label) != "transfer errors") continue;
      // The comparison is with the previous call's counters (stored at the end), so a rise is
      // reported only in the readings where it happens.
      const std::int64_t step = rv_step(memory->stats[c.index], s.stats[c.index]);
      if (step == 0) continue;
      v.rising[c.index] = true;
      const std::string reason = std::string(c.label) + " rose by " + rn_short(static_cast<double>(step)) + " to " +
                                 rn_short(static_cast<std::uint32_t>(s.stats[c.index]));
      (loss ? failing : degraded).push_back(reason);
    }

    // No data while going.
    const int data = rv_data_counter(s.exec.program);
    // The quiet clock restarts whenever no run goes, the run is paused or the data counter moved.
    // Otherwise, with quiet_s 30 and data_since 100, a reading at 131 reports "no data for 31 s
    // while going".
    if (!s.going() || s.paused == 1 || rv_step(memory->stats[data], s.stats[data]) > 0) {
      memory->data_since = now_s;
    } else if (static_cast<double>(now_s - memory->data_since) >= limits.quiet_s) {
      degraded.push_back("no data for " + rn_count(now_s - memory->data_since) + " s while going");
    }
    // These counters become the baseline for the next call's rises.
    memory->stats = s.stats;
  }
  // Any failing reason outweighs all degraded ones, and the reasons list the failing ones first.
  v.health = !failing.empty() ? RvHealth::Failing : !degraded.empty() ? RvHealth::Degraded : RvHealth::Healthy;
  v.reasons = std::move(failing);
  v.reasons.insert(v.reasons.end(), degraded.begin(), degraded.end());
  return v;
}
