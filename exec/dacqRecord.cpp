// The exec's part of the run records; NetVars and DESIGN in dacqRecord.h.
#include "exec/dacqRecord.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "netvar/netVar.h"
#include "records/runConfig.h"
#include "records/runDb.h"
#include "support/msgDefineMessage.h"

namespace {

constexpr int kCommentBytes = DACQ_RUN_COMMENT_BYTES;
constexpr int kRingSize = 16;  // records in flight; a go and a stop each
constexpr int kBusyMs = 200;   // the record thread waits this long for a locked file
constexpr int kStartupBusyMs = 1000;
constexpr int kThreadNice = 10;
constexpr int kFinishWaitMs = 2000;
constexpr int kLoggerSource = 9;
constexpr int kLevelInformation = 3;
constexpr int kLevelWarning = 4;
constexpr int kUtcBytes = 32;

struct Record {
  bool go = false;
  long long run = 0;
  char when[kUtcBytes] = "";
  char comment[kCommentBytes] = "";
  int stats[RUNDB_STATS] = {};
};

// --- State. Written by the launcher before the fork: Program, NextRun.
// Control loop only: Going, CommentView, NumberView, Head. Record thread
// only: Db, Said. Both (atomics): Tail, Head's value, the counts. ---------
const char* Program = "readout";
long long NextRun = 1;
long long Going = 0;  // run number going, 0 when none
Record Ring[kRingSize];
std::atomic<unsigned> Head{0};  // next slot the control loop fills
std::atomic<unsigned> Tail{0};  // next slot the record thread takes
sem_t Pending;
bool Started = false;
bool Off = false;    // VXDAQ_RUNDB=none: runs are numbered, not recorded
bool Posted = true;  // the record thread has been woken for every record handed over
int* NumberView = nullptr;
unsigned char* CommentView = nullptr;
int* FailedView = nullptr;
int* WrittenView = nullptr;
void* StatsView = nullptr;  // all 64 elements of DACQ_Stats, as published
RunDb* Db = nullptr;
bool Said = false;  // the unwritable database was reported

// One write(2) per line: the control loop prints through stdio, and this
// thread at its low priority must never hold the stream's lock it waits on.
void say(int level, const char* text) {
  std::string line = std::string(text) + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
    // Nowhere else to say it; the logger still gets it.
  }
  msgDefineMessage(0, kLoggerSource, level, 0, text);
}

void count(int* view) {
  if (view) __atomic_fetch_add(view, 1, __ATOMIC_RELAXED);
}

// Said once per exec: a run goes on whatever the database does.
void failed(const std::string& reason) {
  count(FailedView);
  if (Said) return;
  Said = true;
  std::string text = "Run database " + rundb_path() + " cannot be written (" + reason +
                     "); runs go on, their records are counted as lost in DACQ_RunRecord";
  say(kLevelWarning, text.c_str());
}

void now_utc(char* out) { std::snprintf(out, kUtcBytes, "%s", rundb_now_utc().c_str()); }

int open_db() {
  if (Db) return 0;
  std::string error;
  if (rundb_open(rundb_path(), false, kBusyMs, &Db, &error) == 0) return 0;
  failed(error);
  return -1;
}

// A connection that failed is dropped, so the next record tries afresh
// (a disk that had filled up may have room again).
void write_failed() {
  failed(rundb_error(Db));
  rundb_close(Db);
  Db = nullptr;
}

void write_record(const Record& r) {
  char line[200];
  if (r.go) {
    std::snprintf(line, sizeof line, "Run %lld going", r.run);
    say(kLevelInformation, line);
    std::string config, error, sha;
    if (runconfig_read(&config, &error) == 0) {
      sha = runconfig_sha256(config);
    } else {
      config.clear();
    }
    if (open_db() != 0) return;
    if (rundb_begin(Db, r.run, Program, r.when, r.comment, config, sha) != 0) return write_failed();
  } else {
    const int events = r.stats[2];
    std::snprintf(line, sizeof line, "Run %lld stopped: DACQ_Stats[2] %d", r.run, events);
    say(kLevelInformation, line);
    if (open_db() != 0) return;
    if (rundb_end(Db, r.run, RUNDB_STOPPED, r.when, r.stats) != 0) return write_failed();
  }
  count(WrittenView);
}

void* record_thread(void*) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kThreadNice);
  for (;;) {
    while (sem_wait(&Pending) != 0 && errno == EINTR) {
    }
    // One wake may stand for several records.
    for (unsigned tail = Tail.load(std::memory_order_relaxed); tail != Head.load(std::memory_order_acquire); tail++) {
      write_record(Ring[tail % kRingSize]);
      Tail.store(tail + 1, std::memory_order_release);
    }
  }
  return nullptr;
}

void hand_over(const Record& r) {
  if (Off) return;
  const unsigned head = Head.load(std::memory_order_relaxed);
  if (!Started || head - Tail.load(std::memory_order_acquire) >= kRingSize) {
    count(FailedView);
    return;
  }
  Ring[head % kRingSize] = r;
  Head.store(head + 1, std::memory_order_release);
  Posted = false;
}

void take_comment(char* out) {
  out[0] = '\0';
  if (!CommentView) return;
  std::memcpy(out, CommentView, kCommentBytes - 1);
  out[kCommentBytes - 1] = '\0';
}

}  // namespace

void dacq_record_startup(const char* program) {
  Program = program;
  if (rundb_path().empty()) {
    std::printf("Run records are off on this node (VXDAQ_RUNDB=none)\n");
    return;
  }
  int stats[RUNDB_STATS] = {};
  const bool have_stats = readNetInt("DACQ_Stats", 0, RUNDB_STATS, stats) == 0;
  int published = 0;
  readNetInt(DACQ_RUN_NUMBER_NETVAR, 0, 1, &published);
  RunDb* db = nullptr;
  std::string error;
  long long last = 0;
  if (rundb_open(rundb_path(), false, kStartupBusyMs, &db, &error) != 0) {
    std::printf("Run database %s cannot be opened: %s\n", rundb_path().c_str(), error.c_str());
  } else {
    std::vector<long long> closed;
    std::span<const int> last_counters = have_stats ? std::span<const int>(stats) : std::span<const int>();
    if (rundb_close_going(db, rundb_now_utc(), last_counters, &closed) != 0) {
      std::printf("Run database: %s\n", rundb_error(db).c_str());
    }
    for (long long run : closed) {
      char text[240];
      std::snprintf(text, sizeof text,
                    "Run %lld ended abnormally: its exec ended while it was going; closed with the counters last "
                    "published (DACQ_Stats[2] %d)",
                    run, run == closed.back() ? stats[2] : 0);
      std::printf("%s\n", text);
      msgDefineMessage(0, kLoggerSource, kLevelWarning, 0, text);
    }
    if (rundb_last_run(db, &last) != 0) std::printf("Run database: %s\n", rundb_error(db).c_str());
    rundb_close(db);
  }
  // A number the NetVar published but the file never got (the exec died
  // before its record thread wrote the go) is not given out again either.
  NextRun = std::max(last, static_cast<long long>(published)) + 1;
  std::fflush(stdout);
}

void dacq_record_start() {
  if (Started) return;
  NumberView = getNetIntMem(DACQ_RUN_NUMBER_NETVAR);
  if (NumberView) NextRun = std::max(NextRun, static_cast<long long>(DACQ_NetRead(NumberView)) + 1);
  CommentView = getNetBlockMem(DACQ_RUN_COMMENT_NETVAR);
  FailedView = getNetIntArrayMem(DACQ_RUN_RECORD_NETVAR, 0);
  WrittenView = getNetIntArrayMem(DACQ_RUN_RECORD_NETVAR, 1);
  StatsView = getNetVarMem("DACQ_Stats");
  if (FailedView) DACQ_NetWrite(FailedView, 0);
  if (WrittenView) DACQ_NetWrite(WrittenView, 0);
  Off = rundb_path().empty();
  if (Off) return;
  if (sem_init(&Pending, 0, 0) != 0) {
    std::perror("sem_init(run records)");
    return;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, record_thread, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) {
    std::printf("pthread_create(run records) failed: %s; runs go without records\n", std::strerror(error));
    return;
  }
  Started = true;
}

void dacq_record_action(int before, int after) {
  const bool was_going = before >= DACQ_STATE_GOING;
  const bool is_going = after >= DACQ_STATE_GOING;
  if (was_going == is_going) return;
  Record r;
  now_utc(r.when);
  if (is_going) {
    r.go = true;
    r.run = Going = NextRun++;
    DACQ_NetWrite(NumberView, static_cast<int>(r.run));
    take_comment(r.comment);
    if (CommentView) std::memset(CommentView, 0, kCommentBytes);
  } else {
    if (Going == 0) return;
    r.run = Going;
    Going = 0;
    for (int i = 0; i < RUNDB_STATS; i++) r.stats[i] = StatsView ? DACQ_NetRead(getNetIntIndexMem(StatsView, i)) : 0;
  }
  hand_over(r);
}

void dacq_record_wake() {
  if (Posted || !Started) return;
  Posted = true;
  sem_post(&Pending);
}

void dacq_record_finish() {
  if (!Started) return;
  dacq_record_wake();
  for (int waited = 0; waited < kFinishWaitMs; waited++) {
    if (Tail.load(std::memory_order_acquire) == Head.load(std::memory_order_relaxed)) return;
    timespec step{0, 1000000};
    nanosleep(&step, nullptr);
  }
}
