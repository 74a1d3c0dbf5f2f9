// Reading the logger sink back; see msgReader.h. The reader keeps no state
// outside its MsgReader, so any number of readers may run in one process.
#include "support/msgReader.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byteorder.h"

namespace {

// A regular file that became shorter than what was read was emptied or
// replaced: start again from its beginning.
bool msg_truncated(int fd, off_t offset) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < offset;
}

}  // namespace

void msgDecodeRecord(const unsigned char* bytes, MsgRecord* record) {
  record->first = be::load32(bytes);
  record->source = be::load32(bytes + 4);
  record->level = be::load32(bytes + 8);
  record->reserved = be::load32(bytes + 12);
  std::size_t length = strnlen(reinterpret_cast<const char*>(bytes + MSG_TEXT_OFFSET), sizeof record->text - 1);
  std::memcpy(record->text, bytes + MSG_TEXT_OFFSET, length);
  record->text[length] = '\0';
}

const char* msgLevelName(std::uint32_t level) {
  constexpr const char* names[] = {nullptr, nullptr, "DUMP", "INFO", "WARNING", "ERROR"};
  return level < sizeof names / sizeof names[0] ? names[level] : nullptr;
}

const char* msgSourceName(std::uint32_t source) {
  return source == 9 ? "acquisition" : source == 11 ? "delivery" : nullptr;
}

int msgReaderOpen(MsgReader* reader, const char* sink, bool follow) {
  struct stat st {};
  reader->fifo = stat(sink, &st) == 0 && S_ISFIFO(st.st_mode);
  reader->follow = follow;
  reader->offset = 0;
  reader->have = reader->next = 0;
  // A followed FIFO is also opened for writing (no end of file between two
  // writers) and never blocks a read: msgReaderWait does the waiting.
  int flags = (reader->fifo && follow) ? O_RDWR | O_NONBLOCK : O_RDONLY;
  reader->fd = open(sink, flags | O_CLOEXEC);
  return reader->fd < 0 ? -1 : 0;
}

MsgRead msgReaderNext(MsgReader* reader, MsgRecord* record) {
  while (true) {
    if (reader->have - reader->next >= MSG_RECORD_SIZE) {
      msgDecodeRecord(reader->buffer + reader->next, record);
      reader->next += MSG_RECORD_SIZE;
      return MsgRead::Record;
    }
    // Keep the partial rest at the front and fill behind it.
    std::memmove(reader->buffer, reader->buffer + reader->next, reader->have - reader->next);
    reader->have -= reader->next;
    reader->next = 0;
    ssize_t n = read(reader->fd, reader->buffer + reader->have, sizeof reader->buffer - reader->have);
    if (n > 0) {
      reader->have += static_cast<std::size_t>(n);
      reader->offset += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN) return MsgRead::Error;
    if (!reader->follow) return MsgRead::End;
    if (msg_truncated(reader->fd, reader->offset)) {
      lseek(reader->fd, 0, SEEK_SET);
      reader->offset = 0;
      reader->have = reader->next = 0;
      return MsgRead::Rewound;
    }
    return MsgRead::Idle;
  }
}

void msgReaderWait(MsgReader* reader, int milliseconds) {
  if (reader->fifo) {
    pollfd p{reader->fd, POLLIN, 0};
    poll(&p, 1, milliseconds);
    return;
  }
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

std::size_t msgReaderPartial(const MsgReader* reader) { return reader->have - reader->next; }

void msgReaderClose(MsgReader* reader) {
  if (reader->fd >= 0) close(reader->fd);
  reader->fd = -1;
}
