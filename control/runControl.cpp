// The run-control agent as a library; see runControl.h for the protocol and
// its DESIGN note. Every wait here polls a shared word every millisecond
// with a sleep in between: the exec runs on the same two processors.
#include "control/runControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "exec/dacqLife.h"
#include "exec/dacqRecord.h"
#include "core/shmobj.h"
#include "netvar/netVar.h"

namespace {

constexpr int kTextMax = 63;          // characters of one NetVar string slot
constexpr int kPidEnded = 255;        // PID_EXEC of an exec that ended through a fault
constexpr int kUserEventWords = 256;  // words the exec's user event holds
constexpr int kStateGoing = 2;

constexpr RcAction kActions[] = {
    {"setup", 1, 3, false, 1, "set up is ignored while a run is going; stop first"},
    {"stop", 1, 1, false, 1, "the exec did not stop"},
    {"go", 1, 2, false, 2, "a run goes only from the stopped state: setup, stop, then go"},
    {"flush", 1, 15, false, 2, "only a going run is flushed", RcReply::None, true, RC_READOUT},
    {"reset", 1, 9, false, 1, "the exec did not reset"},
    {"zero", 1, 6, false, -1, nullptr},
    {"clear-stats", 1, 7, false, -1, nullptr},
    {"release-spectra", 1, 8, false, -1, nullptr},
    {"get-spectrum", 1, 10, true, -1, nullptr},
    {"release-spectrum", 1, 11, true, -1, nullptr},
    {"ts-close", 2, 1, false, -1, nullptr},
    {"eb-close", 2, 2, false, -1, nullptr},
    {"ts-reopen", 2, 3, false, -1, nullptr},
    {"test-generator", 2, 5, false, -1, nullptr},
    {"eb-reopen", 2, 6, false, -1, nullptr},
    {"pause", 2, 7, false, -1, nullptr},
    {"raw-open", 2, 8, true, -1, nullptr},
    {"raw-close", 2, 9, false, -1, nullptr},
    {"user-event clear", 2, 10, false, -1, nullptr, RcReply::None, false},
    {"user-event add", 2, 11, true, -1, nullptr, RcReply::None, false},
    {"user-event inject", 2, 12, false, -1, nullptr, RcReply::None, false},
    {"ack", 2, 19, false, -1, nullptr, RcReply::Ack, true, RC_READOUT},
    {"ts-status", 2, 20, false, -1, nullptr, RcReply::Text},
    {"eb-status", 2, 21, false, -1, nullptr, RcReply::Text},
};

// What each program counts, by DACQ_Stats index.
constexpr RcCounter kReadoutCounters[] = {
    {0, "buffers read", false},          {1, "bytes read", false},
    {2, "events", false},                {3, "words histogrammed", false},
    {4, "blocks shipped", false},        {5, "bytes shipped", false},
    {6, "empty events", false},          {7, "event number jumps", true},
    {8, "time filter drops", true},      {9, "beyond spectrum", true},
    {10, "time filter drops 2", true},   {11, "rejected words", true},
    {12, "events cut off", true},        {13, "oversize buffers", true},
    {14, "transfer errors", false},      {15, "transfer waits", false},
    {16, "checksum errors", true},       {17, "repeated items", true},
    {20, "events too large", true},      {25, "block error 1", true},
    {26, "block error 2", true},         {27, "block error 3", true},
    {28, "block error 4", true},         {29, "block error 5", true},
    {30, "block error 6", true},         {31, "block error 7", true},
    {32, "block error 8", true},         {33, "block error 9", true},
    {34, "block error 10", true},        {35, "block error 11", true},
    {36, "block error 12", true},        {37, "block error 13", true},
    {38, "block error 14", true},        {39, "block error 15", true},
    {40, "block error 16", true},        {41, "block error 17", true},
    {42, "block error 18", true},        {43, "block error 19", true},
    {44, "block error 20", true},        {45, "block error 21", true},
    {46, "block error 22", true},        {47, "block error 23", true},
    {48, "block error 24", true},        {49, "block error 25", true},
    {50, "block error 26", true},        {51, "block error 27", true},
    {52, "block error 28", true},        {53, "block error 29", true},
    {54, "block error 30", true},        {55, "block error 31", true},
    {56, "block error 32", true},        {57, "block error 33", true},
    {58, "block error 34", true},        {59, "block error 35", true},
    {62, "events not delivered to the event builder", true},
    {63, "events not delivered to the tape server", true},
};

constexpr RcCounter kMergerCounters[] = {
    {0, "items out of order", true},     {1, "items added", false},
    {2, "ADC items output", false},      {3, "words histogrammed", false},
    {4, "blocks shipped", false},        {5, "bytes shipped", false},
    {6, "empty events", false},          {7, "sync pulses", false},
    {8, "pause items", false},           {9, "resume items", false},
    {10, "items written", false},        {11, "passes held up", false},
    {12, "items discarded at stop", true}, {13, "items drained out of order", true},
    {14, "transfer errors", false},      {15, "transfer waits", false},
    {16, "queue full", true},            {17, "pileup items", false},
    {18, "items not histogrammed", false}, {19, "ADC words examined", false},
    {20, "events too large", true},
    {21, "items drained at run start", true}, {22, "items drained after unknown", true},
    {23, "items of overrun queues", true}, {24, "silent inputs", true}, {25, "items dropped by reset", true},
    {30, "items not delivered to the event builder", true},
    {31, "items not delivered to the tape server", true},
};

int rc_int(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

std::string rc_text(const char* name, int slot = 0) {
  char text[kTextMax + 2] = {};
  if (readNetString(name, slot, 1, text) != 0) return "";
  text[kTextMax] = '\0';
  return text;
}

// Whether the node holds the NetVar, found without creating it (reading a
// missing NetVar creates it, and looking must leave the node as it was).
bool rc_netvar_present(const char* name) {
  std::string object = std::string("NetVar_") + name;
  int fd = shmobj_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Gone: no such process, or a zombie its parent has not reaped.
bool rc_process_gone(int pid) { return dacq_process_start(pid) < 0; }

std::int64_t rc_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<RcWaitCheck> rc_wait_check{nullptr};

// The steps of one wait. An exec that is free answers within tens of
// microseconds, so the first steps are short; they double up to 1 ms, so a
// long wait costs the processors nothing. The calling thread's timer slack
// (50 us by default) would stretch every short step: it is narrowed for the
// wait and given back after.
class RcNap {
 public:
  RcNap() : slack_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0); }
  ~RcNap() {
    if (slack_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack_), 0, 0, 0);
  }
  RcNap(const RcNap&) = delete;
  RcNap& operator=(const RcNap&) = delete;

  // One step; false when the caller's check asks to stop waiting.
  bool operator()() {
    const timespec step{0, step_ns_};
    nanosleep(&step, nullptr);
    step_ns_ = std::min(step_ns_ * 2, kLongestNs);
    RcWaitCheck check = rc_wait_check.load(std::memory_order_relaxed);
    return !check || !check();
  }

 private:
  static constexpr unsigned long kSlackNs = 1000;
  static constexpr long kLongestNs = 1000000;
  int slack_;
  long step_ns_ = 10000;
};

// Views of element 0 of EXEC_Action and PID_EXEC and of EXEC_Result, taken
// once per process and node. A node is one VXDAQ_SHM_DIR; a caller that
// switches nodes (tests, the Python module) gets fresh views.
struct Views {
  std::string node;
  int* action = nullptr;
  int* pid = nullptr;
  void* result = nullptr;  // the whole segment; elements by getNetIntIndexMem
};
std::mutex ViewsLock;
Views CurrentViews;

bool rc_views(Views* out) {
  const char* env = std::getenv("VXDAQ_SHM_DIR");
  std::string node = env ? env : "";
  std::lock_guard<std::mutex> hold(ViewsLock);
  if (!CurrentViews.action || CurrentViews.node != node) {
    // Old views stay mapped: another thread may still hold them.
    Views fresh;
    fresh.node = node;
    fresh.action = getNetIntMem("EXEC_Action");
    fresh.pid = getNetIntMem("PID_EXEC");
    fresh.result = getNetVarMem(DACQ_RESULT_NETVAR);
    if (!fresh.action || !fresh.pid || !fresh.result) return false;
    CurrentViews = fresh;
  }
  *out = CurrentViews;
  return true;
}

// Views of the NetVars a status reading looks at, taken once per process and
// node like the request views. A reading claims no NetVar lock, so a page or
// a monitor polling the status never waits on, nor holds up, the exec's
// writers (the merger's Stat task publishes every counter under the lock);
// each word is read whole, and a set of counters was never read as one
// anyway (the readout writes them through views without the lock).
void* rc_status_view(const char* name) {
  const char* env = std::getenv("VXDAQ_SHM_DIR");
  std::string key = std::string(env ? env : "") + '\n' + name;
  static std::map<std::string, void*> views;
  std::lock_guard<std::mutex> hold(ViewsLock);
  auto found = views.find(key);
  if (found != views.end()) return found->second;
  void* view = getNetVarMem(name);
  if (view) views.emplace(key, view);
  return view;
}

int rc_view_int(const char* name, int index = 0) {
  void* view = rc_status_view(name);
  return view ? std::atomic_ref<int>(*getNetIntIndexMem(view, index)).load(std::memory_order_relaxed) : 0;
}

std::string rc_view_text(const char* name) {
  void* view = rc_status_view(name);
  if (!view) return "";
  char text[kTextMax + 1];
  std::memcpy(text, getNetStringIndexMem(view, 0), kTextMax);
  text[kTextMax] = '\0';
  return text;
}

// A zero-terminated text of EXEC_Result (at most bytes long with its zero).
std::string rc_result_text(const Views& v, int at, int bytes) {
  const unsigned char* place = getNetBlockIndexMem(v.result, at);
  if (!place) return "";
  std::string text(reinterpret_cast<const char*>(place), static_cast<std::size_t>(bytes));
  return text.substr(0, text.find('\0'));
}

std::atomic_ref<int> rc_word(int* view) { return std::atomic_ref<int>(*view); }
std::atomic_ref<int> rc_word(void* segment, int index) {
  return std::atomic_ref<int>(*getNetIntIndexMem(segment, index));
}

enum class WaitEnd { Zero, Late, ExecGone };

// Polls EXEC_Action until it reads 0, the exec ends or the deadline passes.
WaitEnd rc_wait_zero(const Views& v, const RcExec& exec, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  RcNap nap;
  for (;;) {
    if (rc_word(v.action).load() == 0) return WaitEnd::Zero;
    if (rc_word(v.pid).load() != exec.pid) return WaitEnd::ExecGone;
    if (rc_process_gone(exec.pid)) return WaitEnd::ExecGone;
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::Late;
    if (!nap()) return WaitEnd::Late;
  }
}

int rc_next_ticket() {
  static std::atomic<unsigned> counter{0};
  unsigned ticket = (static_cast<unsigned>(getpid()) << 12) ^ (counter.fetch_add(1) + 1) ^
                    static_cast<unsigned>(rc_now_ns() >> 10);
  return ticket == 0 ? 1 : static_cast<int>(ticket);
}

RcResult rc_fail(RcResult r, RcOutcome outcome, std::string reason) {
  r.outcome = outcome;
  r.reason = std::move(reason);
  return r;
}

std::string rc_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string rc_format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The node's control lock for this thread's request. A composite request
// (raw-open, user-event) holds it across its steps, so the steps inside
// find it held and take it no second time.
thread_local int LockDepth = 0;

class RcHold {
 public:
  // Waits up to timeout_s; held() tells whether it was taken, else reason
  // says why not.
  explicit RcHold(double timeout_s) {
    if (LockDepth > 0) {
      ++LockDepth;
      held_ = true;
      return;
    }
    int holder = 0;
    fd_ = dacq_node_lock(timeout_s, &holder, [] {
      RcWaitCheck check = rc_wait_check.load(std::memory_order_relaxed);
      return check && check();
    });
    error_ = fd_ >= 0 ? 0 : errno;
    if (fd_ >= 0) {
      LockDepth = 1;
      held_ = true;
    } else if (errno == ETIMEDOUT) {
      reason_ = rc_format("another agent (PID %d) held the node's control lock %s/%s for %.3g s", holder,
                          shmobj_location(), DACQ_NODE_LOCK_FILE, timeout_s);
    } else if (errno == EINTR) {
      reason_ = "the wait for the node's control lock was abandoned";
    } else {
      reason_ = rc_format("cannot lock %s/%s: %s", shmobj_location(), DACQ_NODE_LOCK_FILE, std::strerror(errno));
    }
  }
  ~RcHold() {
    if (!held_) return;
    if (--LockDepth == 0) dacq_node_unlock(fd_);
  }
  RcHold(const RcHold&) = delete;
  RcHold& operator=(const RcHold&) = delete;

  bool held() const { return held_; }
  // Busy when another holder kept it (or the wait was abandoned), else Error.
  RcOutcome failure() const { return error_ == ETIMEDOUT || error_ == EINTR ? RcOutcome::Busy : RcOutcome::Error; }
  const std::string& reason() const { return reason_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  bool held_ = false;
  std::string reason_;
};

}  // namespace

// --- The exec -----------------------------------------------------------------

int rc_find_exec(RcExec* exec) {
  *exec = RcExec{};
  // Views kept for the process's life: a request costs a few words read, not
  // a NetVar opened and mapped for each.
  if (!rc_status_view("PID_EXEC")) return -1;
  const int pid = rc_view_int("PID_EXEC");
  exec->pid = pid;
  if (rc_netvar_present("EXEC_ID")) exec->id = rc_view_text("EXEC_ID");
  exec->program = rc_program_of(exec->id.c_str());
  if (pid == 0) {
    exec->life = RcLife::NeverStarted;
  } else if (pid == kPidEnded) {
    exec->life = RcLife::EndedByFault;
  } else if (pid < 2) {
    exec->life = RcLife::NotAnExec;
  } else if (rc_process_gone(pid)) {
    exec->life = RcLife::Gone;
  } else {
    // Only the process the exec's identity names is the exec: a pid written
    // by hand, or left by an exec killed before it could say otherwise and
    // since reused, may name any process, and a signal would end it.
    exec->life = RcLife::Unverified;
    int identity[3] = {};
    if (rc_netvar_present(DACQ_INSTANCE_NETVAR))
      for (int i = 0; i < 3; ++i) identity[i] = rc_view_int(DACQ_INSTANCE_NETVAR, i);
    if (identity[DACQ_INSTANCE_PID] == pid) {
      long long published = dacq_published_start(identity);
      long long actual = dacq_process_start(pid);
      if (actual < 0) {
        exec->life = RcLife::Gone;
      } else if (actual != published) {
        exec->life = RcLife::Foreign;
      } else {
        exec->life = RcLife::Running;
        exec->verified = true;
      }
    }
  }
  return 0;
}

bool rc_exec_running(const RcExec& exec) { return exec.life == RcLife::Running; }

const char* rc_life_text(RcLife life) {
  switch (life) {
    case RcLife::Running: return "running";
    case RcLife::NeverStarted: return "no exec runs";
    case RcLife::EndedByFault: return "the exec ended after a fault";
    case RcLife::Gone: return "not running";
    case RcLife::Foreign: return "another process now holds that pid";
    case RcLife::NotAnExec: return "not a process id";
    case RcLife::Unverified: return "a process EXEC_Instance does not name as the exec";
  }
  return "";
}

const char* rc_program_name(RcProgram program) {
  switch (program) {
    case RcProgram::Readout: return "readout";
    case RcProgram::Merger: return "merger";
    case RcProgram::Unknown: break;
  }
  return "unknown";
}

// The readout's identity names its release, the merger's its display name.
RcProgram rc_program_of(const char* id) {
  if (std::strstr(id, "Merging")) return RcProgram::Merger;
  if (std::strstr(id, "QX4T")) return RcProgram::Readout;
  return RcProgram::Unknown;
}

RcResult rc_quit(double timeout_s) {
  RcResult r = rc_request(1, DACQ_ACTION_QUIT, nullptr, RcReply::None, timeout_s);
  if (r.outcome != RcOutcome::Done) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  RcNap nap;
  while (!rc_process_gone(r.exec.pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.outcome = RcOutcome::Timeout;
      r.reason = rc_format("the exec %d answered quit but still runs after %.3g s%s", r.exec.pid, timeout_s,
                           r.confirmed ? "" : " (an exec that does not know quit)");
      return r;
    }
    if (!nap()) {
      r.outcome = RcOutcome::Timeout;
      r.reason = rc_format("the wait for the exec %d to end was abandoned", r.exec.pid);
      return r;
    }
  }
  if (r.changed.empty()) r.changed = "the exec has ended";
  return r;
}

RcExec rc_wait_exec(double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  RcExec exec;
  RcNap nap;
  for (;;) {
    if (rc_find_exec(&exec) == 0 && rc_exec_running(exec)) return exec;
    if (std::chrono::steady_clock::now() >= deadline) return exec;
    if (!nap()) return exec;
  }
}

void rc_set_wait_check(RcWaitCheck check) { rc_wait_check.store(check); }

// --- Actions -------------------------------------------------------------------

std::span<const RcAction> rc_actions() { return kActions; }

const RcAction* rc_find_action(const char* name) {
  for (const RcAction& a : kActions) {
    if (std::strcmp(name, a.name) == 0) return &a;
  }
  return nullptr;
}

const RcAction* rc_find_action(int table, int code) {
  for (const RcAction& a : kActions) {
    if (a.table == table && a.code == code) return &a;
  }
  return nullptr;
}

std::string rc_action_label(int table, int code) {
  const RcAction* known = rc_find_action(table, code);
  std::string label = "SIGUSR" + std::to_string(table) + " action " + std::to_string(code);
  if (known) label += std::string(" (") + known->name + ")";
  return label;
}

bool rc_ok(const RcResult& result) { return result.outcome == RcOutcome::Done; }

const char* rc_outcome_name(RcOutcome outcome) {
  switch (outcome) {
    case RcOutcome::Done: return "done";
    case RcOutcome::Refused: return "refused";
    case RcOutcome::Undefined: return "undefined";
    case RcOutcome::NoExec: return "no exec";
    case RcOutcome::Busy: return "busy";
    case RcOutcome::Timeout: return "timeout";
    case RcOutcome::ExecEnded: return "exec ended";
    case RcOutcome::SignalFailed: return "signal failed";
    case RcOutcome::Error: return "error";
  }
  return "";
}

RcResult rc_request(int table, int code, const char* text, RcReply reply, double timeout_s) {
  RcResult r;
  Views v;
  if (!rc_views(&v)) return rc_fail(r, RcOutcome::Error, "cannot reach the NetVars EXEC_Action and PID_EXEC");
  // Held until the answer has been read: see the DESIGN note.
  RcHold hold(timeout_s);
  if (!hold.held()) {
    rc_find_exec(&r.exec);
    return rc_fail(r, hold.failure(), rc_action_label(table, code) + " not sent: " + hold.reason());
  }
  if (rc_find_exec(&r.exec) != 0) return rc_fail(r, RcOutcome::Error, "cannot read the NetVar PID_EXEC");
  if (!rc_exec_running(r.exec))
    return rc_fail(r, RcOutcome::NoExec,
                   rc_format("no exec to drive: PID_EXEC is %d (%s)", r.exec.pid, rc_life_text(r.exec.life)));
  std::string label = rc_action_label(table, code);
  int earlier = rc_word(v.action).load();
  if (earlier != 0) {
    WaitEnd end = rc_wait_zero(v, r.exec, timeout_s);
    if (end == WaitEnd::ExecGone)
      return rc_fail(r, RcOutcome::ExecEnded,
                     rc_format("the exec %d ended before %s could be sent", r.exec.pid, label.c_str()));
    if (end == WaitEnd::Late) {
      r.pending = rc_word(v.action).load();
      return rc_fail(r, RcOutcome::Busy,
                     rc_format("%s not sent: EXEC_Action still holds %d after %.3g s, an earlier action is pending "
                               "(clear it with 'nvctl EXEC_Action 0' if the exec abandoned it)",
                               label.c_str(), r.pending, timeout_s));
    }
  }
  // The reply's place is emptied, like the text written, only once no
  // earlier action is pending, as that action may still read it.
  if (reply == RcReply::Text) text = "";
  if (text && assignNetString("EXEC_Parameter", 0, 1, text) != 0)
    return rc_fail(r, RcOutcome::Error, "cannot write the NetVar EXEC_Parameter");
  unsigned char* response = nullptr;
  if (reply == RcReply::Ack) {
    void* view = rc_status_view("EXEC_Response");
    if (!view) return rc_fail(r, RcOutcome::Error, "cannot write the NetVar EXEC_Response");
    response = getNetBlockIndexMem(view, 0);
    std::memset(response, 0, 4);
  }
  const int ticket = rc_next_ticket();
  rc_word(v.result, DACQ_RESULT_TICKET).store(ticket);
  r.state_before = rc_view_int("DACQ_State");
  rc_word(v.action).store(code);
  if (kill(r.exec.pid, table == 1 ? SIGUSR1 : SIGUSR2) != 0) {
    int error = errno;
    rc_word(v.action).store(0);
    return rc_fail(r, RcOutcome::SignalFailed,
                   rc_format("cannot signal the exec %d for %s: %s", r.exec.pid, label.c_str(), std::strerror(error)));
  }
  switch (rc_wait_zero(v, r.exec, timeout_s)) {
    case WaitEnd::Zero: break;
    case WaitEnd::ExecGone: {
      // Nobody will answer it; a later exec must not find it waiting.
      int mine = code;
      rc_word(v.action).compare_exchange_strong(mine, 0);
      return rc_fail(r, RcOutcome::ExecEnded,
                     rc_format("the exec %d ended while %s was pending", r.exec.pid, label.c_str()));
    }
    case WaitEnd::Late:
      r.pending = code;
      return rc_fail(r, RcOutcome::Timeout,
                     rc_format("no answer from the exec %d within %.3g s: %s is left pending in EXEC_Action",
                               r.exec.pid, timeout_s, label.c_str()));
  }
  r.outcome = RcOutcome::Done;
  r.state_after = rc_view_int("DACQ_State");
  // The exec writes its outcome before it gives EXEC_Action back, so it is
  // complete here when it answers our ticket.
  if (rc_word(v.result, DACQ_RESULT_ANSWERED).load() == ticket && rc_word(v.result, DACQ_RESULT_CODE).load() == code &&
      rc_word(v.result, DACQ_RESULT_TABLE).load() == table) {
    r.confirmed = true;
    int outcome = rc_word(v.result, DACQ_RESULT_OUTCOME).load();
    r.outcome = outcome == DACQ_OUTCOME_REFUSED     ? RcOutcome::Refused
                : outcome == DACQ_OUTCOME_UNDEFINED ? RcOutcome::Undefined
                                                    : RcOutcome::Done;
    r.paused = rc_word(v.result, DACQ_RESULT_PAUSED).load();
    r.state_before = rc_word(v.result, DACQ_RESULT_STATE_BEFORE).load();
    r.state_after = rc_word(v.result, DACQ_RESULT_STATE_AFTER).load();
    r.reason = rc_result_text(v, DACQ_RESULT_REASON_AT, DACQ_RESULT_REASON_BYTES);
    r.changed = rc_result_text(v, DACQ_RESULT_CHANGED_AT, DACQ_RESULT_CHANGED_BYTES);
    if (r.outcome == RcOutcome::Undefined && r.reason.empty()) r.reason = "the exec has no " + label;
  }
  if (reply == RcReply::Text) {
    r.reply = rc_text("EXEC_Parameter");
    if (r.outcome == RcOutcome::Done && r.reply.empty()) {
      r.outcome = RcOutcome::Refused;
      r.reason = "the exec answered with an empty EXEC_Parameter";
    }
  } else if (reply == RcReply::Ack) {
    unsigned char bytes[4] = {};
    std::memcpy(bytes, response, 4);
    r.reply = rc_format("%02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3]);
    bool expected = bytes[0] == 0xAA && bytes[1] == 0x55 && bytes[2] == 0x55 && bytes[3] == 0xAA;
    if (r.outcome == RcOutcome::Done && !expected) {
      r.outcome = RcOutcome::Refused;
      r.reason = "the acknowledgement is not AA 55 55 AA";
    }
  }
  return r;
}

RcResult rc_perform(const RcAction& action, const char* text, double timeout_s) {
  RcResult r = rc_request(action.table, action.code, action.takes_text ? text : nullptr, action.reply, timeout_s);
  // The exec's own answer says whether the action took effect; the state
  // read afterwards is judged only for an exec that gives none.
  if (r.outcome == RcOutcome::Done && !r.confirmed && action.state_after >= 0 &&
      r.state_after != action.state_after) {
    r.outcome = RcOutcome::Refused;
    r.reason = rc_format("%s took no effect: %s", action.name, action.hint);
  }
  return r;
}

RcResult rc_raw_open(const char* file, double timeout_s) {
  RcResult r;
  std::string path = file;
  if (path.empty()) return rc_fail(r, RcOutcome::Error, "the file name is empty");
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size()))
      return rc_fail(r, RcOutcome::Error, rc_format("cannot tell the working directory: %s", std::strerror(errno)));
    path = std::string(cwd.data()) + "/" + path;
  }
  if (path.size() > kTextMax)
    return rc_fail(r, RcOutcome::Error,
                   rc_format("the file name %s holds %zu characters; RawDataStorage takes at most %d", path.c_str(),
                             path.size(), kTextMax));
  // RawDataStorage and the action go together: no other agent's raw-open
  // comes between.
  RcHold hold(timeout_s);
  if (!hold.held()) return rc_fail(r, hold.failure(), "raw-open not sent: " + hold.reason());
  // An exec that is not there must not find its next raw file changed.
  if (rc_find_exec(&r.exec) != 0 || !rc_exec_running(r.exec))
    return rc_perform(*rc_find_action("raw-open"), nullptr, timeout_s);
  if (assignNetString("RawDataStorage", 0, 1, path.c_str()) != 0)
    return rc_fail(r, RcOutcome::Error, "cannot write the NetVar RawDataStorage");
  r = rc_perform(*rc_find_action("raw-open"), nullptr, timeout_s);
  if (r.outcome != RcOutcome::Done) return r;
  // An exec that does not publish outcomes only prints its failure on its
  // own console; the file not being there is what tells.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    r.outcome = RcOutcome::Refused;
    r.reason = rc_format("the exec could not open %s", path.c_str());
  }
  return r;
}

RcResult rc_user_event(std::span<const std::uint32_t> words, double timeout_s) {
  RcResult r;
  if (words.empty() || words.size() > static_cast<std::size_t>(kUserEventWords))
    return rc_fail(r, RcOutcome::Error, rc_format("a user event holds 1 to %d words", kUserEventWords));
  // The parts of one user event go together: no other agent's clear or
  // part comes between.
  RcHold hold(timeout_s);
  if (!hold.held()) return rc_fail(r, hold.failure(), "user-event not sent: " + hold.reason());
  // The exec takes a user event only while going and ignores it otherwise.
  int state = rc_int("DACQ_State");
  if (state != kStateGoing) {
    rc_find_exec(&r.exec);
    r.state_before = r.state_after = state;
    return rc_fail(r, RcOutcome::Refused,
                   rc_format("a user event is taken only while a run is going; DACQ_State is %d (%s)", state,
                             rc_state_name(state)));
  }
  // Parts of at most 63 characters, the words as the exec reads them ("%x")
  // separated by one blank.
  std::vector<std::string> parts(1);
  for (std::uint32_t w : words) {
    char word[16];
    std::snprintf(word, sizeof word, "%x", static_cast<unsigned>(w));
    std::string& part = parts.back();
    if (part.empty()) {
      part = word;
    } else if (part.size() + 1 + std::strlen(word) <= kTextMax) {
      part += std::string(" ") + word;
    } else {
      parts.push_back(word);
    }
  }
  r = rc_perform(*rc_find_action("user-event clear"), nullptr, timeout_s);
  if (r.outcome != RcOutcome::Done) return r;
  for (const std::string& part : parts) {
    r = rc_perform(*rc_find_action("user-event add"), part.c_str(), timeout_s);
    if (r.outcome != RcOutcome::Done) return r;
  }
  return rc_perform(*rc_find_action("user-event inject"), nullptr, timeout_s);
}

// --- Status ----------------------------------------------------------------------

std::span<const RcCounter> rc_counters(RcProgram program) {
  if (program == RcProgram::Merger) return kMergerCounters;
  return kReadoutCounters;
}

int rc_counter_count(RcProgram program) { return program == RcProgram::Merger ? 32 : RC_COUNTERS; }

bool RcStatus::stale() const { return !rc_exec_running(exec); }

bool RcStatus::going() const { return !stale() && state == kStateGoing; }

int rc_read_status(RcStatus* status) {
  *status = RcStatus{};
  if (rc_find_exec(&status->exec) != 0) return -1;
  status->read_ns = rc_now_ns();
  if (!rc_status_view("DACQ_Stats") || !rc_status_view("DACQ_Rates")) return -1;
  status->state = rc_view_int("DACQ_State");
  status->alive = rc_view_int("DACQ_Alive");
  status->action = rc_view_int("EXEC_Action");
  status->run = rc_view_int(DACQ_RUN_NUMBER_NETVAR);
  for (int i = 0; i < RC_COUNTERS; i++) {
    status->stats[i] = rc_view_int("DACQ_Stats", i);
    status->last_rates[i] = rc_view_int("DACQ_Rates", i);
  }
  // Rates are the running exec's: a dead one's last rates would read as
  // events still coming in.
  if (!status->stale()) status->rates = status->last_rates;
  DacqPreviousExec lost;
  bool died = false;
  if (status->stale()) {
    died = dacq_previous_died_going(&lost);
  } else {
    // Written once, at the exec's start: its lock holds up nobody.
    died = dacq_read_previous(&lost);
  }
  if (died) {
    status->lost.pid = lost.pid;
    status->lost.fault = lost.fault;
    status->lost.count = std::min(lost.count, RC_COUNTERS);
    for (int i = 0; i < status->lost.count; i++)
      status->lost.stats[static_cast<std::size_t>(i)] = lost.stats[static_cast<std::size_t>(i)];
  }
  // What a verified exec publishes about itself; an older one leaves these
  // unknown rather than read as "not connected".
  bool publishes = status->exec.verified && rc_exec_running(status->exec);
  if (publishes) status->paused = rc_view_int(DACQ_PAUSED_NETVAR);
  struct Names {
    const char* name;
    const char* server;
    const char* port;
    const char* mode;
    const char* enable;
  };
  const Names names[2] = {{"tape server", "TS_Server", "TS_Port", "Xfer_Option", "DACQ_TxEnable"},
                          {"event builder", "EB_Server", "EB_Port", "EBXfer_Option", "DACQ_EBTxEnable"}};
  for (int u = 0; u < 2; u++) {
    RcStream& s = status->streams[u];
    s.name = names[u].name;
    s.server = rc_view_text(names[u].server);
    s.port = rc_view_int(names[u].port);
    s.mode = rc_view_int(names[u].mode);
    s.enabled = rc_view_int(names[u].enable);
    s.connected = publishes ? rc_view_int(DACQ_STREAMS_NETVAR, u) : -1;
    if (!publishes) continue;
    // An exec from before the details reads 0 in every element: mode 0 is
    // no mode any stream sends in.
    const int at = DACQ_STREAM_DETAIL + u * DACQ_STREAM_DETAIL_SIZE;
    const auto word = [&](int element) {
      return static_cast<std::int64_t>(static_cast<std::uint32_t>(rc_view_int(DACQ_STREAMS_NETVAR, at + element)));
    };
    s.mode_used = rc_view_int(DACQ_STREAMS_NETVAR, at + DACQ_STREAM_MODE);
    if (s.mode_used == 0) {
      s.mode_used = -1;
      continue;
    }
    const int from = rc_view_int(DACQ_STREAMS_NETVAR, at + DACQ_STREAM_FROM);
    s.mode_from = from == DACQ_STREAM_FROM_EBXFER ? "EBXfer_Option" : "Xfer_Option";
    s.connected_since = word(DACQ_STREAM_SINCE);
    s.records = word(DACQ_STREAM_RECORDS);
    s.bytes = word(DACQ_STREAM_BYTES_LOW) | (word(DACQ_STREAM_BYTES_HIGH) << 32);
    s.failures = word(DACQ_STREAM_FAILURES);
  }
  return 0;
}

std::array<double, RC_COUNTERS> rc_rates(const RcStatus& earlier, const RcStatus& later) {
  std::array<double, RC_COUNTERS> rates{};
  double seconds = static_cast<double>(later.read_ns - earlier.read_ns) / 1e9;
  if (seconds <= 0) return rates;
  for (int i = 0; i < RC_COUNTERS; i++) {
    // Counters are 32-bit words that wrap; a go clears them.
    std::int64_t step = static_cast<std::int64_t>(static_cast<std::uint32_t>(later.stats[i])) -
                        static_cast<std::int64_t>(static_cast<std::uint32_t>(earlier.stats[i]));
    rates[i] = step < 0 ? 0 : static_cast<double>(step) / seconds;
  }
  return rates;
}

const char* rc_state_name(int state) {
  switch (state) {
    case 0: return "start";
    case 1: return "stopped";
    case 2: return "going";
    default: return "unknown";
  }
}

std::string rc_status_state(const RcStatus& status) {
  if (!status.stale()) return rc_state_name(status.state);
  return std::string(rc_state_name(status.state)) + " as the last exec left it";
}
