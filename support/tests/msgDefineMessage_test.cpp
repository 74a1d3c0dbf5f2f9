// Logger messages: the record on the sink byte for byte, the failure to open
// the sink, and whole records from concurrent threads and processes.
#include "support/msgDefineMessage.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A missing file reads as empty, so a size taken before the first message is 0.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sink_path() { return testkit_dir() + "/logger"; }

// The record built independently of the module, as the consumer expects it.
Bytes expected_record(std::uint32_t first, std::uint32_t source, std::uint32_t level, const std::string& text) {
  Bytes r(MSG_RECORD_SIZE, 0);
  // Three fields written high byte first: 0x01020304 gives 01 02 03 04; bytes 12-15 and the text's
  // tail stay zero from the vector's fill.
  for (auto [offset, value] : {std::pair{0, first}, {4, source}, {8, level}}) {
    r[offset] = static_cast<unsigned char>(value >> 24);
    r[offset + 1] = static_cast<unsigned char>(value >> 16);
    r[offset + 2] = static_cast<unsigned char>(value >> 8);
    r[offset + 3] = static_cast<unsigned char>(value);
  }
  // At most 99 characters, so byte 115 is always the text's zero.
  std::memcpy(&r[16], text.data(), std::min<size_t>(text.size(), 99));
  return r;
}

struct RecordCase {
  const char* name;
  int first;
  int source;
  int level;
  std::string text;
  // The text expected on the sink once it is cut.
  std::string recorded;
};

TEST(msgDefineMessage, RecordsAreByteExact) {
  const std::string t150(150, 'x');
  // The 99th character is 'Z', so a text cut one character short would show.
  const std::string t99 = std::string(98, 'a') + "Z";
  // In this order: a short text after a long one must not carry its tail.
  const std::vector<RecordCase> cases = {
      {"text of 150 characters cut to 99", 0, 9, 5, t150, t150.substr(0, 99)},
      {"short text after a long one", 0, 9, 3, "Connected to tape port 5000", "Connected to tape port 5000"},
      {"exactly 99 characters kept", 0, 11, 4, t99, t99},
      {"100 characters lose the last", 0, 11, 4, t99 + "!", t99},
      {"empty text", 0, 9, 2, "", ""},
      {"fields are big-endian", 0x01020304, 0x0A0B0C0D, 0x7F, "x", "x"},
      {"negative first", -1, 9, 3, "neg", "neg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Other tests append to the same sink, so only the bytes this call adds are compared.
    size_t before = read_file(sink_path()).size();
    ASSERT_EQ(msgDefineMessage(c.first, c.source, c.level, 0, c.text.c_str()), 0);
    Bytes all = read_file(sink_path());
    ASSERT_EQ(all.size(), before + MSG_RECORD_SIZE);
    Bytes got(all.begin() + static_cast<long>(before), all.end());
    // The casts turn a first of -1 into 0xFFFFFFFF, as the record carries it.
    EXPECT_EQ(got, expected_record(static_cast<std::uint32_t>(c.first), static_cast<std::uint32_t>(c.source),
                                   static_cast<std::uint32_t>(c.level), c.recorded));
  }
}

TEST(msgDefineMessage, ReservedArgumentIsIgnoredAndErrnoKept) {
  size_t before = read_file(sink_path()).size();
  // errno is set beforehand to show that a successful call leaves it alone; the reserved
  // 0x55AA55AA must not reach bytes 12-15.
  errno = ENOSPC;
  ASSERT_EQ(msgDefineMessage(0, 9, 5, 0x55AA55AA, "Error: disk full"), 0);
  EXPECT_EQ(errno, ENOSPC);
  Bytes all = read_file(sink_path());
  Bytes got(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(got, expected_record(0, 9, 5, "Error: disk full"));
}

TEST(msgDefineMessage, NullTextIsAnEmptyMessage) {
  size_t before = read_file(sink_path()).size();
  ASSERT_EQ(msgDefineMessage(0, 9, 3, 0, nullptr), 0);
  Bytes all = read_file(sink_path());
  Bytes got(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(got, expected_record(0, 9, 3, ""));
}

TEST(msgDefineMessage, MissingSinkIsReportedOnceAndEveryMessageFails) {
  // A fresh process keeps the changed VXDAQ_LOGGER and the once-only report away from other tests.
  testkit_in_fresh_process([] {
    std::string missing = testkit_dir() + "/no-such-logger";
    setenv("VXDAQ_LOGGER", missing.c_str(), 1);
    std::array<int, 3> results{};
    std::string out = testkit_capture_stdout([&] {
      for (int& r : results) r = msgDefineMessage(0, 9, 5, 0, "lost");
    });
    // Three failing messages print one line between them; errno 2 is ENOENT.
    if (out != "Logger open failed with errno 2\n") {
      std::fprintf(stderr, "printed: [%s]\n", out.c_str());
      return 1;
    }
    for (int r : results)
      if (r != -1) {
        std::fprintf(stderr, "a message returned %d\n", r);
        return 1;
      }
    // The writer must not create a sink that is missing.
    if (access(missing.c_str(), F_OK) == 0) {
      std::fprintf(stderr, "the sink was created\n");
      return 1;
    }
    return 0;
  });
}

TEST(msgDefineMessage, InitialiseReportsTheFailure) {
  testkit_in_fresh_process([] {
    setenv("VXDAQ_LOGGER", "/nonexistent-dir/logger", 1);
    int first = 0;
    // msgInitialise itself returns -1 and prints the same line.
    std::string out = testkit_capture_stdout([&] { first = msgInitialise(); });
    if (first != -1 || out != "Logger open failed with errno 2\n") {
      std::fprintf(stderr, "msgInitialise %d printed [%s]\n", first, out.c_str());
      return 1;
    }
    return 0;
  });
}

// Decodes "<writer> <n> <padding>" texts and checks every writer's messages
// arrived whole, once each, in the order the writer sent them.
void expect_whole_records(const Bytes& sink, size_t from, int writers, int per_writer) {
  // The sink grew by exactly the records sent, so none is missing or extra.
  ASSERT_EQ(sink.size() - from, MSG_RECORD_SIZE * static_cast<size_t>(writers * per_writer));
  std::vector<int> next(static_cast<size_t>(writers), 0);
  for (size_t at = from; at < sink.size(); at += MSG_RECORD_SIZE) {
    const unsigned char* r = &sink[at];
    // Source 9 and level 3 are what every writer here sends.
    ASSERT_EQ(be::load32(r + 4), 9u);
    ASSERT_EQ(be::load32(r + 8), 3u);
    int writer = -1, n = -1, pad = 0;
    const char* text = reinterpret_cast<const char*>(r + 16);
    // %n stores the offset just past the second number and its spaces, where the padding starts;
    // both numbers must match.
    ASSERT_EQ(std::sscanf(text, "%d %d %n", &writer, &n, &pad), 2) << text;
    ASSERT_TRUE(writer >= 0 && writer < writers) << text;
    // Each writer's n must come in order 0, 1, 2 and so on, so a lost, doubled or reordered record
    // fails.
    ASSERT_EQ(n, next[static_cast<size_t>(writer)]) << text;
    next[static_cast<size_t>(writer)]++;
    // The padding length is derived from n: a torn record would not match.
    std::string padding(text + pad);
    // n = 125 gives 5 'p's; a record mixing two writes would not match its own number.
    ASSERT_EQ(padding, std::string(static_cast<size_t>(n % 60), 'p')) << text;
  }
}

std::string numbered_text(int writer, int n) {
  // Writer 3, n 61 gives "3 61 p"; at most 59 'p's keep every text here within the 99 characters
  // kept.
  return std::to_string(writer) + " " + std::to_string(n) + " " + std::string(static_cast<size_t>(n % 60), 'p');
}

TEST(msgDefineMessage, ConcurrentThreadsWriteWholeRecords) {
  // 8 threads of 1000 messages: 8000 records, 928000 bytes.
  constexpr int threads = 8, per_thread = 1000;
  size_t before = read_file(sink_path()).size();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([t] {
      for (int n = 0; n < per_thread; n++) EXPECT_EQ(msgDefineMessage(0, 9, 3, 0, numbered_text(t, n).c_str()), 0);
    });
  for (auto& th : pool) th.join();
  expect_whole_records(read_file(sink_path()), before, threads, per_thread);
}

TEST(msgDefineMessage, SeveralProcessesAppendWholeRecords) {
  constexpr int processes = 4, per_process = 200;
  size_t before = read_file(sink_path()).size();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; p++)
    children.push_back(testkit_fork([p] {
      for (int n = 0; n < per_process; n++)
        if (msgDefineMessage(0, 9, 3, 0, numbered_text(p, n).c_str()) != 0) return 1;
      return 0;
    }));
  for (pid_t pid : children) EXPECT_EQ(testkit_wait_child(pid), 0);
  expect_whole_records(read_file(sink_path()), before, processes, per_process);
}

// A FIFO nobody drains must not stall the program that logs: once it is
// full, messages fail instead of blocking.
TEST(msgDefineMessage, FullFifoFailsInsteadOfBlocking) {
  testkit_in_fresh_process([] {
    std::string fifo = testkit_dir() + "/logger.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return 2;
    setenv("VXDAQ_LOGGER", fifo.c_str(), 1);
    // If a write blocked on the full FIFO, the alarm's signal ends the process after 20 s instead
    // of hanging the run.
    alarm(20);  // a blocking write would otherwise hang here
    int written = 0;
    while (msgDefineMessage(0, 9, 3, 0, numbered_text(0, written).c_str()) == 0) {
      // Bounded so that a FIFO that never fills cannot loop forever.
      if (++written > 100000) {
        std::fprintf(stderr, "the FIFO never filled\n");
        return 1;
      }
    }
    // What did get in is whole records, in order.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    Bytes got;
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    // Exactly the written records' bytes: a failed message left no part of a record in the FIFO.
    if (got.size() != static_cast<size_t>(written) * MSG_RECORD_SIZE) {
      std::fprintf(stderr, "%zu bytes for %d records\n", got.size(), written);
      return 1;
    }
    for (int i = 0; i < written; i++) {
      // The text is zero-terminated within its 100-byte field.
      std::string text(reinterpret_cast<const char*>(&got[static_cast<size_t>(i) * MSG_RECORD_SIZE + 16]));
      if (text != numbered_text(0, i)) {
        std::fprintf(stderr, "record %d reads [%s]\n", i, text.c_str());
        return 1;
      }
    }
    // Drained, it takes messages again.
    return msgDefineMessage(0, 9, 3, 0, "after drain") == 0 ? 0 : 3;
  });
}

}  // namespace
