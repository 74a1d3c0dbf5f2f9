// Test support: private directory per test process, program runner, children.
#include "testkit/testkit.h"

#include <cerrno>
#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string testkit_private_dir;
// Only the process that created the directory removes it at exit.
pid_t testkit_owner_pid = 0;

int testkit_remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void testkit_cleanup() {
  if (getpid() == testkit_owner_pid && !testkit_private_dir.empty())
    nftw(testkit_private_dir.c_str(), testkit_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

int testkit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal reads as 128 plus the signal number, e.g. 137 for SIGKILL.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

const std::string& testkit_dir() {
  // Created on the first call only; later callers get the same path, and the variables set below
  // point the code under test at it.
  if (testkit_private_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxdaq-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    testkit_private_dir = templ;
    testkit_owner_pid = getpid();
    setenv("VXDAQ_SHM_DIR", templ.c_str(), 1);
    setenv("VXDAQ_LOGGER", (templ + "/logger").c_str(), 1);
    setenv("VXDAQ_SIM", "1", 1);
    setenv("VXDAQ_DATA_DIR", templ.c_str(), 1);  // raw data files of the test's execs
    setenv("VXDAQ_RUNDB", (templ + "/runs.sqlite").c_str(), 1);
    std::atexit(testkit_cleanup);
    // An empty logger sink, so that logger messages of the code under test
    // land in the private directory instead of failing to open.
    int fd = open((templ + "/logger").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  return testkit_private_dir;
}

std::vector<std::string> testkit_node_objects() {
  std::vector<std::string> names;
  DIR* dir = opendir(testkit_dir().c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Only entries prefixed NetVar_ or Sim count; the logger, stdout and database files are left
    // out.
    if (name.starts_with("NetVar_") || name.starts_with("Sim")) names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string testkit_program(const std::string& name) {
  const char* bin = std::getenv("VXDAQ_BIN");
  return std::string(bin && *bin ? bin : "build/bin") + "/" + name;
}

std::string testkit_capture_stdout(const std::function<void()>& fn) {
  std::string path = testkit_dir() + "/stdout";
  // Flushing before the redirect sends earlier buffered output to the old stdout; flushing after
  // fn puts fn's output into the file before fd 1 is restored.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(fd, 1);
  close(fd);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void testkit_in_fresh_process(const std::function<int()>& fn) {
  // The threadsafe style runs fn in a newly executed copy of the test binary rather than a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(fn()), testing::ExitedWithCode(0), "");
}

pid_t testkit_spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Flushes every stream so the child does not write out a copy of the parent's buffered output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Exit code 127 marks a failed redirect or exec in the child.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

pid_t testkit_fork(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int testkit_wait_child(pid_t pid, std::chrono::milliseconds deadline) {
  int status = 0;
  // Polls without blocking until the child is reaped; on timeout the child is killed and reaped,
  // and -1 is returned.
  bool done = testkit_wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (done) return testkit_status(status);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TestkitResult testkit_run(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds deadline) {
  TestkitResult result;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 every pipe end is closed, so the parent's reads see end of file once the child
    // exits.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's ends; otherwise its reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  // Closing stdin gives the child end of file after the input.
  close(in[1]);
  auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // a signal for the test itself
    if (ready <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Waits at least 100 ms even when the deadline is spent, before killing the child.
  result.status = testkit_wait_child(pid, std::max(left, std::chrono::milliseconds(100)));
  return result;
}
