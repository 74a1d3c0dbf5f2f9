// Transfer client: TCP delivery of output blocks to a tape server or an event
// builder, four independent users, one background send thread per user.
//
// Wire records (all fields big-endian unless said otherwise):
//   data header (32 bytes, modes 1, 3 and any other mode but 2, 4, 6):
//     0 u16 record type (0 in mode 1, else 2)   2 u16 stream
//     4 u16 1    6 u16 0    8 u32 sequence (before increment)
//     12 u32 BlockSize   16 u32 valid data length   20 u32 0
//     24 u32 0x19062002  28 u32 0x09592400
//   then BlockSize - 32 bytes of the block.
//   restart record (1024 bytes): type, stream, 1, 0, 0, BlockSize, 0xFFFFFFFF,
//     then zeros. Mode 4: words 1, BlockSize, 0, BlockSize, 0xFFFFFFFF, zeros.
//   mode 6 header: eight 32-bit words in little-endian order:
//     (BlockSize >> 2) << 16, 0xFF00E00F, 0, 0, 0, 0, 0x01000017, sequence.
//   modes 2 and 4: BlockSize bytes of the block, no header.
//   mode 1 acknowledgement: 32 bytes, u16 status at offset 2 (0 = accepted).
//
// DESIGN
// - The exec task is the only caller. Per-user settings live in per-user
//   tables indexed by CurrentUser; transferSetUser only changes the index, so
//   there is no copy of a user's socket that a send thread could leave stale.
// - The data header is built in a header area of the user, not in the 32
//   bytes in front of the caller's block, and is sent together with the block
//   by one sendmsg of two pieces. Two users sending the same block in overlap
//   mode therefore never overwrite each other's header, and the caller's
//   memory is only read.
// - Send thread u touches only its hand-off area, its user's header area
//   (read) and its user's socket UsertsSocket[u]. On a failed send it takes
//   the socket out of the table and closes it. Every caller path that uses or
//   closes user u's socket first waits for user u's send to finish, so while a
//   send is in flight only the thread may change that socket; reads that do
//   not wait (transferStatus) see an atomic value.
// - pthread_running[u] is set by the caller and cleared by the thread (a
//   sequentially consistent store, after the hand-off area or the send). A
//   waiter watches the flag for a bounded time (spinUntil), then takes the
//   mutex (M1[u] for the thread, M2[u] for the caller), sets its asleep flag
//   (ThreadAsleep[u] / CallerAsleep[u]), tests pthread_running[u] again and
//   waits on the condition variable. The other side stores the flag first and
//   then reads the asleep flag; when it is set it locks the same mutex and
//   signals. Both sides use sequentially consistent order, so either the
//   waiter sees the new flag before it sleeps or the waker sees the asleep
//   flag and, holding the mutex, signals after the waiter is in its wait.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <sched.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <mutex>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "support/controlSignals.h"
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"
#include "support/msgRepeat.h"

namespace {

constexpr int kUsers = 4;
constexpr int kStreams = 5;
constexpr int kHostLen = 80;
constexpr int kHeaderLen = 32;
constexpr int kRestartLen = 1024;
constexpr int kAckLen = 32;
constexpr int kLogSource = 11;
constexpr int kLevelInfo = 3;
constexpr int kLevelError = 5;
constexpr std::uint32_t kHeaderMagic1 = 0x19062002;
constexpr std::uint32_t kHeaderMagic2 = 0x09592400;

// ---- Per-user state: written by the exec task only, except UsertsSocket,
// which user u's send thread clears after a failed send.
int CurrentUser = 0;
std::uint16_t UserPort[kUsers] = {};
int UserBlockSize[kUsers] = {16384, 16384, 16384, 16384};
int UserXferMode[kUsers] = {1, 1, 1, 1};
std::atomic<int> UsertsSocket[kUsers] = {};
int UsertransferSequence[kUsers][kStreams] = {};
char UsertsHost[kUsers][kHostLen] = {};
// Header of the user's record on the wire; read by the send thread until
// transferTxWait returns for that user.
alignas(8) unsigned char UserHeader[kUsers][kHeaderLen] = {};

// ---- Library-wide settings (exec task writes; send threads read some).
std::atomic<TransferProfile> Profile{TransferProfile::Readout39T};
std::atomic<int> verbose{0};
std::atomic<int> NiceValue{0};
int OverlapMode = 0;
int SndBufSize = 4096;
bool pthreads_started = false;
bool sigpipe = false;
alignas(8) unsigned char Restart[kRestartLen] = {};  // exec task only (synchronous sends)
alignas(8) unsigned char Ack[kAckLen] = {};          // exec task only

// ---- Hand-off area of the send threads (see DESIGN above).
std::atomic<int> pthread_running[kUsers] = {};
int pthread_tsSocket[kUsers] = {};
iovec pthread_iov[kUsers][2] = {};
int pthread_iovcnt[kUsers] = {};
pthread_mutex_t M1[kUsers];
pthread_mutex_t M2[kUsers];
pthread_cond_t C1[kUsers];
pthread_cond_t C2[kUsers];
// Set while the thread sleeps on C1[u] / the caller sleeps on C2[u] (under
// the matching mutex), so that the other side signals only then.
std::atomic<bool> ThreadAsleep[kUsers] = {};
std::atomic<bool> CallerAsleep[kUsers] = {};
// Outcome of user u's last background send: set by its thread when the send
// failed, cleared at each hand-off. ResultPending (exec task only) says that
// a data record was handed over in overlap mode and its outcome has not yet
// been taken by transferTxResult: a record handed over is not yet a record
// sent.
std::atomic<bool> SendFailed[kUsers] = {};
bool ResultPending[kUsers] = {};

// What each user has delivered, for the exec's status publication: data
// records and their bytes that left in full, failures reported (repeats
// included), and when the connection was made (wall-clock seconds, 0 while
// not connected). Written by the exec task and the user's send thread.
std::atomic<long long> SentRecords[kUsers] = {};
std::atomic<long long> SentBytes[kUsers] = {};
std::atomic<long long> Failures[kUsers] = {};
std::atomic<long long> ConnectedSince[kUsers] = {};

void countSent(int u, const iovec* iov, int iovcnt) {
  long long bytes = 0;
  for (int i = 0; i < iovcnt; ++i) bytes += static_cast<long long>(iov[i].iov_len);
  SentRecords[u].fetch_add(1, std::memory_order_relaxed);
  SentBytes[u].fetch_add(bytes, std::memory_order_relaxed);
}

// Start-up handshake: transferInit waits until every send thread is ready.
pthread_mutex_t ReadyLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t ReadyCond = PTHREAD_COND_INITIALIZER;
int ThreadsReady = 0;

bool isMerger() { return Profile.load(std::memory_order_relaxed) == TransferProfile::Merger36; }
const char* versionText() { return isMerger() ? "3.6" : "3.9T"; }

__attribute__((format(printf, 1, 2))) void transferPrint(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Progress message: printed on standard output and logged as information.
__attribute__((format(printf, 1, 2))) void transferInform(const char* fmt, ...) {
  char msg[256];
  std::va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  transferPrint("%s", msg);
  msgDefineMessage(0, kLogSource, kLevelInfo, 0, msg);
}

// The error reporter: the system error text (with the version's prefix) on
// standard error, "Error %d" to the logger.
void transferErrorReport(int err) {
  const char* prefix = isMerger() ? "" : "Transfer Error - ";
  if (*prefix)
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(err));
  else
    std::fprintf(stderr, "%s\n", std::strerror(err));
  char msg[256];
  std::snprintf(msg, sizeof msg, "Error %d", err);
  msgDefineMessage(0, kLogSource, kLevelError, 0, msg);
}

// A failing step's own text: standard error and the logger at level 5.
__attribute__((format(printf, 1, 2))) void transferError(const char* fmt, ...) {
  char msg[256];
  std::va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", msg);
  msgDefineMessage(0, kLogSource, kLevelError, 0, msg);
}

// ---- Failure series, one per user: the exec task and the user's send
// thread both report into it, under RepeatLock. A tape server that refuses
// every reconnection makes one full report, then a summary every few seconds.
std::mutex RepeatLock;
MsgRepeat Repeats[kUsers];

void reportSummary(const MsgRepeatDue& due) {
  if (due.summary) transferError("%s", due.summary_text.c_str());
}

// A failed step of user u: on the first occurrence of a series the error
// reporter (when errno matters) and the step's own text followed by the
// system's error text, host and port in one record; repeats are counted.
void reportFailure(int u, int err, const char* text) {
  Failures[u].fetch_add(1, std::memory_order_relaxed);
  char full[MSG_TEXT_MAX + 1];
  const std::size_t n = std::strlen(text);
  std::snprintf(full, sizeof full, "%s%s%s%s%.40s port %d", text, n > 0 && text[n - 1] == ' ' ? "" : ": ",
                err ? std::strerror(err) : "", err ? ", " : "", UsertsHost[u], UserPort[u]);
  std::lock_guard<std::mutex> hold(RepeatLock);
  const MsgRepeatDue due = Repeats[u].note(full, msgRepeatNow());
  reportSummary(due);
  if (!due.report) return;
  if (err != 0) transferErrorReport(err);
  transferError("%s", full);
}

// User u's step succeeded: the series it ends is summarised.
void endFailures(int u) {
  std::lock_guard<std::mutex> hold(RepeatLock);
  reportSummary(Repeats[u].end(msgRepeatNow()));
}

// While user u's failures repeat, its reconnection attempts announce nothing:
// the series' summary says they go on. (The first attempt after a failure
// still does.)
bool failing(int u) {
  std::lock_guard<std::mutex> hold(RepeatLock);
  return Repeats[u].repeating();
}

// A failed socket step of the current user: report, close, -1.
int transferFail(int err, const char* text) {
  reportFailure(CurrentUser, err, text);
  transferClose();
  return -1;
}

// Failure of a mutex or condition-variable call in the thread protocol;
// `what` is the text without the error, e.g. "error in pthread_mutex_lock 1: ".
void threadCallFailed(const char* what, int rc) {
  if (isMerger()) {
    errno = rc;
    std::perror(what);
  } else {
    transferPrint("%s%s", what, std::strerror(rc));
  }
}

void checked(int rc, const char* what) {
  if (rc != 0) threadCallFailed(what, rc);
}

// A failed wait is followed by a pause before the flag is tested again (the
// merger's version goes straight on).
void waitFailed(const char* what, int rc) {
  threadCallFailed(what, rc);
  if (!isMerger()) sleep(1);
}

// Hand-offs follow each other closely while blocks stream out, and on a
// virtual machine a sleep on a condition variable and its wake-up cost more
// than sending a 16 KiB block. So a waiter first watches the in-flight flag
// and sleeps on the condition variable only when the flag has not moved in
// time; it announces the sleep in its `asleep` flag, and the other side takes
// the mutex and signals only when that flag is set.
//
// Watching (measured with bench/transfer_bench.sh on two processors, where
// the caller, the send thread and the receiving side compete for them):
// first without giving the processor away for up to 20 microseconds, which
// catches the next step of a streaming partner at once; but only while the
// partner last ran on another processor (a partner on this one cannot move
// while we spin). Then yielding between looks, so that a partner or receiver
// sharing the processor can go on. While blocks stream (the last wait ended
// without sleeping) the yielding goes on for 2 ms, longer than a scheduler
// time slice: the partner may have been preempted for a slice by the
// receiver, and sleeping then would cost a wake-up per block and hand the
// receiver one small read per block. Once a wait had to sleep (blocks come
// slowly), the next one yields for 60 microseconds only, so a slow stream
// does not keep a processor busy.
//
// Yielding only gives the processor to threads queued on this same processor.
// With fewer processors than busy threads (the readout chain on two: the
// emulator or the bridge, the exec, its send thread, the tape server) a
// yielding waiter still counts as running, so a process queued on the other
// processor is not moved here and waits while we poll: in such a chain the
// exec spent most of its time in sched_yield. So where the process may run on
// fewer than three processors (the caller, the send thread and the receiver
// cannot each have one) a waiter never yields in a loop: after the short
// watch, which happens only while the partner runs on the other processor,
// it sleeps on the condition variable.
struct Patience {
  bool lastWaitSlept = false;
};
constexpr std::chrono::nanoseconds kWatch = std::chrono::microseconds(20);
constexpr std::chrono::nanoseconds kYieldStreaming = std::chrono::milliseconds(2);
constexpr std::chrono::nanoseconds kYieldSlow = std::chrono::microseconds(60);
Patience CallerPatience[kUsers];  // exec task only; each send thread keeps its own
// Processor each side last ran on: the exec task at its last hand-off, send
// thread u when it took its last block.
std::atomic<int> CallerCpu{-1};
std::atomic<int> SendThreadCpu[kUsers] = {};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// True when the flag reached `value` while watching; false when the waiter
// has to sleep. Records the outcome for the waiter's next watch.
// Processors this process may run on, from its affinity mask (taken once).
int usableProcessors() {
  static const int count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
  }();
  return count;
}

bool processorsScarce() { return usableProcessors() < 3; }

bool spinUntil(const std::atomic<int>& flag, int value, const std::atomic<int>& partnerCpu, Patience& patience) {
  const auto yieldFor = processorsScarce()              ? std::chrono::nanoseconds::zero()
                        : patience.lastWaitSlept ? kYieldSlow
                                                 : kYieldStreaming;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  bool seen = false;
  for (; !seen && elapsed < kWatch && partnerCpu.load(std::memory_order_relaxed) != sched_getcpu();
       elapsed = std::chrono::steady_clock::now() - start) {
    for (int i = 0; i < 32 && !seen; ++i) {
      seen = flag.load(std::memory_order_acquire) == value;
      cpuRelax();
    }
  }
  for (; !seen && elapsed < yieldFor; elapsed = std::chrono::steady_clock::now() - start) {
    for (int i = 0; i < 4 && !seen; ++i) {
      seen = flag.load(std::memory_order_acquire) == value;
      if (!seen) sched_yield();
    }
  }
  seen = seen || flag.load(std::memory_order_acquire) == value;
  patience.lastWaitSlept = !seen;
  return seen;
}

void resetSequences(int user) {
  const int first = UserXferMode[user] == 6 ? 1 : 0;
  for (int s = 1; s < kStreams; ++s) UsertransferSequence[user][s] = first;
}

// Sends every byte of the pieces; a signal interrupting a send does not end
// it. Returns the byte count, or -1 with errno set.
int do_sendv(int sock, iovec* iov, int iovcnt) {
  int total = 0;
  for (int i = 0; i < iovcnt; ++i) total += static_cast<int>(iov[i].iov_len);
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    auto left = static_cast<std::size_t>(n);
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return total;
}

// Receives exactly count bytes: count, 0 when the peer closed first, -1 on error.
int do_recv(int sock, unsigned char* bytes, int count, int flags) {
  int got = 0;
  while (got < count) {
    const ssize_t n = recv(sock, bytes + got, static_cast<std::size_t>(count - got), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    got += static_cast<int>(n);
  }
  return count;
}

// Applies a changed nice value to the calling send thread. Priorities are
// reported the target's way round (higher number = higher priority), i.e. as
// the negated Linux nice value of the thread.
void applyNice(int user, int& applied) {
  const int nice = NiceValue.load(std::memory_order_relaxed);
  if (nice == applied) return;
  applied = nice;
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int before = -getpriority(PRIO_PROCESS, tid);
  setpriority(PRIO_PROCESS, tid, -(before - nice));  // refused raises show in the read-back
  const int after = -getpriority(PRIO_PROCESS, tid);
  transferPrint("Thread %d priority changed from %d to %d", user, before, after);
}

// The send thread's failure path: report, then take the user's socket out of
// the table and close it (nobody else touches it while the send is in flight).
void threadSendFailed(int user, int sock, int err) {
  reportFailure(user, err, "send() failed: ");
  int expected = sock;
  if (UsertsSocket[user].compare_exchange_strong(expected, 0)) close(sock);
}

void* Thread_Send(void* arg) {
  const int u = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  int applied = 0;
  Patience patience;
  if (verbose) transferPrint("pthread %d running", u);
  signal_block();
  pthread_mutex_lock(&ReadyLock);
  ++ThreadsReady;
  pthread_cond_broadcast(&ReadyCond);
  pthread_mutex_unlock(&ReadyLock);
  for (;;) {
    if (verbose) transferPrint("Thread_Send waiting");
    if (!spinUntil(pthread_running[u], 1, CallerCpu, patience)) {
      checked(pthread_mutex_lock(&M1[u]), "error in pthread_mutex_lock 1: ");
      ThreadAsleep[u].store(true);
      while (pthread_running[u].load() == 0) {
        const int rc = pthread_cond_wait(&C1[u], &M1[u]);
        if (rc != 0) waitFailed("error in pthread_cond_wait 1: ", rc);
      }
      ThreadAsleep[u].store(false);
      checked(pthread_mutex_unlock(&M1[u]), "error in pthread_mutex_unlock 1: ");
    }
    SendThreadCpu[u].store(sched_getcpu(), std::memory_order_relaxed);
    const int sock = pthread_tsSocket[u];
    iovec iov[2] = {pthread_iov[u][0], pthread_iov[u][1]};
    const int iovcnt = pthread_iovcnt[u];
    if (verbose) transferPrint("Thread_Send running");
    applyNice(u, applied);
    if (do_sendv(sock, iov, iovcnt) < 0) {
      SendFailed[u].store(true);
      threadSendFailed(u, sock, errno);
    } else {
      countSent(u, iov, iovcnt);
    }
    if (verbose) transferPrint("Thread_Send finishing");
    pthread_running[u].store(0);
    if (CallerAsleep[u].load()) {
      checked(pthread_mutex_lock(&M2[u]), "error in pthread_mutex_lock 2: ");
      checked(pthread_cond_signal(&C2[u]), "error in pthread_cond_signal 2: ");
      checked(pthread_mutex_unlock(&M2[u]), "error in pthread_mutex_unlock 2: ");
    }
  }
  return nullptr;
}

// Hands the pieces to the current user's send thread.
void do_send_thread(int sock, const iovec* iov, int iovcnt) {
  const int u = CurrentUser;
  pthread_tsSocket[u] = sock;
  for (int i = 0; i < iovcnt; ++i) pthread_iov[u][i] = iov[i];
  pthread_iovcnt[u] = iovcnt;
  SendFailed[u].store(false);
  CallerCpu.store(sched_getcpu(), std::memory_order_relaxed);
  pthread_running[u].store(1);
  if (ThreadAsleep[u].load()) {
    checked(pthread_mutex_lock(&M1[u]), "error in pthread_mutex_lock 3: ");
    checked(pthread_cond_signal(&C1[u]), "error in pthread_cond_signal 3: ");
    checked(pthread_mutex_unlock(&M1[u]), "error in pthread_mutex_unlock 3: ");
  }
}

// Creates the four send threads once per process and waits until each has
// blocked its signals and is about to wait for work.
int startSendThreads() {
  transferPrint("Threads enabled");
  pthread_attr_t attr;
  bool haveAttr = true;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    errno = rc;
    std::perror("thread attribute");
    haveAttr = false;
  } else if (rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0) {
    errno = rc;
    std::perror("thread attribute");
  }
  for (int u = 0; u < kUsers; ++u) {
    pthread_running[u].store(0);
    pthread_mutex_init(&M1[u], nullptr);
    pthread_mutex_init(&M2[u], nullptr);
    pthread_cond_init(&C1[u], nullptr);
    pthread_cond_init(&C2[u], nullptr);
    pthread_t tid;
    const int rc = pthread_create(&tid, haveAttr ? &attr : nullptr, Thread_Send,
                                  reinterpret_cast<void*>(static_cast<std::intptr_t>(u)));
    if (rc != 0) {
      if (haveAttr) pthread_attr_destroy(&attr);
      transferErrorReport(rc);
      transferError("%s", "Client: Error creating pthread: ");
      return -1;
    }
    if (!haveAttr) pthread_detach(tid);
  }
  if (haveAttr) pthread_attr_destroy(&attr);
  pthreads_started = true;
  pthread_mutex_lock(&ReadyLock);
  while (ThreadsReady < kUsers) pthread_cond_wait(&ReadyCond, &ReadyLock);
  pthread_mutex_unlock(&ReadyLock);
  return 0;
}

// Resolves host (a name when it starts with a letter, else a dotted address).
bool resolveHost(const char* host, in_addr& addr) {
  if (std::isalpha(static_cast<unsigned char>(host[0]))) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
  }
  return inet_aton(host, &addr) != 0;
}

// connect() that survives a signal: the connection goes on in the
// background, so wait for its outcome instead of giving up.
int connectSocket(int sock, const sockaddr_in& sa) {
  if (connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR) return -1;
  pollfd p{sock, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

// A socket that is never descriptor 0, which means "not connected". A socket
// that lands on 0 (standard input closed) is moved and the 0 kept occupied.
int openSocket() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock != 0) return sock;
  return fcntl(0, F_DUPFD_CLOEXEC, 1);
}

void fillRestart(int mode, int stream, int blockSize) {
  std::memset(Restart, 0, kHeaderLen);
  const auto bs = static_cast<std::uint32_t>(blockSize);
  if (mode == 4) {
    const std::uint32_t words[] = {1, bs, 0, bs, 0xFFFFFFFFu};
    for (int i = 0; i < 5; ++i) be::store32(Restart + 4 * i, words[i]);
    return;
  }
  be::store16(Restart + 0, mode == 1 ? 0 : 2);
  be::store16(Restart + 2, static_cast<std::uint16_t>(stream));
  be::store16(Restart + 4, 1);
  be::store32(Restart + 12, bs);
  be::store32(Restart + 16, 0xFFFFFFFFu);
}

void fillHeader(unsigned char* h, int mode, int stream, std::uint32_t seq, int blockSize, int length) {
  std::memset(h, 0, kHeaderLen);
  be::store16(h + 0, mode == 1 ? 0 : 2);
  be::store16(h + 2, static_cast<std::uint16_t>(stream));
  be::store16(h + 4, 1);
  be::store32(h + 8, seq);
  be::store32(h + 12, static_cast<std::uint32_t>(blockSize));
  be::store32(h + 16, static_cast<std::uint32_t>(length));
  be::store32(h + 24, kHeaderMagic1);
  be::store32(h + 28, kHeaderMagic2);
}

void storeLe32(unsigned char* p, std::uint32_t v) {
  be::store32(p, be::swap32(v));
}

void fillMode6Header(unsigned char* h, std::uint32_t seq, int blockSize) {
  const std::uint32_t words[8] = {static_cast<std::uint32_t>(blockSize >> 2) << 16, 0xFF00E00Fu, 0, 0, 0, 0,
                                  0x01000017u, seq};
  for (int i = 0; i < 8; ++i) storeLe32(h + 4 * i, words[i]);
}

// Header plus the first BlockSize - 32 bytes of the block (as one record of
// BlockSize bytes), clipped for block sizes below the header size.
int headerPieces(iovec* iov, unsigned char* header, const void* buffer, int blockSize) {
  const int total = blockSize > 0 ? blockSize : 0;
  const int headerPart = total < kHeaderLen ? total : kHeaderLen;
  iov[0] = {header, static_cast<std::size_t>(headerPart)};
  iov[1] = {const_cast<void*>(buffer), static_cast<std::size_t>(total - headerPart)};
  return 2;
}

// A tape server that has gone (closed, or reset the connection) while
// nothing was being sent shows only at the next send, which the kernel
// usually takes anyway: the record would be lost while counted as sent. In
// the modes without acknowledgement the server sends nothing, so a
// connection whose far end has closed is seen here, before the record is
// handed over. (In mode 1 the missing acknowledgement tells it, and a server
// may close its side with answers still to be read.)
bool peerGone(int sock) {
  pollfd p{sock, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int receiveAck() {
  const int sock = UsertsSocket[CurrentUser].load();
  const int n = do_recv(sock, Ack, kAckLen, 0);
  if (n < 0) return transferFail(errno, "recv() failed: ");
  if (n == 0) return transferFail(0, "Server closed connection");
  if (verbose) transferPrint("Received %d bytes from server", n);
  return be::load16(Ack + 2);
}

}  // namespace

void transferSetProfile(TransferProfile profile) { Profile.store(profile); }

int transferSetUser(int user) {
  if (user < 0 || user >= kUsers) return -1;
  CurrentUser = user;
  return 0;
}

int transferBlockSize(int size) {
  UserBlockSize[CurrentUser] = size;
  transferPrint("Setting Transfer Block Size %d", size);
  return 0;
}

int transferMode(int mode) {
  UserXferMode[CurrentUser] = mode;
  transferPrint("Setting Transfer Mode %d", mode);
  return 0;
}

int transferPort(int port) {
  UserPort[CurrentUser] = static_cast<std::uint16_t>(port);
  return 0;
}

int transferUseOverlap(int flag) {
  OverlapMode = flag;
  transferPrint("Setting Overlap Mode %d", flag);
  return 0;
}

int transferNice(int n) {
  NiceValue.store(n);
  transferPrint("Setting nice %d", n);
  return 0;
}

int transferSndBufSize(int kbytes) {
  if (isMerger()) return -1;
  SndBufSize = kbytes;
  transferPrint("Setting TCP send buffer size %dK", kbytes);
  return 0;
}

int transferSetVerbose(int flag) {
  verbose.store(static_cast<std::int16_t>(flag));
  return 0;
}

int transferInit(const char* host) {
  std::snprintf(UsertsHost[CurrentUser], kHostLen, "%s", host ? host : "");
  return transferTxRestart();
}

int transferTxRestart() {
  const int rc = clientInit(UsertsHost[CurrentUser]);
  if (rc != 0) return rc;
  return transferTxData(nullptr, 0, -1);
}

int clientInit(const char* host) {
  char copy[kHostLen];
  std::snprintf(copy, sizeof copy, "%s", host ? host : "");
  resetSequences(CurrentUser);
  transferClose();
  std::memcpy(UsertsHost[CurrentUser], copy, kHostLen);
  return tsOpenClient(UsertsHost[CurrentUser]);
}

int tsOpenClient(const char* host) {
  const int u = CurrentUser;
  const bool quiet = failing(u);
  if (!quiet) transferInform("TCP transfer library version %s", versionText());
  if (!pthreads_started && startSendThreads() != 0) return -1;
  if (!sigpipe) {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    sigpipe = true;
  }
  if (UserPort[u] == 0) UserPort[u] = transferDefaultPort(UserXferMode[u]);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(UserPort[u]);
  if (!resolveHost(host, sa.sin_addr)) {
    char text[160];
    std::snprintf(text, sizeof text, "Cannot resolve address [%s]: ", host);
    return transferFail(0, text);
  }
  const int sock = openSocket();
  if (sock < 0) return transferFail(errno, "Client: Error Opening socket: ");
  UsertsSocket[u].store(sock);

  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) < 0) {
    transferErrorReport(errno);
    transferError("%s", "getsockopt() failed:  ");
  }
  if (!quiet) transferInform("TCP socket send buffer is %d bytes", sndbuf);

  if (connectSocket(sock, sa) < 0) return transferFail(errno, "connect() failed:  ");
  endFailures(u);
  ConnectedSince[u].store(static_cast<long long>(time(nullptr)));
  transferInform("Connected to %s port %d", host, UserPort[u]);
  return 0;
}

int transferTxData(const void* buffer, int stream, int length) {
  const int u = CurrentUser;
  // The previous background send may still use (or, failing, close) the
  // socket: let it finish before this record is sent or the user reconnects.
  transferTxWait();
  if (length > 0 && UserXferMode[u] != 1 && UsertsSocket[u].load() != 0 && peerGone(UsertsSocket[u].load())) {
    reportFailure(u, 0, "Server closed connection");
    transferClose();
  }
  if (UsertsSocket[u].load() == 0) {
    transferTxRestart();
    if (UsertsSocket[u].load() == 0) return -1;
  }
  if (static_cast<unsigned>(stream) >= kStreams) return -3;

  const int mode = UserXferMode[u];
  const int blockSize = UserBlockSize[u];
  const int sock = UsertsSocket[u].load();
  iovec iov[2];
  int iovcnt = 1;
  if (length < 0) {
    if (mode == 6) return 0;
    fillRestart(mode, stream, blockSize);
    iov[0] = {Restart, kRestartLen};
  } else if (mode == 2 || mode == 4) {
    if (stream == 0) return 0;
    iov[0] = {const_cast<void*>(buffer), static_cast<std::size_t>(blockSize > 0 ? blockSize : 0)};
  } else if (mode == 6) {
    fillMode6Header(UserHeader[u], static_cast<std::uint32_t>(UsertransferSequence[u][stream]), blockSize);
    iovcnt = headerPieces(iov, UserHeader[u], buffer, blockSize);
  } else {
    fillHeader(UserHeader[u], mode, stream, static_cast<std::uint32_t>(UsertransferSequence[u][stream]),
               blockSize, length);
    iovcnt = headerPieces(iov, UserHeader[u], buffer, blockSize);
  }

  int sent = 0;
  for (int i = 0; i < iovcnt; ++i) sent += static_cast<int>(iov[i].iov_len);
  bool lostInThread = false;
  if (length <= 0 || mode == 1) {
    if (do_sendv(sock, iov, iovcnt) < 0) return transferFail(errno, "send() failed: ");
    if (length > 0) countSent(u, iov, iovcnt);
  } else {
    if (verbose) transferPrint("transferTxData sending");
    do_send_thread(sock, iov, iovcnt);
    if (OverlapMode == 0) {
      transferTxWait();
      lostInThread = SendFailed[u].load();
    } else if (length > 0) {
      ResultPending[u] = true;
    }
  }
  if (verbose) transferPrint("Sent %d bytes to server", sent);

  if (mode == 2 || mode == 4) return lostInThread ? -1 : 0;
  if (stream != 0) ++UsertransferSequence[u][stream];
  if (mode != 1) return lostInThread ? -1 : 0;
  return receiveAck();
}

int transferTxWait() {
  const int u = CurrentUser;
  if (!pthreads_started) return 0;
  int waited = 0;
  if (verbose) transferPrint("TransferTxWait waiting");
  if (pthread_running[u].load() == 1) {
    waited = 1;
    CallerCpu.store(sched_getcpu(), std::memory_order_relaxed);
    if (!spinUntil(pthread_running[u], 0, SendThreadCpu[u], CallerPatience[u])) {
      checked(pthread_mutex_lock(&M2[u]), "error in pthread_mutex_lock 4: ");
      CallerAsleep[u].store(true);
      while (pthread_running[u].load() == 1) {
        const int rc = pthread_cond_wait(&C2[u], &M2[u]);
        if (rc != 0) waitFailed("error in pthread_cond_wait 4: ", rc);
      }
      CallerAsleep[u].store(false);
      checked(pthread_mutex_unlock(&M2[u]), "error in pthread_mutex_unlock 4: ");
    }
  }
  if (verbose) transferPrint("TransferTxWait complete");
  return waited;
}

int transferTxResult() {
  const int u = CurrentUser;
  if (!ResultPending[u]) return 0;
  transferTxWait();
  ResultPending[u] = false;
  return SendFailed[u].load() ? -1 : 0;
}

int transferState() { return pthread_running[CurrentUser].load(); }

int transferStatus() { return UsertsSocket[CurrentUser].load(); }

TransferCounts transferCounts(int user) {
  TransferCounts counts;
  if (user < 0 || user >= kUsers) return counts;
  counts.mode = UserXferMode[user];
  counts.records = SentRecords[user].load(std::memory_order_relaxed);
  counts.bytes = SentBytes[user].load(std::memory_order_relaxed);
  counts.failures = Failures[user].load(std::memory_order_relaxed);
  if (UsertsSocket[user].load() != 0) counts.connected_since = ConnectedSince[user].load();
  return counts;
}

void transferClose() {
  transferTxWait();
  const int sock = UsertsSocket[CurrentUser].exchange(0);
  if (sock != 0) close(sock);
}

int transferTxReset() {
  resetSequences(CurrentUser);
  return 0;
}
