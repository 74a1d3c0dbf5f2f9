// vxdaq-node: starts and stops the services of one node from its
// configuration file (tools/vxdaq-node/nodeConf.h). The systemd units
// vxdaq-exec@, vxdaq-web@ and vxdaq-sink@ run it with their instance name,
// so every service reads the file the same way; the programs it starts are
// the ones in its own directory, wherever the package put them.
//
// DESIGN: "exec" returns only once the exec task has published its pid
// (runctl wait's condition), and then writes that pid into --pid-file: the
// exec unit is Type=forking, so systemd takes the exec itself as the main
// process (its exit status decides the restart) and the unit counts as
// started when a request could be served. The readout's launcher forks the
// exec and exits; the merger is started in the foreground mode (-f -s) in a
// child of ours, which then outlives us. "web" and "sink" replace themselves
// with dacqweb and xfer-sink.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>

#include "control/runControl.h"
#include "tools/cli/cli.h"
#include "tools/vxdaq-node/nodeConf.h"

namespace {

constexpr const char* VXNODE_USAGE =
    "NAME\n"
    "    vxdaq-node - start the services of one node from /etc/vxdaq/NODE.conf\n"
    "\n"
    "SYNOPSIS\n"
    "    vxdaq-node [--config-dir DIR] [--pid-file FILE] NODE COMMAND\n"
    "\n"
    "DESCRIPTION\n"
    "    Reads DIR/NODE.conf (default DIR /etc/vxdaq), sets VXDAQ_SHM_DIR,\n"
    "    VXDAQ_LOGGER, VXDAQ_RUNDB and VXDAQ_SIM as it says, creates the\n"
    "    node's directories (group-writable) and the logger file when missing,\n"
    "    then:\n"
    "\n"
    "    show    prints every setting, defaults filled in\n"
    "    apply   loads the configuration the file names (config = FILE) into\n"
    "            the node's NetVars; refused while a run is going\n"
    "    exec    apply, then starts the exec (vxreadout, or tsmerger -f -s),\n"
    "            waits up to exec_timeout seconds until it has published its\n"
    "            pid, writes that pid into FILE (--pid-file) and exits 0\n"
    "    web     runs dacqweb with the node's web_port, web_bind and\n"
    "            web_token_file\n"
    "    sink    runs xfer-sink with the node's sink_mode, sink_port and\n"
    "            sink_bind, writing into sink_output/run-<UTC time of start>\n"
    "    stop    ends the exec as runctl quit does (nothing to do when none\n"
    "            runs)\n"
    "\n"
    "    The programs are taken from the directory of vxdaq-node itself.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success; 1 a failure (the file, a directory, the configuration,\n"
    "    the exec that did not come up); 2 a usage error.\n";

// --- Module state (main thread only) ----------------------------------------
std::string g_bindir;       // directory of this program
pid_t g_child = -1;         // exec: the program we started
int g_child_status = -1;    // its wait status once it has ended

std::string node_bindir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = 0;
  std::string path(self);
  return path.substr(0, path.rfind('/'));
}

// mkdir -p; directories made here are group-writable and pass their group
// on (the services share the node's files through their group).
int node_make_dirs(const std::string& path) {
  if (path.empty()) return 0;
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 02770) == 0)
      chmod(part.c_str(), 02770);  // the umask must not take the group's rights
    else if (errno != EEXIST)
      return cli_fail("mkdir(%s) failed: %s", part.c_str(), std::strerror(errno));
  }
  return 0;
}

int node_environment(const NodeConf& conf) {
  for (const auto& [name, value] : nodeconf_environment(conf)) {
    int status = value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    if (status != 0) return cli_fail("setenv(%s) failed: %s", name.c_str(), std::strerror(errno));
  }
  return 0;
}

// The directories of the node and its logger file, so that the programs
// find what they expect.
int node_prepare(const NodeConf& conf) {
  if (node_make_dirs(conf.state_dir) != 0 || node_make_dirs(conf.shm_dir) != 0) return CLI_FAILURE;
  if (conf.logger.rfind("/dev/", 0) != 0) {
    size_t slash = conf.logger.rfind('/');
    if (slash != std::string::npos && slash > 0 && node_make_dirs(conf.logger.substr(0, slash)) != 0)
      return CLI_FAILURE;
    // Only made when missing: opening an existing FIFO would wait for its reader.
    int fd = open(conf.logger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0 && errno != EEXIST) return cli_fail("open(%s) failed: %s", conf.logger.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
  }
  return 0;
}

int node_load(const NodeConf& conf) {
  std::string error;
  if (nodeconf_load_config(conf, g_bindir, &error) != 0) return cli_fail("%s", error.c_str());
  if (!conf.config.empty()) std::printf("vxdaq-node: %s loaded\n", conf.config.c_str());
  return 0;
}

// A configuration changes nothing under a going run (runctl config load
// refuses it the same way).
int node_refuse_while_going() {
  RcStatus status;
  if (rc_read_status(&status) == 0 && !status.stale() && status.state == 2)
    return cli_fail("a run is going on this node (exec %d): stop it first", status.exec.pid);
  return 0;
}

// Ends rc_wait_exec's wait once the program we started has failed.
bool node_child_failed() {
  if (g_child_status < 0) {
    int status = 0;
    if (waitpid(g_child, &status, WNOHANG) == g_child) g_child_status = status;
  }
  return g_child_status >= 0 && !(WIFEXITED(g_child_status) && WEXITSTATUS(g_child_status) == 0);
}

int node_write_pid_file(const std::string& path, int pid) {
  std::string temporary = path + ".new";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) return cli_fail("fopen(%s) failed: %s", temporary.c_str(), std::strerror(errno));
  std::fprintf(f, "%d\n", pid);
  if (std::fclose(f) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
    return cli_fail("writing %s failed: %s", path.c_str(), std::strerror(errno));
  return 0;
}

int node_exec(const NodeConf& conf, const std::string& pid_file) {
  if (node_prepare(conf) != 0) return CLI_FAILURE;
  // Nothing is loaded into the node of an exec that runs.
  RcExec running;
  if (rc_find_exec(&running) == 0 && rc_exec_running(running))
    return cli_fail("the exec %d (%s) already runs on this node", running.pid, rc_program_name(running.program));
  if (node_load(conf) != 0) return CLI_FAILURE;
  bool merger = conf.program == "merger";
  std::string program = g_bindir + (merger ? "/tsmerger" : "/vxreadout");
  std::fflush(nullptr);
  g_child = fork();
  if (g_child < 0) return cli_fail("fork() failed: %s", std::strerror(errno));
  if (g_child == 0) {
    // Any argument keeps the readout's output on ours (the journal);
    // -f keeps the merger's, -s adds its statistics task.
    if (merger)
      execl(program.c_str(), "tsmerger", "-f", "-s", static_cast<char*>(nullptr));
    else
      execl(program.c_str(), "vxreadout", "service", static_cast<char*>(nullptr));
    std::fprintf(stderr, "vxdaq-node: execl(%s) failed: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
  }
  rc_set_wait_check(node_child_failed);
  RcExec exec = rc_wait_exec(conf.exec_timeout);
  rc_set_wait_check(nullptr);
  if (!rc_exec_running(exec)) {
    if (g_child_status >= 0)
      return cli_fail("%s ended with status %d before its exec came up", program.c_str(),
                      WIFEXITED(g_child_status) ? WEXITSTATUS(g_child_status) : 128 + WTERMSIG(g_child_status));
    return cli_fail("no exec came up within %g s (%s)", conf.exec_timeout, rc_life_text(exec.life));
  }
  // The readout's launcher exits once it has forked the exec: collect it.
  if (exec.pid != g_child && g_child_status < 0) waitpid(g_child, &g_child_status, 0);
  std::printf("vxdaq-node: %s exec %d runs on node %s\n", rc_program_name(exec.program), exec.pid, conf.node.c_str());
  return pid_file.empty() ? 0 : node_write_pid_file(pid_file, exec.pid);
}

int node_run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = g_bindir + "/" + program;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(path.c_str(), argv.data());
  return cli_fail("execv(%s) failed: %s", path.c_str(), std::strerror(errno));
}

int node_web(const NodeConf& conf) {
  if (node_prepare(conf) != 0) return CLI_FAILURE;
  size_t slash = conf.web_token_file.rfind('/');
  if (slash != std::string::npos && slash > 0 && node_make_dirs(conf.web_token_file.substr(0, slash)) != 0)
    return CLI_FAILURE;
  return node_run("dacqweb", {"--port", std::to_string(conf.web_port), "--bind", conf.web_bind, "--token-file",
                              conf.web_token_file});
}

// Each start writes files of its own: a restart never writes over what an
// earlier one received.
int node_sink(const NodeConf& conf) {
  if (node_make_dirs(conf.sink_output) != 0) return CLI_FAILURE;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::vector<std::string> args{"--mode", std::to_string(conf.sink_mode), "--output",
                                conf.sink_output + "/run-" + stamp};
  if (conf.sink_port >= 0) args.insert(args.end(), {"--port", std::to_string(conf.sink_port)});
  if (!conf.sink_bind.empty()) args.insert(args.end(), {"--bind", conf.sink_bind});
  return node_run("xfer-sink", args);
}

int node_stop(const NodeConf& conf) {
  RcExec exec;
  if (rc_find_exec(&exec) != 0 || !rc_exec_running(exec)) {
    std::printf("vxdaq-node: no exec runs on node %s\n", conf.node.c_str());
    return 0;
  }
  RcResult result = rc_quit(30);
  if (!rc_ok(result))
    return cli_fail("quit of the exec %d: %s%s%s", exec.pid, rc_outcome_name(result.outcome),
                    result.reason.empty() ? "" : ": ", result.reason.c_str());
  std::printf("vxdaq-node: the exec %d has quit\n", exec.pid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("vxdaq-node");
  std::string dir = "/etc/vxdaq", pid_file;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(VXNODE_USAGE, stdout);
      return 0;
    }
    if ((arg == "--config-dir" || arg == "--pid-file") && i + 1 < argc) {
      (arg == "--config-dir" ? dir : pid_file) = argv[++i];
      continue;
    }
    return cli_usage_error("unknown option or missing value: %s", arg.c_str());
  }
  if (argc - i != 2) return cli_usage_error("expected NODE COMMAND");
  // The file's relative paths start at its directory, so that one is made absolute.
  if (dir[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return cli_fail("getcwd() failed: %s", std::strerror(errno));
    dir = std::string(cwd) + "/" + dir;
  }
  std::string node = argv[i], command = argv[i + 1];
  static constexpr const char* commands[] = {"show", "apply", "exec", "web", "sink", "stop"};
  bool known = false;
  for (const char* c : commands) known = known || command == c;
  if (!known) return cli_usage_error("unknown command \"%s\"", command.c_str());

  NodeConf conf;
  std::string error;
  if (nodeconf_read(dir, node, &conf, &error) != 0) return cli_fail("%s", error.c_str());
  g_bindir = node_bindir();
  if (command == "show") {
    std::fputs(nodeconf_format(conf).c_str(), stdout);
    return 0;
  }
  if (node_environment(conf) != 0) return CLI_FAILURE;
  if (command == "apply")
    return node_prepare(conf) != 0 || node_refuse_while_going() != 0 ? CLI_FAILURE : node_load(conf);
  if (command == "exec") return node_exec(conf, pid_file);
  if (command == "web") return node_web(conf);
  if (command == "sink") return node_sink(conf);
  return node_stop(conf);
}
