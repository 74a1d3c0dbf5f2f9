// dacqweb's sampler (see webRun.h).
#include "web/webRun.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "web/webNode.h"

namespace {

// --- Module state: the ring and its sampler, under run_mutex -----------------------
std::mutex run_mutex;
// Wakes the sampler's sleep when a stop comes, and wakes every web_run_wait caller when a new
// sample arrives or a stop comes.
std::condition_variable run_changed;
std::deque<WebSample> ring;        // written by the sampler only
// The most samples the ring holds. web_run_start replaces this value using the history and the
// period.
std::size_t ring_keep = 600;
// web_run_stop sets this once and nothing clears it, so every wait after a stop returns at once.
bool stopping = false;
std::thread sampler;
WebRunOptions run_options;         // set once before the sampler starts

// seq counts on from the previous sample, so the first sample, taken from a default WebSample,
// gets 1. Rates are worked out only when both this read and the previous one succeeded; otherwise
// they stay all zero.
WebSample web_take(const WebSample& previous) {
  WebSample s;
  s.seq = previous.seq + 1;
  s.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  s.read = rc_read_status(&s.status) == 0;
  if (s.read && previous.read) s.rates = rc_rates(previous.status, s.status);
  return s;
}

void web_sampler() {
  WebSample last;
  for (;;) {
    if (!run_options.logger_sink.empty()) web_logger_poll(run_options.logger_sink, run_options.logger_keep);
    WebSample s = web_take(last);
    last = s;
    // The hook runs without the lock, so a slow hook delays the next sample but never blocks
    // readers of the ring.
    if (run_options.on_sample) run_options.on_sample(s);
    std::unique_lock<std::mutex> hold(run_mutex);
    ring.push_back(std::move(s));
    if (ring.size() > ring_keep) ring.pop_front();
    run_changed.notify_all();
    // Sleeps one period after the sample is stored, so the time spent reading the node adds to
    // each cycle. Returns at once when stopping is set.
    if (run_changed.wait_for(hold, run_options.period, [] { return stopping; })) return;
  }
}

}  // namespace

void web_run_start(const WebRunOptions& options) {
  run_options = options;
  // The ring holds history divided by period, at least 2: 600 s at 1000 ms gives 600000 / 1000 =
  // 600 samples, and 1 s at 1000 ms gives 1, which is raised to 2.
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
  // The joinable check makes a stop harmless when the sampler never started or was already joined.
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
  // Samples are appended in seq order, so the copy comes out oldest first, and web_run_since(0)
  // copies the whole ring.
  for (const WebSample& s : ring) {
    if (s.seq > seq) out.push_back(s);
  }
  return out;
}

bool web_run_wait(std::uint64_t seq, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> hold(run_mutex);
  // The predicate is checked before waiting, so a newer sample that is already stored returns at
  // once.
  return run_changed.wait_for(hold, deadline, [&] { return stopping || (!ring.empty() && ring.back().seq > seq); }) &&
         !stopping;
}

bool web_run_stopping() {
  std::lock_guard<std::mutex> hold(run_mutex);
  return stopping;
}

