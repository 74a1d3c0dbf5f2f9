// dacqweb's sampler (see webRun.h).
#include "web/webRun.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "web/webNode.h"

namespace {

// --- Module state: the ring and its sampler, under run_mutex -----------------------
std::mutex run_mutex;
std::condition_variable run_changed;
std::deque<WebSample> ring;        // written by the sampler only
std::size_t ring_keep = 600;
bool stopping = false;
std::thread sampler;
WebRunOptions run_options;         // set once before the sampler starts

// A counter that went down was cleared, unless it wrapped past 2^32 (the byte
// counters of a fast run do): then the difference is taken modulo 2^32.
double web_rate(std::uint32_t before, std::uint32_t now, double seconds) {
  if (seconds <= 0) return 0;
  if (now >= before) return (now - before) / seconds;
  bool wrapped = before > 0xC0000000u && now < 0x40000000u;
  return wrapped ? static_cast<std::uint32_t>(now - before) / seconds : 0;
}

std::string web_life(int pid, bool* running) {
  *running = false;
  if (pid == 0) return "no exec has started";
  if (pid == 255) return "the exec ended after a fault";
  if (pid < 2) return "not a process id";
  if (kill(pid, 0) != 0 && errno == ESRCH) return "not running";
  *running = true;
  return "running";
}

WebSample web_take(const WebSample& previous) {
  WebSample s;
  s.seq = previous.seq + 1;
  s.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.pid = web_int("PID_EXEC");
  s.exec_life = web_life(s.pid, &s.exec_running);
  s.exec_id = web_text("EXEC_ID");
  s.state = web_int("DACQ_State");
  s.alive = web_int("DACQ_Alive");
  s.action = web_int("EXEC_Action");
  if (web_netvar_view("DACQ_Paused")) s.paused = web_int("DACQ_Paused");
  if (web_netvar_view("DACQ_Streams")) s.streams = {web_int("DACQ_Streams", 0), web_int("DACQ_Streams", 1)};
  for (int i = 0; i < WEB_COUNTERS; i++) {
    s.stats[i] = static_cast<std::uint32_t>(web_int("DACQ_Stats", i));
    s.published[i] = web_int("DACQ_Rates", i);
    if (previous.seq != 0) s.rates[i] = web_rate(previous.stats[i], s.stats[i], s.time - previous.time);
  }
  return s;
}

void web_sampler() {
  WebSample last;
  for (;;) {
    if (!run_options.logger_sink.empty()) web_logger_poll(run_options.logger_sink, run_options.logger_keep);
    WebSample s = web_take(last);
    last = s;
    std::unique_lock<std::mutex> hold(run_mutex);
    ring.push_back(std::move(s));
    if (ring.size() > ring_keep) ring.pop_front();
    run_changed.notify_all();
    if (run_changed.wait_for(hold, run_options.period, [] { return stopping; })) return;
  }
}

}  // namespace

void web_run_start(const WebRunOptions& options) {
  run_options = options;
  ring_keep = static_cast<std::size_t>(std::max<long long>(
      2, std::chrono::duration_cast<std::chrono::milliseconds>(options.history).count() / options.period.count()));
  sampler = std::thread(web_sampler);
}

void web_run_stop() {
  {
    std::lock_guard<std::mutex> hold(run_mutex);
    stopping = true;
    run_changed.notify_all();
  }
  if (sampler.joinable()) sampler.join();
}

const WebRunOptions& web_run_options() { return run_options; }

WebSample web_run_latest() {
  std::lock_guard<std::mutex> hold(run_mutex);
  return ring.empty() ? WebSample{} : ring.back();
}

std::vector<WebSample> web_run_since(std::uint64_t seq) {
  std::lock_guard<std::mutex> hold(run_mutex);
  std::vector<WebSample> out;
  for (const WebSample& s : ring) {
    if (s.seq > seq) out.push_back(s);
  }
  return out;
}

bool web_run_wait(std::uint64_t seq, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> hold(run_mutex);
  return run_changed.wait_for(hold, deadline, [&] { return stopping || (!ring.empty() && ring.back().seq > seq); }) &&
         !stopping;
}

bool web_run_stopping() {
  std::lock_guard<std::mutex> hold(run_mutex);
  return stopping;
}

std::string web_counter_name(const std::string& program, int index) {
  (void)program;
  (void)index;
  return "";
}

const char* web_state_name(int state) {
  switch (state) {
    case 0: return "start";
    case 1: return "stopped";
    case 2: return "going";
    default: return "unknown";
  }
}
