// Reading the logger sink back: whole records decoded into their fields, from
// a file or a FIFO, once or following it as it grows (like tail -f). Shared
// by logread and the Python module, so both see the same records.
//
// A record split across two reads waits for its rest; a followed file that
// becomes shorter than what was read was emptied or replaced and is read
// again from its start. A followed FIFO is held open for writing too, so it
// does not report its end between two writers.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "support/msgDefineMessage.h"

struct MsgRecord {
  std::uint32_t first;
  std::uint32_t source;    // 9 the acquisition programs, 11 the delivery libraries
  std::uint32_t level;     // 2 dump, 3 information, 4 warning, 5 error
  std::uint32_t reserved;
  // Up to the record's zero byte, always terminated here; a bad writer's
  // text without one fills the whole field.
  char text[MSG_RECORD_SIZE - MSG_TEXT_OFFSET + 1];
};

// The fields of one record of MSG_RECORD_SIZE bytes.
void msgDecodeRecord(const unsigned char* bytes, MsgRecord* record);
// "DUMP", "INFO", "WARNING" or "ERROR" for levels 2-5; null for any other.
const char* msgLevelName(std::uint32_t level);
// "acquisition" (9) or "delivery" (11, the transfer client and the GANIL
// link); null for any other source.
const char* msgSourceName(std::uint32_t source);

struct MsgReader {
  int fd = -1;
  bool follow = false;
  bool fifo = false;
  off_t offset = 0;       // bytes read from the sink since (re)starting it
  std::size_t have = 0;   // bytes in buffer
  std::size_t next = 0;   // first byte of buffer not yet returned
  unsigned char buffer[MSG_RECORD_SIZE * 64];
};

enum class MsgRead {
  Record,   // *record holds the next record
  Idle,     // following: nothing new yet (msgReaderWait, then ask again)
  End,      // not following: the sink is read to its end
  Rewound,  // following: the file shrank and is read again from its start
  Error,    // errno says why (EINTR when a signal handler interrupted a read)
};

// 0, or -1 with errno. A FIFO opened without follow blocks until a writer
// comes, as a reader of a FIFO does.
int msgReaderOpen(MsgReader* reader, const char* sink, bool follow);
MsgRead msgReaderNext(MsgReader* reader, MsgRecord* record);
// Waits at most milliseconds for more to read (a FIFO wakes as soon as a
// writer writes; a file is looked at again after the wait).
void msgReaderWait(MsgReader* reader, int milliseconds);
// Bytes of an incomplete record held back (at End: the sink ends with it).
std::size_t msgReaderPartial(const MsgReader* reader);
void msgReaderClose(MsgReader* reader);
