// webRun: the run as dacqweb shows it, sampled at a steady period whatever
// the run's rate: the exec, its state, every counter with its rate, the
// streams, and a history of the last minutes for the charts.
//
// DESIGN: one sampler thread reads the node (webNode, no lock of the data
// path) and appends a sample to a ring; server threads only copy samples out
// under the ring's mutex, and event streams wait on its condition variable
// for the next sample. However many pages are open, the node is read once
// per period.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/runControl.h"

struct WebSample {
  std::uint64_t seq = 0;  // 1, 2, ... per sample taken; 0: none yet
  double time = 0;        // Unix seconds
  bool read = false;      // false: the node's NetVars could not be read
  RcStatus status;        // the run as the run-control library reads it
  std::array<double, RC_COUNTERS> rates{};  // per second since the previous sample
};

struct WebRunOptions {
  std::chrono::milliseconds period{1000};
  std::chrono::seconds history{600};
  std::string logger_sink;  // "" : no messages
  std::size_t logger_keep = 2000;
  // Called by the sampler with each sample just before it joins the ring, so
  // whoever sees the sample also sees what the hook made of it (alarms,
  // history); may be empty.
  std::function<void(const WebSample&)> on_sample;
};

// Starts the sampler thread; web_run_stop ends it.
void web_run_start(const WebRunOptions& options);
void web_run_stop();
const WebRunOptions& web_run_options();

// The newest sample (seq 0 before the first).
WebSample web_run_latest();
// Samples newer than seq, oldest first.
std::vector<WebSample> web_run_since(std::uint64_t seq);
// Waits until a sample newer than seq exists, the deadline passes or the
// sampler stops; true when there is one.
bool web_run_wait(std::uint64_t seq, std::chrono::milliseconds deadline);
bool web_run_stopping();
