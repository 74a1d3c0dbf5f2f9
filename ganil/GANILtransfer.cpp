// GANIL link: the three services (address, data, bye) and the hand-off of
// blocks from the dispatch to the data service; see GANILtransfer.h.
//
// DESIGN
//   Threads: callers (the exec task's dispatch and the heartbeat thread's
//   push, never at the same time) hand frames over; Thread_Send owns the
//   data connection; ByeHandler lives for one data transfer; AddrHandler is
//   independent. The service threads block the exec's signals.
//   Hand-off: one frame at a time. M1/C1 carry the request (pthread_running
//   0 -> 1, set by the caller), M2/C2 the completion (1 -> 0, by
//   Thread_Send). ConnectionActive changes only under M1, so a caller that
//   found it set under M1 has handed a frame that Thread_Send will send
//   before it leaves the data transfer; every change of ConnectionActive to
//   0 is broadcast on C2 so that no waiter waits for a transfer that ended.
//   The close request is the one frame that may stay pending while no data
//   transfer runs: it is the library's own 12-byte frame.
//   Bye thread: joinable; Thread_Send ends it through a pipe that its waits
//   poll, and joins it before it accepts again on the listening socket. A
//   thread is never cancelled: it could hold the logger or stdio lock.
//   Fatal listening-socket failures end the process with status 0 after the
//   message, flushing stdio but running no exit handlers while other
//   threads still work.
//   Printing: every thread prints; a line is written whole under the stdout
//   lock (ganil_vline), so lines of different threads never mix.
#include "ganil/GANILtransfer.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "support/controlSignals.h"
#include "ganil/tcp.h"
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"

namespace {

constexpr const char* GANIL_VERSION = "1.1";
constexpr int GANIL_SOURCE = 11;  // logger source of the delivery libraries
constexpr int LOG_INFO = 3;
constexpr int LOG_ERROR = 5;

constexpr int TIMEOUT_3S = 15;   // fifths of a second
constexpr int TIMEOUT_15S = 75;

constexpr std::uint32_t CMD_NOP = 0;
constexpr std::uint32_t CMD_INIT = 1;
constexpr std::uint32_t CMD_START = 2;
constexpr std::uint32_t CMD_END_CONNECTION = 0xFFFF;
constexpr std::uint32_t CMD_END_SERVICE = 0xFFFFFFFF;
constexpr std::uint32_t FRAME_DATA = 0;
constexpr std::uint32_t FRAME_EMPTY = 2;
constexpr int MSG_LEN = 12;

constexpr int ADDR_MSG_LEN = 24;
constexpr int ADDR_TEXT_LEN = 80;
constexpr int ADDR_CMD_BYTE = 15;
constexpr std::uint32_t ADDR_MAGIC = 27182818;  // 01 9E C6 E2

// ---- Module state --------------------------------------------------------
// Sockets hold -1 when not open.
int ServerSocket = -1;               // listening, data port; set by Thread_Send before any bye thread
std::atomic<int> CloneSocket{-1};    // data connection; Thread_Send (read by ByeHandler's fatal path)
int ByeSocket = -1;                  // bye connection; ByeHandler only
int AddrSocket = -1;                 // listening, address port; AddrHandler only
std::atomic<int> ConnectionActive{0};  // 1 in data transfer; written by Thread_Send under M1
pthread_t ByeThread;                 // Thread_Send only
bool ByeThreadExists = false;        // Thread_Send only
int BufSize = 0;                     // 16384 once the session is initialised; Thread_Send only
std::atomic<int> ExitLoop{0};        // end the data transfer; Close, ByeHandler set, Thread_Send clears
std::mutex IPAddressLock;            // guards IPAddress (Init writes, AddrHandler reads)
std::array<char, ADDR_TEXT_LEN> IPAddress{};

std::atomic<int> pthread_running{0};  // set under M1 by callers, cleared under M2 by Thread_Send
unsigned char* pthread_blockptr = nullptr;  // under M1
int pthread_len = 0;                        // under M1
pthread_mutex_t M1 = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t C1 = PTHREAD_COND_INITIALIZER;
pthread_mutex_t M2 = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t C2 = PTHREAD_COND_INITIALIZER;

std::atomic<int> verbose{0};
std::atomic<int> OverlapMode{0};
std::atomic<int> NiceValue{0};
std::atomic<int> pthreads_started{0};

// Start-up state, guarded by OpenLock (tsOpenClient may be reached from the
// exec task and from the heartbeat thread's push).
std::mutex OpenLock;
int sigpipe = 0;
bool data_thread_started = false;
bool addr_thread_started = false;
char MsgBuf[256];

std::atomic<int> AddrPortBound{0};
std::atomic<int> DataPortBound{0};
std::array<int, 2> ByeStop{-1, -1};  // pipe: Thread_Send writes to end the bye thread
std::atomic<int> LastRefusedLength{0};

// The close request's frame: only its 12-byte head is ever sent.
alignas(4) std::array<unsigned char, GANIL_FRAME_HEAD> CloseFrame{};

// ---- Printing ------------------------------------------------------------

// One line, its text and its newline written under one hold of the stdout
// lock: each stdio call takes the lock on its own, and a line that another
// service thread printed between the two would cut this one in half (a
// fatal message among them, just before the process ends).
__attribute__((format(printf, 1, 0))) void ganil_vline(const char* fmt, va_list ap) {
  flockfile(stdout);
  std::vprintf(fmt, ap);
  std::putchar('\n');
  std::fflush(stdout);
  funlockfile(stdout);
}

__attribute__((format(printf, 1, 2))) void ganil_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ganil_vline(fmt, ap);
  va_end(ap);
}

// Tracing of the hand-off, switched by GANILtransferSetVerbose.
__attribute__((format(printf, 1, 2))) void ganil_trace(const char* fmt, ...) {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  ganil_vline(fmt, ap);
  va_end(ap);
}

// A failed thread call: its prefix and the error text of its result code.
void ganil_syserr(const char* prefix, int err) { std::fprintf(stderr, "%s%s\n", prefix, std::strerror(err)); }

// The link's error reporter: system error, then "Error %d", logged.
void ReportError(int err) {
  ganil_syserr("", err);
  std::snprintf(MsgBuf, sizeof MsgBuf, "Error %d", err);
  std::fprintf(stderr, "%s\n", MsgBuf);
  msgDefineMessage(0, GANIL_SOURCE, LOG_ERROR, 0, MsgBuf);
}

[[noreturn]] void ganil_exit() {
  std::fflush(nullptr);
  _exit(0);
}

// ---- Small helpers -------------------------------------------------------

void lock(pthread_mutex_t* m, const char* what) {
  if (int rc = pthread_mutex_lock(m)) ganil_syserr(what, rc);
}
void unlock(pthread_mutex_t* m, const char* what) {
  if (int rc = pthread_mutex_unlock(m)) ganil_syserr(what, rc);
}

int ganil_port(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || port < 0 || port > 65535) {
    ganil_print("%s=%s is not a port number, using %d", variable, text, fallback);
    return fallback;
  }
  return static_cast<int>(port);
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Replies to a 12-byte command with status in word 0.
int reply(int* sock, unsigned char* msg, std::uint32_t status) {
  be::store32(msg, status);
  int n = 0;
  return TcpWrite(sock, msg, MSG_LEN, &n, TIMEOUT_3S);
}

// ---- Thread priority -----------------------------------------------------

// The target counts priorities upwards; Linux counts nice values downwards,
// so a thread's priority is shown as its negated nice value.
void apply_nice(int* applied) {
  int nice = NiceValue;
  if (nice == *applied) return;
  *applied = nice;
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  int before = -getpriority(PRIO_PROCESS, tid);
  setpriority(PRIO_PROCESS, tid, -(before - nice));
  int after = -getpriority(PRIO_PROCESS, tid);
  ganil_print("Thread priority changed from %d to %d", before, after);
}

// ---- Bye service ---------------------------------------------------------

// Waits until fd is readable; false when Thread_Send asks the bye thread to end.
bool bye_wait(int fd) {
  for (;;) {
    std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {ByeStop[0], POLLIN, 0}}};
    int n = poll(p.data(), p.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

void* ByeHandler(void*) {
  signal_block();
  if (!bye_wait(ServerSocket)) return nullptr;
  int conn = ServerSocket;
  if (int rc = TcpOpen(&conn, nullptr, 0, 0, 0)) {
    ganil_print("Fatal error 0x%x on TcpOpen() in ByeHandler()", rc);
    int data = CloneSocket.exchange(-1);
    if (data >= 0) TcpClose(&data);
    ganil_exit();
  }
  ByeSocket = conn;
  if (!set_nonblocking(ByeSocket)) ganil_print("fcntl() returned an error in ByeHandler");
  std::array<unsigned char, MSG_LEN> bye{};
  int n = 0;
  if (int rc = TcpRead(&ByeSocket, bye.data(), MSG_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpRead error in ByeHandler at location 1: code 0x%x", rc);
  if (int rc = reply(&ByeSocket, bye.data(), 0)) ganil_print("TcpWrite error in ByeHandler at location 2: code 0x%x", rc);
  // Set before the close, so a GANIL host that has seen its bye connection
  // close knows the data transfer ends with the next frame at the latest.
  ExitLoop = 1;
  TcpClose(&ByeSocket);
  return nullptr;
}

void start_bye_thread() {
  char drain[16];
  while (read(ByeStop[0], drain, sizeof drain) > 0) {
  }
  int rc = pthread_create(&ByeThread, nullptr, ByeHandler, nullptr);
  if (rc != 0) {
    ganil_syserr("Error creating ByeHandler: ", rc);
    return;
  }
  ByeThreadExists = true;
}

void stop_bye_thread() {
  if (!ByeThreadExists) return;
  char stop = 1;
  ssize_t ignored = write(ByeStop[1], &stop, 1);
  (void)ignored;
  pthread_join(ByeThread, nullptr);
  ByeThreadExists = false;
}

// ---- Data service --------------------------------------------------------

// Sends the frame that starts 12 bytes before the handed block. true on failure.
bool send_frame(int* conn, unsigned char* frame, int length) {
  int n = 0;
  if (length == 0) {
    be::store32(frame, FRAME_EMPTY);
    if (int rc = TcpWrite(conn, frame, GANIL_FRAME_HEAD, &n, TIMEOUT_3S)) {
      ganil_print("TcpWrite error at location 5: code 0x%x", rc);
      return true;
    }
    return false;
  }
  be::store32(frame, FRAME_DATA);
  if (int rc = TcpWrite(conn, frame, GANIL_FRAME_SIZE, &n, TIMEOUT_15S)) {
    ganil_print("TcpWrite error at location 6: code 0x%x", rc);
    return true;
  }
  return false;
}

// Under M1: whether the data transfer ends now. A frame handed after the
// last one was finished is sent first, unless the connection failed; then
// it is dropped, its caller's wait released.
bool leave_data_transfer(bool failed) {
  lock(&M1, "error in pthread_mutex_lock 1: ");
  bool leave = failed || (ExitLoop && !pthread_running);
  if (leave) {
    ConnectionActive = 0;
    pthread_running = 0;
  }
  unlock(&M1, "error in pthread_mutex_unlock 1: ");
  if (leave) {
    lock(&M2, "error in pthread_mutex_lock 2: ");
    if (int rc = pthread_cond_broadcast(&C2)) ganil_syserr("error in pthread_cond_signal 2: ", rc);
    unlock(&M2, "error in pthread_mutex_unlock 2: ");
  }
  return leave;
}

void data_transfer(int* conn) {
  start_bye_thread();
  lock(&M1, "error in pthread_mutex_lock 1: ");
  ExitLoop = 0;
  ConnectionActive = 1;
  unlock(&M1, "error in pthread_mutex_unlock 1: ");
  for (;;) {
    ganil_trace("Thread_Send waiting");
    lock(&M1, "error in pthread_mutex_lock 1: ");
    while (!pthread_running)
      if (int rc = pthread_cond_wait(&C1, &M1)) ganil_syserr("error in pthread_cond_wait 1: ", rc);
    unsigned char* frame = pthread_blockptr - GANIL_FRAME_HEAD;
    int length = pthread_len;
    unlock(&M1, "error in pthread_mutex_unlock 1: ");
    ganil_trace("Thread_Send running");

    bool failed = send_frame(conn, frame, length);

    ganil_trace("Thread_Send finishing");
    lock(&M2, "error in pthread_mutex_lock 2: ");
    pthread_running = 0;
    if (int rc = pthread_cond_signal(&C2)) ganil_syserr("error in pthread_cond_signal 2: ", rc);
    unlock(&M2, "error in pthread_mutex_unlock 2: ");
    if (leave_data_transfer(failed)) return;
  }
}

enum class LoopEnd { Connection, Service };

LoopEnd command_loop(int* conn) {
  for (;;) {
    std::array<unsigned char, MSG_LEN> msg{};
    int n = 0;
    if (int rc = TcpRead(conn, msg.data(), MSG_LEN, &n, TIMEOUT_15S)) {
      ganil_print("TcpRead error at location 1: code 0x%x", rc);
      return LoopEnd::Connection;
    }
    std::uint32_t code = be::load32(msg.data());
    switch (code) {
      case CMD_NOP:
      case CMD_END_CONNECTION:
      case CMD_END_SERVICE:
        if (int rc = reply(conn, msg.data(), 0)) {
          ganil_print("TcpWrite error at location 2: code 0x%x", rc);
          return LoopEnd::Connection;
        }
        if (code == CMD_END_CONNECTION) return LoopEnd::Connection;
        if (code == CMD_END_SERVICE) return LoopEnd::Service;
        break;
      case CMD_INIT:
        if (int rc = reply(conn, msg.data(), 0)) {
          ganil_print("TcpWrite error at location 3: code 0x%x", rc);
          return LoopEnd::Connection;
        }
        ganil_print("Session initialized");
        BufSize = GANIL_FRAME_SIZE;
        break;
      case CMD_START:
        if (BufSize != 0) {
          data_transfer(conn);
          return LoopEnd::Connection;
        }
        if (int rc = reply(conn, msg.data(), 1)) {
          ganil_print("TcpWrite error at location 4: code 0x%x", rc);
          return LoopEnd::Connection;
        }
        break;
      default:
        ganil_print("Unknown command code 0x%x", code);
        return LoopEnd::Connection;
    }
  }
}

void close_data_connection(int* conn) {
  stop_bye_thread();
  CloneSocket = -1;
  TcpClose(conn);
  ganil_print("Network connection closed");
  BufSize = 0;
}

void* Thread_Send(void*) {
  ganil_trace("Thread_Send running");
  signal_block();
  int listener = 0;
  if (int rc = TcpOpen(&listener, nullptr, ganil_port("VXDAQ_GANIL_DATA_PORT", GANIL_DATA_PORT_DEFAULT), 0, 0)) {
    ganil_print("TCP/IP server socket creation failed, error 0x%x", rc);
    ganil_exit();
  }
  ServerSocket = listener;
  DataPortBound = bound_port(ServerSocket);
  ganil_print("TCP/IP server socket created for Thread_Send");
  int applied_nice = 0;
  for (;;) {
    apply_nice(&applied_nice);
    ganil_print("Waiting network connection request");
    int conn = ServerSocket;
    if (int rc = TcpOpen(&conn, nullptr, 0, 0, 0)) {
      ganil_print("TCP/IP clone socket creation failed, error 0x%x", rc);
      TcpClose(&ServerSocket);
      ganil_exit();
    }
    CloneSocket = conn;
    if (!set_nonblocking(conn)) ganil_print("fcntl() returned an error in Thread_Send");
    ganil_print("Network connection established");
    LoopEnd end = command_loop(&conn);
    close_data_connection(&conn);
    if (end == LoopEnd::Service) {
      ExitLoop = 1;
      return nullptr;
    }
  }
}

// ---- Address service -----------------------------------------------------

void addr_exchange(int* conn) {
  std::array<unsigned char, ADDR_MSG_LEN> request{};
  std::array<unsigned char, ADDR_MSG_LEN> answer{};
  std::array<char, ADDR_TEXT_LEN> text{};
  be::store32(answer.data(), ADDR_MAGIC);
  {
    std::lock_guard<std::mutex> guard(IPAddressLock);
    text = IPAddress;
  }
  int n = 0;
  if (int rc = TcpRead(conn, request.data(), ADDR_MSG_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpRead error in AddrHandler at location 1: code 0x%x", rc);
  if (request[ADDR_CMD_BYTE] != 0x10)
    ganil_print("AddrHandler received cmd with 0x%x when 0x10 expected", request[ADDR_CMD_BYTE]);
  if (int rc = TcpWrite(conn, answer.data(), ADDR_MSG_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpWrite error in AddrHandler at location 2: code 0x%x", rc);
  if (int rc = TcpWrite(conn, text.data(), ADDR_TEXT_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpWrite error in AddrHandler at location 3: code 0x%x", rc);
  request.fill(0);
  if (int rc = TcpRead(conn, request.data(), ADDR_MSG_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpRead error in AddrHandler at location 4: code 0x%x", rc);
  if (request[ADDR_CMD_BYTE] != 2)
    ganil_print("AddrHandler received cmd with 0x%x when 0x2 expected", request[ADDR_CMD_BYTE]);
  if (int rc = TcpWrite(conn, answer.data(), ADDR_MSG_LEN, &n, TIMEOUT_3S))
    ganil_print("TcpWrite error in AddrHandler at location 5: code 0x%x", rc);
  ganil_print("Supplied address %s to GANIL server", text.data());
}

void* AddrHandler(void*) {
  ganil_trace("AddrHandler running");
  signal_block();
  int listener = 0;
  if (int rc = TcpOpen(&listener, nullptr, ganil_port("VXDAQ_GANIL_ADDR_PORT", GANIL_ADDR_PORT_DEFAULT), 0, 0)) {
    ganil_print("Fatal error 0x%x on TcpOpen() in AddrHandler", rc);
    ganil_exit();
  }
  AddrSocket = listener;
  AddrPortBound = bound_port(AddrSocket);
  ganil_print("TCP/IP server socket created for AddrHandler");
  for (;;) {
    int conn = AddrSocket;
    if (int rc = TcpOpen(&conn, nullptr, 0, 0, 0)) {
      ganil_print("TcpOpen error in AddrHandler at location 0: code 0x%x", rc);
      // A lasting fault (no descriptors left) must not turn into a busy loop.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!set_nonblocking(conn)) ganil_print("fcntl() returned an error in AddrHandler");
    addr_exchange(&conn);
    TcpClose(&conn);
  }
}

// ---- Start-up ------------------------------------------------------------

int start_failed(const char* text, int err) {
  ReportError(err);
  std::snprintf(MsgBuf, sizeof MsgBuf, "%s", text);
  std::fprintf(stderr, "%s\n", MsgBuf);
  msgDefineMessage(0, GANIL_SOURCE, LOG_ERROR, 0, MsgBuf);
  return -1;
}

// Starts both service threads once per process, then gives them up to two
// seconds to listen.
int start_services() {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) {
    ganil_syserr("thread attribute", rc);
    return -1;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (ByeStop[0] < 0 && pipe2(ByeStop.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    pthread_attr_destroy(&attr);
    return start_failed("Client: Error creating ByeHandler pipe: ", err);
  }
  pthread_t thread;
  if (!data_thread_started) {
    if (int rc = pthread_create(&thread, &attr, Thread_Send, nullptr)) {
      pthread_attr_destroy(&attr);
      return start_failed("Client: Error creating Thread_Send: ", rc);
    }
    data_thread_started = true;
  }
  if (!addr_thread_started) {
    if (int rc = pthread_create(&thread, &attr, AddrHandler, nullptr)) {
      pthread_attr_destroy(&attr);
      return start_failed("Client: Error creating AddrHandler: ", rc);
    }
    addr_thread_started = true;
  }
  pthread_attr_destroy(&attr);
  pthreads_started = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((AddrPortBound == 0 || DataPortBound == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int tsOpenClient() {
  std::lock_guard<std::mutex> guard(OpenLock);
  std::snprintf(MsgBuf, sizeof MsgBuf, "TCP GANIL transfer library version %s", GANIL_VERSION);
  ganil_print("%s", MsgBuf);
  msgDefineMessage(0, GANIL_SOURCE, LOG_INFO, 0, MsgBuf);
  if (!pthreads_started && start_services() != 0) return -1;
  if (!sigpipe) {
    signal(SIGPIPE, SIG_IGN);
    sigpipe = 1;
  }
  return 0;
}

// Hands (block, length) to the data service. false when refused because no
// data transfer runs (only data frames ask).
bool hand_over(unsigned char* block, int length, bool needs_transfer) {
  bool handed = false;
  lock(&M1, "error in pthread_mutex_lock 3: ");
  if (!needs_transfer || ConnectionActive) {
    if (!needs_transfer) ExitLoop = 1;
    pthread_blockptr = block;
    pthread_len = length;
    pthread_running = 1;
    if (int rc = pthread_cond_signal(&C1)) ganil_syserr("error in pthread_cond_signal 3: ", rc);
    handed = true;
  }
  unlock(&M1, "error in pthread_mutex_unlock 3: ");
  return handed;
}

}  // namespace

int GANILtransferInit(const char* address) {
  {
    std::lock_guard<std::mutex> guard(IPAddressLock);
    IPAddress.fill(0);
    if (address) std::strncpy(IPAddress.data(), address, IPAddress.size() - 1);
  }
  return GANILtransferTxRestart();
}

int GANILtransferTxRestart() {
  GANILtransferClose();
  return tsOpenClient();
}

void GANILtransferClose() {
  if (!pthreads_started) return;
  GANILtransferTxWait();
  hand_over(CloseFrame.data() + CloseFrame.size(), 0, false);
}

int GANILtransferTxData(void* block, int /*stream*/, int length) {
  if (!pthreads_started) {
    GANILtransferTxRestart();
    if (!pthreads_started) return -1;
  }
  if (length < 0 || length > GANIL_BLOCK_MAX) {
    // Said once per size, not once per block of a misconfigured run.
    if (LastRefusedLength.exchange(length) != length)
      ganil_print("GANILtransferTxData: block of %d bytes refused, a frame holds 0 to %d", length, GANIL_BLOCK_MAX);
    return -1;
  }
  if (!ConnectionActive) return -1;
  GANILtransferTxWait();
  ganil_trace("GANILtransferTxData sending");
  if (!hand_over(static_cast<unsigned char*>(block), length, true)) return -1;
  if (!OverlapMode) GANILtransferTxWait();
  ganil_trace("Sent %d bytes to server", length);
  return 0;
}

int GANILtransferTxWait() {
  if (!ConnectionActive) return 0;
  ganil_trace("TransferTxWait waiting");
  int waited = 0;
  lock(&M2, "error in pthread_mutex_lock 4: ");
  while (pthread_running && ConnectionActive) {
    if (int rc = pthread_cond_wait(&C2, &M2)) ganil_syserr("error in pthread_cond_wait 4: ", rc);
    waited = 1;
  }
  unlock(&M2, "error in pthread_mutex_unlock 4: ");
  ganil_trace("TransferTxWait complete");
  return waited;
}

int GANILtransferState() { return pthread_running; }

int GANILtransferUseOverlap(int flag) {
  OverlapMode = flag;
  ganil_print("Setting Overlap Mode %d", flag);
  return 0;
}

int GANILtransferNice(int n) {
  NiceValue = n;
  ganil_print("Setting Nice %d", n);
  return 0;
}

int GANILtransferSetVerbose(int flag) {
  verbose = flag & 0xFFFF;
  return 0;
}

int GANILtransferBlockSize(int) { return 0; }
int GANILtransferMode(int) { return 0; }
int GANILtransferPort(int) { return 0; }
int GANILtransferSetUser(int) { return 0; }
int GANILtransferTxReset(int) { return 0; }

int GANILtransferAddrPort() { return AddrPortBound; }
int GANILtransferDataPort() { return DataPortBound; }
