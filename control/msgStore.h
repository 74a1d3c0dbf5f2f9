// msgStore: the logger's records kept with the time they arrived, in an
// SQLite file that lasts (the records themselves carry no time). One
// consumer (`logread --keep DB`) follows the node's logger sink and writes
// each record as it arrives; logread and dacqweb's Messages tab read the
// store when it exists. The file is bounded: past `keep` records the oldest
// go.
//
// Schema (user_version 1), one table:
//   records(id INTEGER PRIMARY KEY,   -- 1, 2, ... in the order they arrived
//           time REAL NOT NULL,       -- Unix seconds when the consumer read it
//           source INTEGER NOT NULL,  -- the record's source (9, 11)
//           level INTEGER NOT NULL,   -- its level (2 dump ... 5 error)
//           text TEXT NOT NULL)       -- its text as recorded (at most 99 bytes)
//
// DESIGN: this module owns the file: nobody else writes SQL against it.
// WAL mode, so readers (logread, dacqweb) never block the consumer and see
// whole transactions; one transaction per batch of records the consumer
// read together; a busy timeout of 2 s. A write that fails is returned to
// the consumer, which says so and counts it; the sink is never blocked by
// the store (the programs write the sink, not the store).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MsgStore;

struct MsgStored {
  std::int64_t id = 0;
  double time = 0;  // Unix seconds when it arrived
  std::uint32_t source = 0;
  std::uint32_t level = 0;
  std::string text;
};

// The store named by $VXDAQ_LOGDB, "" when unset.
std::string msgStorePath();

// Opens (write: creates when missing, with its schema) the store. 0, or -1
// with *why naming the call and the file.
int msgStoreOpen(MsgStore** store, const std::string& path, bool write, std::string* why);
void msgStoreClose(MsgStore* store);

// Adds records in one transaction, then trims the file to at most `keep`
// records. 0, or -1 with *why.
int msgStoreAdd(MsgStore* store, const std::vector<MsgStored>& records, std::int64_t keep, std::string* why);

// Records with id > after and level >= min_level, oldest first; at most max,
// the newest of them when there are more. 0, or -1 with *why.
int msgStoreRead(MsgStore* store, std::int64_t after, std::uint32_t min_level, std::size_t max,
                 std::vector<MsgStored>* out, std::string* why);
