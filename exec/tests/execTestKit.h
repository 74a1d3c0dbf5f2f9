// Helpers of the exec tests (also used by the readout's exec tests): the
// logger records a test process wrote, and a child process whose standard
// output is kept in a file so fatal paths can be checked line by line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/byteorder.h"
#include "support/msgDefineMessage.h"
#include "testkit/testkit.h"

struct LogRecord {
  int source = 0;
  int level = 0;
  std::string text;
};

inline std::string exec_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records in this test process's logger sink, oldest first.
inline std::vector<LogRecord> exec_log_records() {
  std::string bytes = exec_read_file(msgSinkPath());
  std::vector<LogRecord> records;
  for (std::size_t at = 0; at + MSG_RECORD_SIZE <= bytes.size(); at += MSG_RECORD_SIZE) {
    const auto* record = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    LogRecord r;
    r.source = static_cast<int>(be::load32(record + 4));
    r.level = static_cast<int>(be::load32(record + 8));
    r.text = reinterpret_cast<const char*>(record + MSG_TEXT_OFFSET);
    records.push_back(r);
  }
  return records;
}

// Empties the sink (records are appended, so the next ones start it again).
inline void exec_log_clear() { truncate(msgSinkPath(), 0); }

inline std::vector<std::string> exec_log_texts() {
  std::vector<std::string> texts;
  for (const LogRecord& r : exec_log_records()) texts.push_back(r.text);
  return texts;
}

struct ExecChildResult {
  int status = -1;  // exit status, 128 + signal, -1 when it had to be killed
  std::string out;
};

// Runs fn in a forked child with its standard output in a file; the child
// exits with fn's result unless fn ends the process itself.
inline ExecChildResult exec_run_child(const std::function<int()>& fn,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  static int serial = 0;
  std::string path = testkit_dir() + "/child-out-" + std::to_string(++serial);
  std::fflush(nullptr);
  pid_t pid = testkit_fork([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 100;
    dup2(fd, STDOUT_FILENO);
    close(fd);
    int result = fn();
    std::fflush(nullptr);
    return result;
  });
  ExecChildResult result;
  result.status = testkit_wait_child(pid, deadline);
  result.out = exec_read_file(path);
  return result;
}
