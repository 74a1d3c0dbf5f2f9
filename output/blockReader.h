// Reading a stored run block by block: the walk over a whole file of output
// blocks (bare blocks back to back or in fixed slots, or transfer records
// with their headers and restart records), each block checked by blockParse.
// blockdump, the Python module's run reader and the HDF5 export go through
// it, so they agree on every file: layout found the same way, faults named
// at the same offsets.
//
// blockReaderOpen maps the file read-only, never reads it whole into memory: a caller that
// hands on each block's records before asking for the next keeps only one
// block at a time. Pages already walked are dropped from the mapping's
// resident set as the walk goes on.
//
// DESIGN: one reader, one thread. The mapping is MAP_PRIVATE of a regular
// file; a file cut short by another process while mapped would fault on
// access (SIGBUS), so the size is taken once at open and a file that shrinks
// under the reader is outside what it promises. Stored runs are closed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/blockParse.h"

struct BlockReaderOptions {
  int format = 0;       // 1-4; 0: guessed from the first block
  int records = -1;     // 1 transfer records, 0 bare blocks, -1 detect
  long slotBytes = 0;   // bare blocks in slots of this many bytes; 0: find out
  // How the caller's user gives a slot size ("-b" for blockdump), named in
  // the messages that suggest or doubt one; null: worded without it.
  const char* slotOption = nullptr;
};

// One block handed out by blockReaderNext.
struct BlockReaderBlock {
  std::size_t fileOffset = 0;  // of the block's first byte (after any transfer header)
  BlockInfo info;              // format, length, sequence, events, data words
};

struct BlockReader {
  // Set by blockReaderOpen / blockReaderAttach.
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  BlockReaderOptions options;
  bool useRecords = false;
  int format = 0;          // 0 until the first block fixes it
  long slot = 0;           // bare blocks: bytes per slot, 0 back to back
  // Walk state.
  std::size_t pos = 0;     // next byte of the file to read
  long blocks = 0;         // blocks handed out
  std::size_t released = 0;  // mapped bytes already dropped from memory
  // After a failure: the reason and the file offset of the fault, as
  // blockdump reports them ("block N at offset X: reason").
  std::string error;
  std::size_t errorOffset = 0;
  // Owned mapping (blockReaderOpen); null when the bytes are the caller's.
  void* mapping = nullptr;
  std::size_t mappingBytes = 0;
};

// Maps the file at path and finds its layout. Returns 0, or -1 with
// reader->error naming the failing call and the path.
int blockReaderOpen(BlockReader* reader, const char* path, const BlockReaderOptions& options);
// The same over bytes the caller keeps for the reader's life.
int blockReaderAttach(BlockReader* reader, const unsigned char* data, std::size_t size,
                      const BlockReaderOptions& options);
// The next block: 1 with *block filled and visit called for each of its
// records (events and MBS markers), 0 at the end of the file, -1 on a
// malformed block or record (reader->error, reader->errorOffset; every
// later call returns -1 again).
int blockReaderNext(BlockReader* reader, BlockReaderBlock* block, const BlockVisitor& visit = nullptr);
// Unmaps what blockReaderOpen mapped; the reader may be opened again.
void blockReaderClose(BlockReader* reader);
