// Test helper: runs xfer-sink as a child process on a port of its own choice
// (port 0), its output in a file of the test's private directory.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testkit/testkit.h"

class SinkProcess {
 public:
  // Starts xfer-sink with the extra arguments and waits for its port.
  explicit SinkProcess(const std::vector<std::string>& args, const std::string& tag = "sink") {
    log_ = testkit_dir() + "/" + tag + ".out";
    std::vector<std::string> argv = {testkit_program("xfer-sink"), "--port", "0", "--bind", "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const std::regex line("listening on port ([0-9]+)");
    testkit_wait_until([&] {
      std::smatch m;
      const std::string out = output();
      if (!std::regex_search(out, m, line)) return false;
      port_ = std::stoi(m[1]);
      return true;
    });
  }
  ~SinkProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      testkit_wait_child(pid_);
    }
  }

  int port() const { return port_; }
  std::string output() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits for the sink to end (it does after --connections N); exit status.
  int wait() {
    const int status = testkit_wait_child(pid_);
    pid_ = -1;
    return status;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
