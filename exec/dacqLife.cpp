// What the exec publishes about itself; layouts and DESIGN in dacqLife.h.
#include "exec/dacqLife.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/procstart.h"
#include "core/shmobj.h"
#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "netvar/netVar.h"

namespace {

// The outcome of the action in progress (control loop only).
struct Outcome {
  int ticket = 0;
  int table = 0;
  int code = 0;
  int state_before = 0;
  bool refused = false;
  char reason[DACQ_RESULT_REASON_BYTES] = "";
  char changed[DACQ_RESULT_CHANGED_BYTES] = "";
};
Outcome Current;
int Sequence = 0;
void* ResultView = nullptr;
int* PausedView = nullptr;
int* StreamViews[2 + 2 * DACQ_STREAM_DETAIL_SIZE] = {};
// The control lock the start-up holds until PID_EXEC is published (-1: none).
int StartupLockFd = -1;

int* result_word(int index) { return ResultView ? getNetIntIndexMem(ResultView, index) : nullptr; }

void result_text(int at, int bytes, const char* text) {
  if (!ResultView) return;
  unsigned char* place = getNetBlockIndexMem(ResultView, at);
  if (place) std::snprintf(reinterpret_cast<char*>(place), static_cast<std::size_t>(bytes), "%s", text);
}

void take_views() {
  if (!ResultView) ResultView = getNetVarMem(DACQ_RESULT_NETVAR);
  if (!PausedView) PausedView = getNetIntMem(DACQ_PAUSED_NETVAR);
  for (int u = 0; u < 2 + 2 * DACQ_STREAM_DETAIL_SIZE; u++) {
    if (!StreamViews[u]) StreamViews[u] = getNetIntArrayMem(DACQ_STREAMS_NETVAR, u);
  }
}

}  // namespace

long long dacq_process_start(int pid) { return proc_start_time(pid); }

int dacq_publish_identity() {
  const int pid = static_cast<int>(getpid());
  const long long start = dacq_process_start(pid);
  if (start < 0) return -1;
  // The start time goes first, the pid last: a reader that finds the pid
  // finds the start time that goes with it. (An assignment fills its count
  // of elements with one value, so each word is one call.)
  if (assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_START_LOW, 1, static_cast<int>(start & 0xFFFFFFFF)) != 0 ||
      assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_START_HIGH, 1, static_cast<int>(start >> 32)) != 0)
    return -1;
  return assignNetInt(DACQ_INSTANCE_NETVAR, DACQ_INSTANCE_PID, 1, pid);
}

long long dacq_published_start(const int identity[3]) {
  return static_cast<long long>(static_cast<unsigned>(identity[DACQ_INSTANCE_START_LOW])) |
         static_cast<long long>(static_cast<unsigned>(identity[DACQ_INSTANCE_START_HIGH])) << 32;
}

// A process the exec's identity does not name is not taken for an exec,
// whatever PID_EXEC says (written by hand, or a pid reused).
int dacq_running_exec() {
  int pid = 0;
  if (readNetInt("PID_EXEC", 0, 1, &pid) != 0) return 0;
  if (pid < 2 || pid == 255 || pid == static_cast<int>(getpid())) return 0;
  if (dacq_process_start(pid) < 0) return 0;
  int identity[3] = {};
  if (readNetVar(DACQ_INSTANCE_NETVAR, 0, 3, identity, NETVAR_INT) != 0) return 0;
  if (identity[DACQ_INSTANCE_PID] != pid) return 0;
  return dacq_process_start(pid) == dacq_published_start(identity) ? pid : 0;
}

void dacq_refuse(const char* format, ...) {
  Current.refused = true;
  va_list args;
  va_start(args, format);
  std::vsnprintf(Current.reason, sizeof Current.reason, format, args);
  va_end(args);
  std::printf("%s\n", Current.reason);
  std::fflush(stdout);
}

void dacq_changed(const char* text) { std::snprintf(Current.changed, sizeof Current.changed, "%s", text); }

bool dacq_refused() { return Current.refused; }

void dacq_outcome_begin(int table, int code, int published_state) {
  take_views();
  Current = Outcome{};
  int* ticket = result_word(DACQ_RESULT_TICKET);
  Current.ticket = ticket ? DACQ_NetRead(ticket) : 0;
  // DACQ_Trace 2 traces the actions taken and nothing else: a going run's
  // data passes would drown them (a check of several agents compares this
  // trace with what the agents sent).
  if (dacq_Trace && DACQ_NetRead(dacq_Trace) == 2) {
    std::printf("action SIGUSR%d %d ticket %d\n", table, code, Current.ticket);
    std::fflush(stdout);
  }
  Current.table = table;
  Current.code = code;
  Current.state_before = published_state;
}

void dacq_outcome_publish(bool undefined, int published_state, int paused) {
  if (!ResultView) return;
  const int outcome = undefined ? DACQ_OUTCOME_UNDEFINED : Current.refused ? DACQ_OUTCOME_REFUSED : DACQ_OUTCOME_DONE;
  result_text(DACQ_RESULT_REASON_AT, DACQ_RESULT_REASON_BYTES, Current.reason);
  result_text(DACQ_RESULT_CHANGED_AT, DACQ_RESULT_CHANGED_BYTES, Current.changed);
  DACQ_NetWrite(result_word(DACQ_RESULT_TABLE), Current.table);
  DACQ_NetWrite(result_word(DACQ_RESULT_CODE), Current.code);
  DACQ_NetWrite(result_word(DACQ_RESULT_OUTCOME), outcome);
  DACQ_NetWrite(result_word(DACQ_RESULT_STATE_BEFORE), Current.state_before);
  DACQ_NetWrite(result_word(DACQ_RESULT_STATE_AFTER), published_state);
  DACQ_NetWrite(result_word(DACQ_RESULT_PAUSED), paused);
  // The ticket answered and the sequence go last, after a fence (the view
  // stores are relaxed): an agent that sees its ticket finds the rest.
  std::atomic_thread_fence(std::memory_order_release);
  DACQ_NetWrite(result_word(DACQ_RESULT_ANSWERED), Current.ticket);
  DACQ_NetWrite(result_word(DACQ_RESULT_SEQUENCE), ++Sequence);
}

void dacq_publish_streams(const DacqStreamState (&streams)[2], int paused) {
  take_views();
  for (int s = 0; s < 2; s++) {
    const DacqStreamState& st = streams[s];
    int** detail = StreamViews + DACQ_STREAM_DETAIL + s * DACQ_STREAM_DETAIL_SIZE;
    // Wider values go as their low and high 32-bit words.
    const auto word = [](long long v) { return static_cast<int>(static_cast<std::uint32_t>(v)); };
    DACQ_NetWrite(detail[DACQ_STREAM_MODE], st.mode);
    DACQ_NetWrite(detail[DACQ_STREAM_FROM], st.from);
    DACQ_NetWrite(detail[DACQ_STREAM_SINCE], word(st.connected_since));
    DACQ_NetWrite(detail[DACQ_STREAM_RECORDS], word(st.records));
    DACQ_NetWrite(detail[DACQ_STREAM_BYTES_LOW], word(st.bytes));
    DACQ_NetWrite(detail[DACQ_STREAM_BYTES_HIGH], word(st.bytes >> 32));
    DACQ_NetWrite(detail[DACQ_STREAM_FAILURES], word(st.failures));
    DACQ_NetWrite(StreamViews[s], st.connected);
  }
  DACQ_NetWrite(PausedView, paused);
}

// --- The node's control lock ---------------------------------------------------

namespace {

std::string node_lock_path() { return std::string(shmobj_location()) + "/" + DACQ_NODE_LOCK_FILE; }

int node_lock_holder(int fd) {
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? std::atoi(text) : 0;
}

}  // namespace

// Waits in sleeps that start at 20 us and double up to 1 ms: a request holds
// the lock for well under a millisecond when the exec is free.
int dacq_node_lock(double timeout_s, int* holder, bool (*check)()) {
  if (holder) *holder = 0;
  const std::string path = node_lock_path();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long step_ns = 20000;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      close(fd);
      errno = error;
      return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double waited = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (waited >= timeout_s || (check && check())) {
      if (holder) *holder = node_lock_holder(fd);
      close(fd);
      errno = waited >= timeout_s ? ETIMEDOUT : EINTR;
      return -1;
    }
    const timespec nap{0, step_ns};
    nanosleep(&nap, nullptr);
    step_ns = std::min(step_ns * 2, 1000000L);
  }
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%-11d\n", static_cast<int>(getpid()));
  if (pwrite(fd, text, static_cast<std::size_t>(n), 0) < 0) {
    // A read-only lock file still locks; only the holder's name is missing.
  }
  return fd;
}

void dacq_node_unlock(int fd) {
  if (fd >= 0) close(fd);
}

// An agent holds the lock for at most its own deadline (5 s by default);
// the start-up waits a little longer than that before it gives up.
int dacq_startup_lock() {
  if (StartupLockFd >= 0) return 0;
  int holder = 0;
  StartupLockFd = dacq_node_lock(15, &holder);
  if (StartupLockFd >= 0) return 0;
  if (errno == ETIMEDOUT)
    message_format("The node's control lock %s/%s is held by PID %d - the exec cannot start", shmobj_location(),
                   DACQ_NODE_LOCK_FILE, holder);
  else
    message_format("Unable to lock %s/%s: %s", shmobj_location(), DACQ_NODE_LOCK_FILE, std::strerror(errno));
  return -1;
}

void dacq_startup_unlock() {
  dacq_node_unlock(StartupLockFd);
  StartupLockFd = -1;
}

// --- The exec before this one ----------------------------------------------------

namespace {

bool netvar_present(const char* name) {
  const std::string object = std::string("NetVar_") + name;
  int fd = shmobj_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

bool dacq_previous_died_going(DacqPreviousExec* previous) {
  *previous = DacqPreviousExec{};
  if (!netvar_present("PID_EXEC") || !netvar_present("DACQ_State") || !netvar_present("DACQ_Stats")) return false;
  int pid = 0;
  int state = 0;
  if (readNetInt("PID_EXEC", 0, 1, &pid) != 0 || readNetInt("DACQ_State", 0, 1, &state) != 0) return false;
  if (pid == 0 || state != 2) return false;
  if (pid != 255) {
    if (pid < 2) return false;
    // A live process that matches the identity the exec published is that
    // exec, still running; any other (ended, or a later holder of its pid)
    // is not.
    if (dacq_process_start(pid) >= 0) {
      int identity[3] = {};
      if (netvar_present(DACQ_INSTANCE_NETVAR) && readNetVar(DACQ_INSTANCE_NETVAR, 0, 3, identity, NETVAR_INT) == 0 &&
          identity[DACQ_INSTANCE_PID] == pid && dacq_process_start(pid) == dacq_published_start(identity))
        return false;
    }
  }
  previous->pid = pid;
  previous->fault = pid == 255;
  char id[EXEC_PARAMETER_SIZE + 1] = {};
  if (netvar_present("EXEC_ID")) readNetString("EXEC_ID", 0, 1, id);
  id[EXEC_PARAMETER_SIZE] = '\0';
  previous->id = id;
  previous->count = std::strstr(id, "Merging") ? 32 : DACQ_PREVIOUS_MAX_STATS;
  readNetVar("DACQ_Stats", 0, previous->count, previous->stats.data(), NETVAR_INT);
  return true;
}

std::string dacq_previous_text(const DacqPreviousExec& p) {
  std::string id = p.id;
  while (!id.empty() && id.back() == ' ') id.pop_back();
  char head[160];
  if (p.fault)
    std::snprintf(head, sizeof head, "The previous exec (%s) ended through a fatal fault while a run was going",
                  id.empty() ? "no EXEC_ID" : id.c_str());
  else
    std::snprintf(head, sizeof head, "The previous exec (PID %d, %s) ended abnormally while a run was going", p.pid,
                  id.empty() ? "no EXEC_ID" : id.c_str());
  std::string text = head;
  text += "; the events it held are lost; its last published counters:";
  int shown = 0;
  for (int i = 0; i < p.count; i++) {
    if (p.stats[static_cast<std::size_t>(i)] == 0) continue;
    text += (shown++ ? ", [" : " DACQ_Stats[") + std::to_string(i) + "] " +
            std::to_string(static_cast<unsigned>(p.stats[static_cast<std::size_t>(i)]));
  }
  if (shown == 0) text += " all 0";
  return text;
}

int dacq_publish_previous(const DacqPreviousExec* p) {
  int words[DACQ_PREVIOUS_STATS + DACQ_PREVIOUS_MAX_STATS] = {};
  if (p) {
    words[DACQ_PREVIOUS_PID] = p->pid;
    words[DACQ_PREVIOUS_FAULT] = p->fault ? 1 : 0;
    words[DACQ_PREVIOUS_COUNT] = p->count;
    for (int i = 0; i < p->count && i < DACQ_PREVIOUS_MAX_STATS; i++)
      words[DACQ_PREVIOUS_STATS + i] = p->stats[static_cast<std::size_t>(i)];
  }
  // The pid last: a reader that finds it finds the counters that go with it.
  if (assignNetInt(DACQ_PREVIOUS_NETVAR, DACQ_PREVIOUS_PID, 1, 0) != 0) return -1;
  for (int i = 1; i < static_cast<int>(std::size(words)); i++)
    if (assignNetInt(DACQ_PREVIOUS_NETVAR, i, 1, words[i]) != 0) return -1;
  return assignNetInt(DACQ_PREVIOUS_NETVAR, DACQ_PREVIOUS_PID, 1, words[DACQ_PREVIOUS_PID]);
}

bool dacq_read_previous(DacqPreviousExec* p) {
  *p = DacqPreviousExec{};
  if (!netvar_present(DACQ_PREVIOUS_NETVAR)) return false;
  int words[DACQ_PREVIOUS_STATS + DACQ_PREVIOUS_MAX_STATS] = {};
  if (readNetVar(DACQ_PREVIOUS_NETVAR, 0, static_cast<int>(std::size(words)), words, NETVAR_INT) != 0) return false;
  if (words[DACQ_PREVIOUS_PID] == 0) return false;
  p->pid = words[DACQ_PREVIOUS_PID];
  p->fault = words[DACQ_PREVIOUS_FAULT] != 0;
  p->count = std::clamp(words[DACQ_PREVIOUS_COUNT], 0, DACQ_PREVIOUS_MAX_STATS);
  for (int i = 0; i < p->count; i++) p->stats[static_cast<std::size_t>(i)] = words[DACQ_PREVIOUS_STATS + i];
  return true;
}
