// What the exec publishes about itself; layouts and DESIGN in dacqLife.h.
#include "exec/dacqLife.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/procstart.h"
#include "exec/dacqGlobals.h"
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
int* StreamViews[2] = {nullptr, nullptr};

int* result_word(int index) { return ResultView ? getNetIntIndexMem(ResultView, index) : nullptr; }

void result_text(int at, int bytes, const char* text) {
  if (!ResultView) return;
  unsigned char* place = getNetBlockIndexMem(ResultView, at);
  if (place) std::snprintf(reinterpret_cast<char*>(place), static_cast<std::size_t>(bytes), "%s", text);
}

void take_views() {
  if (!ResultView) ResultView = getNetVarMem(DACQ_RESULT_NETVAR);
  if (!PausedView) PausedView = getNetIntMem(DACQ_PAUSED_NETVAR);
  for (int u = 0; u < 2; u++) {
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

int dacq_running_exec() {
  int pid = 0;
  if (readNetInt("PID_EXEC", 0, 1, &pid) != 0) return 0;
  if (pid < 2 || pid == 255 || pid == static_cast<int>(getpid())) return 0;
  if (dacq_process_start(pid) < 0) return 0;
  int identity[3] = {};
  if (readNetVar(DACQ_INSTANCE_NETVAR, 0, 3, identity, NETVAR_INT) != 0) return pid;
  if (identity[DACQ_INSTANCE_PID] != pid) return pid;
  const long long published = static_cast<long long>(static_cast<unsigned>(identity[DACQ_INSTANCE_START_LOW])) |
                              static_cast<long long>(static_cast<unsigned>(identity[DACQ_INSTANCE_START_HIGH])) << 32;
  return dacq_process_start(pid) == published ? pid : 0;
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

void dacq_publish_streams(int tape_connected, int builder_connected, int paused) {
  take_views();
  DACQ_NetWrite(StreamViews[0], tape_connected);
  DACQ_NetWrite(StreamViews[1], builder_connected);
  DACQ_NetWrite(PausedView, paused);
}
