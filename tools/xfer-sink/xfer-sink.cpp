// xfer-sink: the receiving side of the transfer protocol, a stand-in tape
// server or event builder for tests, benchmarks and sites without one.
//
// It listens on a TCP port, takes the records of one transfer mode from each
// connection, checks header constants, lengths and sequence numbers, answers
// in mode 1, and writes the data blocks it receives to files. A summary goes
// to standard output at exit and on SIGINT/SIGTERM.
//
// DESIGN: one detached thread per connection, each with its own reader buffer, output
// file and per-stream sequence state; the totals are atomics. SIGINT and
// SIGTERM are blocked everywhere and taken by a signal thread, which prints
// the summary and ends the process (data files are written with write(2), so
// nothing sits in a user-space buffer), never between the storing of a record
// and its acknowledgement. The main thread accepts.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "tools/cli/cli.h"
#include "transfer/transfer.h"

namespace {

constexpr const char* kUsage =
    "NAME\n"
    "    xfer-sink - receive blocks from the transfer client (tape server / event builder)\n"
    "\n"
    "SYNOPSIS\n"
    "    xfer-sink [--mode M] [--port P] [--output BASE [--records] [--roll-size BYTES]]\n"
    "              [--ack-status S --ack-every N] [--slow-us U] [--close-after N]\n"
    "              [--connections N] [--bind ADDR] [--quiet]\n"
    "\n"
    "DESCRIPTION\n"
    "    Listens on a TCP port and receives the records of transfer mode M from\n"
    "    every connection (one thread per connection). Checks the opening record,\n"
    "    the header constants, block size and data length of every record and the\n"
    "    sequence number of every stream, and reports each gap. In mode 1 every\n"
    "    record is acknowledged with 32 bytes carrying a status (0 = accepted).\n"
    "    At exit, and on SIGINT or SIGTERM, prints a summary: connections, records,\n"
    "    bytes, MB/s, gaps and bad records.\n"
    "\n"
    "OPTIONS\n"
    "    -m, --mode M         transfer mode 1 to 6 (default 3; other values as 3).\n"
    "                         Modes 1, 3, 5: 32-byte big-endian header per record;\n"
    "                         2 and 4: bare blocks; 6: little-endian header, no\n"
    "                         opening record.\n"
    "    -p, --port P         port to listen on (default: 10305, 6500 in mode 4,\n"
    "                         50001 in mode 6). 0 picks a free port. The port is\n"
    "                         printed as \"xfer-sink: listening on port P\".\n"
    "    -b, --bind ADDR      local address to listen on (default 0.0.0.0).\n"
    "    -o, --output BASE    write what is received to BASE.<connection>.<part>\n"
    "                         (connections count from 1, parts from 0). Without\n"
    "                         it the data is checked and discarded.\n"
    "    -r, --records        keep whole records as received (opening record and\n"
    "                         headers included). By default only the data blocks\n"
    "                         are written, back to back: BlockSize - 32 bytes per\n"
    "                         record in modes 1, 3, 5 and 6, BlockSize bytes in\n"
    "                         modes 2 and 4.\n"
    "    -R, --roll-size B    start a new part when the next record would take\n"
    "                         the current one beyond B bytes (0 = never).\n"
    "    -s, --ack-status S   mode 1: answer every N-th data record with status S\n"
    "    -e, --ack-every N    (both needed; the opening record is always accepted).\n"
    "    -w, --slow-us U      wait U microseconds before every read (back-pressure).\n"
    "    -c, --close-after N  drop each connection after its N-th record (opening\n"
    "                         record included) without answering it.\n"
    "    -n, --connections N  exit after N connections have ended (default 0 = run\n"
    "                         until a signal).\n"
    "    -q, --quiet          no line per connection and per gap, summary only.\n"
    "    -h, --help           this text.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after a signal or the last connection; 1 on a set-up error, or when\n"
    "    a record could not be written to the output (the output directory is\n"
    "    checked at start); 2 on a usage error, or when gaps or bad records\n"
    "    were seen.\n"
    "    A connection closed in the middle of a record counts a bad record,\n"
    "    reported with the bytes received of it.\n";

// ---- Settings (main thread, before any connection thread starts).
int Mode = 3;
// -1 means "not given"; parseArgs then replaces it with the mode's default port.
int ListenPort = -1;
std::string BindAddr = "0.0.0.0";
std::string OutputBase;
bool KeepRecords = false;
// 0 never rolls; the same 0-means-off rule holds for AckEvery, CloseAfter and MaxConnections.
long long RollSize = 0;
int AckStatus = 0;
long long AckEvery = 0;
int SlowUs = 0;
long long CloseAfter = 0;
long long MaxConnections = 0;
bool Quiet = false;

// ---- Totals (every connection thread adds; the summary reads).
std::atomic<unsigned long long> TotalConnections{0};
std::atomic<unsigned long long> TotalRecords{0};
std::atomic<unsigned long long> TotalBytes{0};
std::atomic<unsigned long long> TotalGaps{0};
std::atomic<unsigned long long> TotalBad{0};
std::atomic<unsigned long long> TotalNotWritten{0};  // records the output file did not take
// 0 means no byte has come yet; the first recv on any connection sets it once, and every recv
// moves LastByteNs, so the summary's time runs from the first byte to the last.
std::atomic<long long> FirstByteNs{0};
std::atomic<long long> LastByteNs{0};
std::mutex PrintLock;
// Held from the storing of a record to the end of its acknowledgement, and
// taken for good by the signal thread before the process ends: a record the
// sink stored has been answered, and one it had not answered was not stored,
// so an acknowledging client knows exactly which blocks reached the tape.
std::mutex RecordLock;

constexpr int kHeader = 32;
constexpr int kRestart = 1024;
constexpr int kStreams = 5;
constexpr int kMaxBlock = 16 << 20;
constexpr std::uint32_t kMagic1 = 0x19062002;
constexpr std::uint32_t kMagic2 = 0x09592400;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Serialises lines from all threads and flushes each one, so stdout holds every line said before
// the signal thread's _exit.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(PrintLock);
  std::va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void printSummary() {
  // Example: 2048 bytes between the first and last byte 0.5 s apart give 0.004 MB/s; with no bytes
  // or a single read the time is 0 and the rate is printed as 0.
  const double secs = static_cast<double>(LastByteNs.load() - FirstByteNs.load()) / 1e9;
  const double bytes = static_cast<double>(TotalBytes.load());
  char lost[64] = "";
  // The "not written" part is appended only when a write failed, so a normal summary ends with
  // "bad records".
  if (TotalNotWritten.load() > 0) std::snprintf(lost, sizeof lost, ", %llu not written", TotalNotWritten.load());
  say("xfer-sink: %llu connections, %llu records, %llu bytes in %.3f s (%.1f MB/s), %llu gaps, %llu bad records%s\n",
      TotalConnections.load(), TotalRecords.load(), TotalBytes.load(), secs,
      secs > 0 ? bytes / secs / 1e6 : 0.0, TotalGaps.load(), TotalBad.load(), lost);
}

// Records that could not be kept are a failure; gaps and bad records what
// the peer sent wrong.
int exitStatus() {
  // A failed write outranks the peer's faults: 1 is returned even when gaps or bad records were
  // also seen.
  if (TotalNotWritten.load() > 0) return 1;
  return TotalGaps.load() + TotalBad.load() > 0 ? 2 : 0;
}

// Swapping the big-endian reading of four bytes gives their little-endian value.
std::uint32_t loadLe32(const unsigned char* p) { return be::swap32(be::load32(p)); }

// Buffered reader over one connection: few large reads, records parsed in place.
class Reader {
 public:
  Reader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

  // Makes n bytes available at data(); false at end of stream or error.
  bool need(std::size_t n) {
    // Kept so a connection that closes in this call can report how many bytes the record needed.
    wanted_ = n;
    if (end_ - start_ >= n) return true;
    // The buffer only grows, to at least one whole record; a record is never split across reads of
    // the caller.
    if (n > buf_.size()) buf_.resize(n);
    // Compacts only when the record would not fit behind start_. Any pointer taken from data()
    // before this call is no longer valid afterwards.
    if (start_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < n) {
      if (SlowUs > 0) usleep(static_cast<useconds_t>(SlowUs));
      // Reads as much as the buffer has room for, not just n, so later records are often already
      // in the buffer.
      const ssize_t r = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // r == 0 is the peer closing, r < 0 a failure; only the close leaves closed_ set, which
        // partial() needs.
        error_ = r < 0 ? errno : 0;
        closed_ = r == 0;
        return false;
      }
      if (FirstByteNs.load(std::memory_order_relaxed) == 0) {
        long long zero = 0;
        FirstByteNs.compare_exchange_strong(zero, nowNs());
      }
      LastByteNs.store(nowNs(), std::memory_order_relaxed);
      end_ += static_cast<std::size_t>(r);
    }
    return true;
  }
  const unsigned char* data() const { return buf_.data() + start_; }
  void consume(std::size_t n) { start_ += n; }
  bool empty() const { return start_ == end_; }
  int error() const { return error_; }
  // The peer closed with part of a record received: the bytes it sent of
  // it, and the bytes the record needed.
  std::size_t partial() const { return closed_ ? end_ - start_ : 0; }
  std::size_t wanted() const { return wanted_; }

 private:
  int fd_;
  std::vector<unsigned char> buf_;
  std::size_t start_ = 0, end_ = 0;
  std::size_t wanted_ = 0;
  int error_ = 0;
  bool closed_ = false;
};

// Output of one connection: BASE.<conn>.<part>, rolled by size.
class Output {
 public:
  explicit Output(unsigned long long conn) : conn_(conn) {}
  ~Output() {
    if (fd_ >= 0) close(fd_);
  }
  bool write(const unsigned char* p, std::size_t n) {
    // Without --output the data is discarded; an empty write neither opens nor rolls a file.
    if (OutputBase.empty() || n == 0) return true;
    // Rolls before a record that would take the part beyond RollSize; size_ > 0 lets a record
    // larger than RollSize still go alone into a fresh part. Example: roll 2048 and 1024-byte
    // records give size_ 2048 after two, and 2048 + 1024 > 2048 starts the next part.
    if (fd_ >= 0 && RollSize > 0 && size_ > 0 && size_ + static_cast<long long>(n) > RollSize) {
      close(fd_);
      fd_ = -1;
      ++part_;
    }
    // Files are opened only at the first byte to write, so a connection that sends no data makes
    // no file.
    if (fd_ < 0 && !open()) return false;
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        say("xfer-sink: write to %s failed: %s\n", name_.c_str(), std::strerror(errno));
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      // Counts what was actually written, so a short write followed by a failure still leaves
      // size_ equal to the file's length.
      size_ += w;
    }
    return true;
  }

 private:
  bool open() {
    name_ = OutputBase + "." + std::to_string(conn_) + "." + std::to_string(part_);
    // O_TRUNC replaces a file left from an earlier run with the same base and numbers.
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_ = 0;
    if (fd_ < 0) say("xfer-sink: cannot create %s: %s\n", name_.c_str(), std::strerror(errno));
    return fd_ >= 0;
  }
  unsigned long long conn_;
  int part_ = 0;
  int fd_ = -1;
  long long size_ = 0;
  std::string name_;
};

// One connection's protocol state.
class Connection {
 public:
  // 4 MiB buffer to start with; Reader grows it for larger blocks, up to kMaxBlock.
  Connection(int fd, unsigned long long id) : fd_(fd), id_(id), in_(fd, 4 << 20), out_(id) {}

  void run() {
    // Mode 6 has no opening record; every other mode ends the connection when the opening record
    // is refused.
    const bool ok = Mode == 6 ? true : opening();
    if (ok) {
      while (dataRecord()) {
      }
    }
    if (in_.error() != 0) say("xfer-sink: connection %llu: recv failed: %s\n", id_, std::strerror(in_.error()));
    // Reported after the loop, as the record the connection ended in.
    if (in_.partial() > 0)
      bad("partial record: the connection closed after %zu of its %zu bytes", in_.partial(), in_.wanted());
    if (!Quiet)
      say("xfer-sink: connection %llu closed: %llu records, %llu bytes, %llu gaps, %llu bad records\n", id_, records_,
          bytes_, gaps_, bad_);
  }

 private:
  __attribute__((format(printf, 2, 3))) bool bad(const char* fmt, ...) {
    char text[200];
    std::va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The record is numbered records_ + 1 because a refused record is never counted in records_.
    say("xfer-sink: connection %llu: record %llu: %s\n", id_, records_ + 1, text);
    ++bad_;
    TotalBad.fetch_add(1);
    // Returns false so that callers can end the connection with return bad(...).
    return false;
  }

  void gap(int stream, std::uint32_t seq, std::uint32_t expected) {
    if (!Quiet)
      say("xfer-sink: connection %llu: stream %d sequence %u, expected %u\n", id_, stream, seq, expected);
    ++gaps_;
    TotalGaps.fetch_add(1);
  }

  // Counts, keeps and (mode 1) answers one record; false ends the connection.
  bool accept(const unsigned char* record, std::size_t size, const unsigned char* data, std::size_t dataSize,
              bool isData) {
    // The lock covers counting, writing and the answer, so the signal thread can only end the
    // process before a record is taken or after it has been answered.
    std::lock_guard<std::mutex> stored(RecordLock);
    ++records_;
    bytes_ += size;
    TotalRecords.fetch_add(1);
    // Counted before the write, so a record the file did not take is still among the records and
    // bytes of the summary.
    TotalBytes.fetch_add(size);
    // With --records every record is written whole; otherwise only data records are written, and
    // of them only the data part. A failed write ends the connection.
    if (!(KeepRecords ? out_.write(record, size) : !isData || out_.write(data, dataSize))) {
      TotalNotWritten.fetch_add(1);
      return false;
    }
    if (isData) ++dataRecords_;
    // Leaving here drops the connection after this record was kept, with no answer sent for it.
    if (CloseAfter > 0 && static_cast<long long>(records_) >= CloseAfter) return false;
    if (Mode != 1) return true;
    unsigned char ack[kHeader] = {};
    // The answer is 32 zero bytes, status 0 meaning accepted; with --ack-every 2 the second,
    // fourth, … data record carries AckStatus in bytes 2 and 3, big-endian. Opening and mid-stream
    // restart records always get 0.
    if (isData && AckEvery > 0 && dataRecords_ % static_cast<unsigned long long>(AckEvery) == 0)
      be::store16(ack + 2, static_cast<std::uint16_t>(AckStatus));
    std::size_t sent = 0;
    while (sent < sizeof ack) {
      const ssize_t w = send(fd_, ack + sent, sizeof ack - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      // A peer that stopped reading or closed ends the connection.
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }

  // Mode 1 records carry type 0, every other mode with headers type 2.
  std::uint16_t recordType() const { return Mode == 1 ? 0 : 2; }

  bool checkBlockSize(std::uint32_t bs) {
    // Bare blocks need at least one byte; with headers the 32-byte header must fit in the block.
    const std::uint32_t min = (Mode == 2 || Mode == 4) ? 1 : kHeader;
    if (bs < min || bs > kMaxBlock) return bad("block size %u out of range", bs);
    blockSize_ = bs;
    return true;
  }

  // The opening record of modes 1 to 5 (1024 bytes).
  bool opening() {
    if (!in_.need(kRestart)) return false;
    const unsigned char* r = in_.data();
    if (Mode == 4) {
      // Mode-4 opening record: word 0 is 1, word 1 and word 3 both give the block size, word 2 is
      // 0 and word 4 is 0xFFFFFFFF.
      const std::uint32_t bs = be::load32(r + 4);
      if (be::load32(r) != 1 || be::load32(r + 8) != 0 || be::load32(r + 12) != bs || be::load32(r + 16) != 0xFFFFFFFFu)
        return bad("not a mode-4 restart record");
      if (!checkBlockSize(bs)) return false;
    } else {
      if (!isRestart(r)) return bad("not a restart record of type %u", recordType());
      if (!checkBlockSize(be::load32(r + 12))) return false;
      // isRestart does not look at the stream field, so a restart record with a nonzero stream is
      // refused here.
      if (be::load16(r + 2) != 0) return bad("restart record for stream %u after a connection", be::load16(r + 2));
    }
    // The opening record is counted and, in mode 1, answered, but written only with --records.
    const bool ok = accept(r, kRestart, nullptr, 0, false);
    in_.consume(kRestart);
    return ok;
  }

  bool isRestart(const unsigned char* h) const {
    // Checks the 32-byte header only: 0xFFFFFFFF at byte 16 and zero words at 20 to 28 tell it
    // apart from a data header, whose length fits the block and whose last two words are the magic
    // values.
    return be::load16(h) == recordType() && be::load16(h + 4) == 1 && be::load16(h + 6) == 0 &&
           be::load32(h + 8) == 0 && be::load32(h + 16) == 0xFFFFFFFFu && be::load32(h + 20) == 0 &&
           be::load32(h + 24) == 0 && be::load32(h + 28) == 0;
  }

  void checkSequence(int stream, std::uint32_t seq) {
    if (stream == 0) {
      // Stream 0 never advances: every one of its records must carry 0.
      if (seq != 0) gap(0, seq, 0);
      return;
    }
    if (seq != expected_[stream]) gap(stream, seq, expected_[stream]);
    // Resynchronises after a gap: receiving 0 when 2 was expected reports the gap and then expects
    // 1. The uint32 addition wraps from 0xFFFFFFFF to 0.
    expected_[stream] = seq + 1;
  }

  bool dataRecord() {
    if (Mode == 2 || Mode == 4) {
      if (!in_.need(blockSize_)) return false;
      const bool ok = accept(in_.data(), blockSize_, in_.data(), blockSize_, true);
      // Bare blocks have no header to check, so each one is taken as a data record of the opening
      // record's block size.
      in_.consume(blockSize_);
      return ok;
    }
    if (Mode == 6) return mode6Record();
    if (!in_.need(kHeader)) return false;
    const unsigned char* h = in_.data();
    // A restart record in mid-stream is taken as a record but leaves the sequence state alone.
    if (isRestart(h)) {  // a restart record sent on purpose in mid-stream
      if (!in_.need(kRestart)) return false;
      const bool ok = accept(in_.data(), kRestart, nullptr, 0, false);
      in_.consume(kRestart);
      return ok;
    }
    const unsigned stream = be::load16(h + 2);
    if (be::load16(h) != recordType()) return bad("record type %u, expected %u", be::load16(h), recordType());
    if (stream >= kStreams) return bad("stream %u", stream);
    if (be::load16(h + 4) != 1 || be::load16(h + 6) != 0 || be::load32(h + 20) != 0 || be::load32(h + 24) != kMagic1 ||
        be::load32(h + 28) != kMagic2)
      return bad("header constants wrong");
    if (be::load32(h + 12) != blockSize_) return bad("block size %u, expected %u", be::load32(h + 12), blockSize_);
    const std::uint32_t length = be::load32(h + 16);
    if (length > blockSize_ - kHeader) return bad("data length %u beyond the block of %u", length, blockSize_ - kHeader);
    // The sequence is checked once the header is whole, so a record the connection cuts off can
    // still count a gap.
    checkSequence(static_cast<int>(stream), be::load32(h + 8));
    if (!in_.need(blockSize_)) return false;
    // in_.data() is read again because need() may have moved the buffer and left h pointing at
    // stale bytes.
    const bool ok = accept(in_.data(), blockSize_, in_.data() + kHeader, blockSize_ - kHeader, true);
    in_.consume(blockSize_);
    return ok;
  }

  bool mode6Record() {
    if (!in_.need(kHeader)) return false;
    const unsigned char* h = in_.data();
    // The high half of the first little-endian word is the block size in 4-byte units: 256 there
    // gives 1024 bytes.
    const std::uint32_t bs = (loadLe32(h) >> 16) * 4;
    if ((loadLe32(h) & 0xFFFF) != 0 || loadLe32(h + 4) != 0xFF00E00Fu || loadLe32(h + 24) != 0x01000017u)
      return bad("mode-6 header constants wrong");
    for (int w = 2; w < 6; ++w)
      if (loadLe32(h + 4 * w) != 0) return bad("mode-6 header word %d not 0", w);
    // The first record fixes the block size for the connection and starts stream 1 at sequence 1;
    // later records must match that size.
    if (blockSize_ == 0) {
      if (!checkBlockSize(bs)) return false;
      expected_[1] = 1;
    } else if (bs != blockSize_) {
      return bad("block size %u, expected %u", bs, blockSize_);
    }
    const std::uint32_t seq = loadLe32(h + 28);
    // All mode-6 data with a nonzero counter is kept as stream 1.
    if (seq != 0) checkSequence(1, seq);  // 0: a stream-0 record, whose counter never moves
    if (!in_.need(blockSize_)) return false;
    const bool ok = accept(in_.data(), blockSize_, in_.data() + kHeader, blockSize_ - kHeader, true);
    in_.consume(blockSize_);
    return ok;
  }

  int fd_;
  unsigned long long id_;
  Reader in_;
  Output out_;
  // 0 until the opening record, or in mode 6 the first header, sets it.
  std::uint32_t blockSize_ = 0;
  // Next expected sequence number of each stream, indexed by the stream field (0 to kStreams - 1).
  std::uint32_t expected_[kStreams] = {};
  unsigned long long records_ = 0, dataRecords_ = 0, bytes_ = 0, gaps_ = 0, bad_ = 0;
};

// Connection threads are detached (a sink may run for ever); the main thread
// waits for the last one before its summary.
std::mutex ActiveLock;
std::condition_variable ActiveDone;
int Active = 0;

void serve(int fd, unsigned long long id) {
  // The Connection is destroyed, closing its output file, before the socket is closed and the
  // count goes down.
  Connection(fd, id).run();
  close(fd);
  std::lock_guard<std::mutex> g(ActiveLock);
  // The last connection to end wakes waitConnections.
  if (--Active == 0) ActiveDone.notify_all();
}

void startConnection(int fd, unsigned long long id) {
  {
    std::lock_guard<std::mutex> g(ActiveLock);
    // Counted before the thread starts, so waitConnections cannot find 0 while a started
    // connection has not yet run.
    ++Active;
  }
  std::thread(serve, fd, id).detach();
}

void waitConnections() {
  std::unique_lock<std::mutex> g(ActiveLock);
  ActiveDone.wait(g, [] { return Active == 0; });
}

[[noreturn]] void signalThread(sigset_t set) {
  int sig = 0;
  // SIGINT and SIGTERM are blocked in every thread, so they only arrive here.
  sigwait(&set, &sig);
  // Never unlocked: no record is stored or answered after this point, and one being stored
  // finishes its answer first.
  RecordLock.lock();
  printSummary();
  // _exit skips destructors and stdio flushing; say() has flushed every line already and data
  // files have no user-space buffer.
  _exit(exitStatus());
}

int usageError(const std::string& text) { return cli_usage_error("%s", text.c_str()); }

int parseArgs(int argc, char** argv, bool& help) {
  static const option longOpts[] = {
      {"mode", required_argument, nullptr, 'm'},        {"port", required_argument, nullptr, 'p'},
      {"bind", required_argument, nullptr, 'b'},        {"output", required_argument, nullptr, 'o'},
      {"records", no_argument, nullptr, 'r'},           {"roll-size", required_argument, nullptr, 'R'},
      {"ack-status", required_argument, nullptr, 's'},  {"ack-every", required_argument, nullptr, 'e'},
      {"slow-us", required_argument, nullptr, 'w'},     {"close-after", required_argument, nullptr, 'c'},
      {"connections", required_argument, nullptr, 'n'}, {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "m:p:b:o:rR:s:e:w:c:n:qh", longOpts, nullptr)) != -1;) {
    long v = 0;
    const auto number = [&](long min, long max) {
      // A value that is not a number or is outside [min, max] prints "bad number '...'" and makes
      // parseArgs return CLI_USAGE (exit status 2).
      return cli_parse_long(optarg, min, max, &v, 0) ? 0 : usageError(std::string("bad number '") + optarg + "'");
    };
    switch (c) {
      case 'm': if (number(INT32_MIN, INT32_MAX)) return CLI_USAGE; Mode = static_cast<int>(v); break;
      case 'p': if (number(0, 65535)) return CLI_USAGE; ListenPort = static_cast<int>(v); break;
      case 'b': BindAddr = optarg; break;
      case 'o': OutputBase = optarg; break;
      case 'r': KeepRecords = true; break;
      case 'R': if (number(0, INT64_MAX)) return CLI_USAGE; RollSize = v; break;
      case 's': if (number(0, 65535)) return CLI_USAGE; AckStatus = static_cast<int>(v); break;
      case 'e': if (number(0, INT64_MAX)) return CLI_USAGE; AckEvery = v; break;
      case 'w': if (number(0, 10000000)) return CLI_USAGE; SlowUs = static_cast<int>(v); break;
      case 'c': if (number(0, INT64_MAX)) return CLI_USAGE; CloseAfter = v; break;
      case 'n': if (number(0, INT64_MAX)) return CLI_USAGE; MaxConnections = v; break;
      case 'q': Quiet = true; break;
      // Returns at once, ignoring any options after --help.
      case 'h': help = true; return 0;
      default: return usageError("unknown option");
    }
  }
  if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
  // Any mode outside 1 to 6 is run as mode 3, and mode 5 as well, so only 1, 2, 3, 4 and 6 reach
  // the connection code.
  if (Mode < 1 || Mode > 6) Mode = 3;
  if (Mode == 5) Mode = 3;
  // Only an unset port takes the mode's default; an explicit 0 stays 0 and lets the kernel choose.
  if (ListenPort < 0) ListenPort = transferDefaultPort(Mode);
  return 0;
}

// The output files are made in BASE's directory: a missing or read-only
// one is refused before any data is taken, not found at the first record.
bool outputWritable() {
  const std::size_t slash = OutputBase.rfind('/');
  // "run" gives ".", "/run" gives "/", and "a/b/run" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : OutputBase.substr(0, slash);
  struct stat st;
  const char* why = nullptr;
  if (stat(dir.c_str(), &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    why = "not a directory";
  } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
    why = std::strerror(errno);
  }
  if (why) {
    cli_error("cannot write the output files %s.*: %s: %s", OutputBase.c_str(), dir.c_str(), why);
    return false;
  }
  return true;
}

int openListener() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("xfer-sink: socket");
    return -1;
  }
  int one = 1;
  // Lets a restarted sink bind a port whose old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(ListenPort));
  if (inet_aton(BindAddr.c_str(), &sa.sin_addr) == 0) {
    cli_error("bad bind address %s", BindAddr.c_str());
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 8) < 0) {
    cli_error("cannot listen on %s port %d: %s", BindAddr.c_str(), ListenPort, std::strerror(errno));
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  // With port 0 only getsockname tells the chosen port; tests read it from this line.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  say("xfer-sink: listening on port %d\n", ntohs(sa.sin_port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("xfer-sink");
  bool help = false;
  if (int status = parseArgs(argc, argv, help); status != 0) return status;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread is made, so every thread inherits the mask and only sigwait takes
  // the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Also covers writes to stdout after its reader went away.
  std::signal(SIGPIPE, SIG_IGN);
  // Checked before the listener opens, so a bad output directory ends with status 1 before any
  // port is printed.
  if (!OutputBase.empty() && !outputWritable()) return 1;
  const int lfd = openListener();
  if (lfd < 0) return 1;
  std::thread(signalThread, set).detach();

  // id counts accepted connections only; after MaxConnections of them the loop stops accepting and
  // waits for those to end.
  for (unsigned long long id = 1; MaxConnections == 0 || static_cast<long long>(id) <= MaxConnections;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted or aborted accept is retried without using up a connection number.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("xfer-sink: accept");
      return 1;
    }
    TotalConnections.fetch_add(1);
    if (!Quiet) say("xfer-sink: connection %llu from %s port %d\n", id, inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    startConnection(fd, id);
    ++id;
  }
  // The summary and exit status come only after every connection thread has finished.
  waitConnections();
  printSummary();
  return exitStatus();
}
