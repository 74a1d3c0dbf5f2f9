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
#include <string>
#include <vector>

constexpr int WEB_COUNTERS = 64;  // elements of DACQ_Stats and DACQ_Rates

struct WebSample {
  std::uint64_t seq = 0;  // 1, 2, ... per sample taken
  double time = 0;        // Unix seconds
  int pid = 0;            // PID_EXEC
  bool exec_running = false;
  std::string exec_life;  // why the exec runs or not, in words
  std::string program;    // "vxreadout", "tsmerger", or "" when unknown
  std::string exec_id;    // EXEC_ID
  int state = 0;          // DACQ_State
  int alive = 0;          // DACQ_Alive
  int action = 0;         // EXEC_Action: a pending request
  int paused = -1;        // DACQ_Paused, -1 when not published
  std::vector<int> streams;  // DACQ_Streams elements 0 (tape server) and 1 (event builder), when published
  std::array<std::uint32_t, WEB_COUNTERS> stats{};      // DACQ_Stats
  std::array<std::int32_t, WEB_COUNTERS> published{};   // DACQ_Rates as the exec published them
  std::array<double, WEB_COUNTERS> rates{};             // per second over the last period
};

struct WebRunOptions {
  std::chrono::milliseconds period{1000};
  std::chrono::seconds history{600};
  std::string logger_sink;     // "" : no logger page
  std::size_t logger_keep = 2000;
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

// Name of each counter of the program as runctl status shows it; "" for a
// counter that has none.
std::string web_counter_name(const std::string& program, int index);
const char* web_state_name(int state);
