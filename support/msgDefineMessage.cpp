// Logger messages: every significant event of the acquisition programs goes
// to the node's message logger as one fixed-size record (layout in
// msgDefineMessage.h). The sink is opened on the first message and kept open
// for the life of the process; a sink that cannot be opened is reported once
// and never retried, and every message then fails quietly.
//
// DESIGN: the exec task, the send threads and the GANIL threads all log. One
// mutex covers opening, filling the static record and writing it, so records
// never mix. The record is written with a single write() on a descriptor
// opened with O_APPEND, so records of several processes sharing a file stay
// whole. A FIFO sink is opened non-blocking: when nobody drains it, messages
// are lost instead of stalling the data path. The mutex is taken around
// fork() so a child forked while another thread logs does not inherit it
// locked.
#include "support/msgDefineMessage.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byteorder.h"

int msgClass = 9;

namespace {

// Module state, all guarded by msg_mutex.
int msgfd = 0;  // 0 not yet opened, -1 opening failed, else the sink
int msg_open_errno = 0;  // why the sink could not be opened
std::array<unsigned char, MSG_RECORD_SIZE> msg_record;
pthread_mutex_t msg_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t msg_atfork_once = PTHREAD_ONCE_INIT;

void msg_lock() { pthread_mutex_lock(&msg_mutex); }
void msg_unlock() { pthread_mutex_unlock(&msg_mutex); }

void msg_register_atfork() { pthread_atfork(msg_lock, msg_unlock, msg_unlock); }

struct MsgLockGuard {
  MsgLockGuard() {
    pthread_once(&msg_atfork_once, msg_register_atfork);
    msg_lock();
  }
  ~MsgLockGuard() { msg_unlock(); }
  MsgLockGuard(const MsgLockGuard&) = delete;
  MsgLockGuard& operator=(const MsgLockGuard&) = delete;
};

// Opens the sink without creating it: a missing sink is a missing logger.
int msg_open_sink() {
  int fd = open(msgSinkPath(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Only a FIFO keeps O_NONBLOCK; devices and files get ordinary writes.
  int flags = fcntl(fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// msgInitialise with msg_mutex held.
int msg_initialise_locked() {
  if (msgfd == 0) {
    msgfd = msg_open_sink();
    msg_open_errno = errno;
    if (msgfd == 0) {
      // Descriptor 0 would read as "not yet opened": keep the sink above it.
      msgfd = fcntl(0, F_DUPFD_CLOEXEC, 1);
      msg_open_errno = errno;
      close(0);
    }
  }
  if (msgfd == -1) {
    std::printf("Logger open failed with errno %d\n", msg_open_errno);
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

void msg_fill(int first, int source, int level, const char* text) {
  be::store32(&msg_record[0], static_cast<std::uint32_t>(first));
  be::store32(&msg_record[4], static_cast<std::uint32_t>(source));
  be::store32(&msg_record[8], static_cast<std::uint32_t>(level));
  be::store32(&msg_record[12], 0);
  size_t len = text ? strnlen(text, MSG_TEXT_MAX) : 0;
  std::memset(&msg_record[MSG_TEXT_OFFSET], 0, MSG_RECORD_SIZE - MSG_TEXT_OFFSET);
  if (len) std::memcpy(&msg_record[MSG_TEXT_OFFSET], text, len);
}

int msg_write_record() {
  ssize_t n;
  do {
    n = write(msgfd, msg_record.data(), msg_record.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(msg_record.size()) ? 0 : -1;
}

}  // namespace

int msgInitialise() {
  MsgLockGuard guard;
  return msg_initialise_locked();
}

// errno is kept: callers often log a failure and then print its system error.
int msgDefineMessage(int first, int source, int level, int /*reserved*/, const char* text) {
  int saved_errno = errno;
  MsgLockGuard guard;
  if (msgfd == 0) msg_initialise_locked();
  int result = -1;
  if (msgfd != -1) {
    msg_fill(first, source, level, text);
    result = msg_write_record();
  }
  errno = saved_errno;
  return result;
}
