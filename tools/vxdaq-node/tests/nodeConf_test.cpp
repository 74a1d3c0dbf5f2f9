// The node configuration file and the configuration it names, parsed and
// refused line by line; vxdaq-node applying a configuration, starting each
// exec and stopping it on a simulated node, as the service units do.
#include "tools/vxdaq-node/nodeConf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "control/runControl.h"
#include "netvar/netVar.h"
#include "testkit/testkit.h"

namespace {

// A text refused, and the start of the message that says why.
struct RefusalCase {
  const char* name;
  const char* text;
  const char* error;
};

// Gone, or a zombie nobody has reaped yet (the exec is not our child).
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t paren = text.rfind(')');
  return !stat || paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0;
}

TEST(NodeConf, DefaultsFollowTheNodeAndItsStateDirectory) {
  NodeConf conf;
  std::string error;
  ASSERT_EQ(nodeconf_parse("# nothing but a comment\n\n", "lab1", "/etc/vxdaq", &conf, &error), 0) << error;
  EXPECT_EQ(conf.program, "readout");
  EXPECT_FALSE(conf.simulate);
  EXPECT_EQ(conf.shm_dir, "/run/vxdaq/lab1");
  EXPECT_EQ(conf.logger, "/var/lib/vxdaq/lab1/logger");
  EXPECT_EQ(conf.run_database, "/var/lib/vxdaq/lab1/runs.db");
  EXPECT_EQ(conf.web_token_file, "/var/lib/vxdaq/lab1/web.token");
  EXPECT_EQ(conf.sink_output, "/var/lib/vxdaq/lab1/data");
  EXPECT_EQ(conf.web_port, 8080);
  EXPECT_EQ(conf.sink_mode, 3);
  EXPECT_EQ(conf.sink_port, -1) << "the transfer mode's port";

  ASSERT_EQ(nodeconf_parse("program = merger   # the time-stamp merger\n"
                           " simulate=yes\n"
                           "shm_dir = system\n"
                           "state_dir = state\n"
                           "config = lab1.netvars\n"
                           "web_port = 0\n"
                           "web_bind = 0.0.0.0\n"
                           "sink_port = 10400\n"
                           "sink_mode = 1\n"
                           "exec_timeout = 2.5\n",
                           "lab1", "/etc/vxdaq", &conf, &error),
            0)
      << error;
  EXPECT_EQ(conf.program, "merger");
  EXPECT_TRUE(conf.simulate);
  EXPECT_EQ(conf.shm_dir, "");  // the system's shared memory
  EXPECT_EQ(conf.state_dir, "/etc/vxdaq/state");
  EXPECT_EQ(conf.logger, "/etc/vxdaq/state/logger");
  EXPECT_EQ(conf.config, "/etc/vxdaq/lab1.netvars");
  EXPECT_EQ(conf.web_port, 0);
  EXPECT_EQ(conf.web_bind, "0.0.0.0");
  EXPECT_EQ(conf.sink_port, 10400);
  EXPECT_EQ(conf.sink_mode, 1);
  EXPECT_DOUBLE_EQ(conf.exec_timeout, 2.5);
  auto env = nodeconf_environment(conf);
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"VXDAQ_SHM_DIR", ""}));
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"VXDAQ_SIM", "1"}));
}

// A mistake stops the node with the line that holds it, never a start on
// defaults.
TEST(NodeConf, RefusesWhatItCannotTakeWithTheLine) {
  static constexpr RefusalCase cases[] = {
      {"unknown key", "program = readout\nweb_prot = 80\n", "2: unknown key \"web_prot\""},
      {"twice", "web_port = 80\nweb_port = 81\n", "2: \"web_port\" given twice"},
      {"no equals", "\n\nprogram readout\n", "3: expected \"key = value\""},
      {"program", "program = vxreadout\n", "1: program: \"vxreadout\" is not readout or merger"},
      {"flag", "simulate = 1\n", "1: simulate: \"1\" is not yes or no"},
      {"port range", "web_port = 65536\n", "1: web_port: \"65536\" is not a port"},
      {"port text", "sink_port = 80x\n", "1: sink_port: \"80x\" is not a port"},
      {"mode", "sink_mode = 7\n", "1: sink_mode: \"7\" is not a mode 1 to 6"},
      {"timeout", "exec_timeout = 0\n", "1: exec_timeout: \"0\" is not seconds above 0"},
  };
  for (const RefusalCase& c : cases) {
    NodeConf conf;
    conf.web_port = 1234;
    std::string error;
    EXPECT_EQ(nodeconf_parse(c.text, "n", "/d", &conf, &error), -1) << c.name;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(conf.web_port, 1234) << c.name << ": a refused file leaves the settings alone";
  }
  for (const char* bad : {"", ".hidden", "a/b", "lab 1"}) EXPECT_FALSE(nodeconf_valid_name(bad)) << bad;
  EXPECT_TRUE(nodeconf_valid_name("lab-1.crate_2"));
}

TEST(NodeConf, NetVarLines) {
  std::vector<NodeSetting> settings;
  std::string error;
  ASSERT_EQ(nodeconf_parse_netvars("TS_Server = \"daq # 2\"   # where the tape server runs\n"
                                   "TS_Port = 10305\n"
                                   "CrateMap[1] = 0x8000\n"
                                   "Mask = 0xFFFFFFFF\n",
                                   &settings, &error),
            0)
      << error;
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_TRUE(settings[0].is_text);
  EXPECT_EQ(settings[0].text, "daq # 2");
  EXPECT_EQ(settings[1].value, 10305);
  EXPECT_EQ(settings[2].name, "CrateMap");
  EXPECT_EQ(settings[2].index, 1);
  EXPECT_EQ(settings[2].value, 0x8000);
  EXPECT_EQ(settings[3].value, -1);
  EXPECT_EQ(settings[3].line, 4);

  static constexpr RefusalCase cases[] = {
      {"not a number", "A = 12abc\n", "1: A: \"12abc\" is neither"},
      {"too big", "A = 0x100000000\n", "1: A: \"0x100000000\" is neither"},
      {"open quote", "A = \"text\n", "1: A: a text runs"},
      {"quote inside", "A = \"a\"b\"\n", "1: A: a text runs"},
      {"long text", "A = \"0123456789012345678901234567890123456789012345678901234567890123\"\n",
       "1: A: a text is at most 63"},
      {"index", "A[x] = 1\n", "1: bad element index"},
      {"index past", "A[504] = 1\n", "1: A: element 504 is past the last, 503"},
      {"name", "B = 1\nA B = 1\n", "2: bad NetVar name"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(nodeconf_parse_netvars(c.text, &settings, &error), -1) << c.name;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
  }
}

// vxdaq-node black-box: the node's directory is this test's private one.
class VxdaqNode : public ::testing::Test {
 protected:
  std::string dir = testkit_dir();
  void write(const std::string& file, const std::string& text) { std::ofstream(dir + "/" + file) << text; }
  std::vector<int> leftovers;  // processes the exec started
  std::vector<std::string> argv(const std::string& command, const std::vector<std::string>& options) {
    std::vector<std::string> argv{testkit_program("vxdaq-node"), "--config-dir", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"lab", command});
    return argv;
  }
  TestkitResult node(const std::string& command, const std::vector<std::string>& options = {}) {
    return testkit_run(argv(command, options));
  }
  // The exec outlives vxdaq-node and would hold a captured output open:
  // "exec" writes into a file, as it writes into the journal.
  int start(const std::vector<std::string>& options, std::string* output) {
    std::string file = dir + "/exec.out";
    int status = testkit_wait_child(testkit_spawn(argv("exec", options), file), std::chrono::seconds(30));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    *output = text.str();
    return status;
  }
  void conf(const std::string& extra) {
    write("lab.conf", "simulate = yes\nshm_dir = " + dir + "\nstate_dir = state\nlogger = " + dir +
                          "/logger\nconfig = lab.netvars\n" + extra);
  }
  // The exec is not our child; a failed test must not leave it running.
  void TearDown() override {
    RcExec exec;
    if (rc_find_exec(&exec) == 0 && rc_exec_running(exec)) kill(exec.pid, SIGKILL);
    for (int pid : leftovers) kill(pid, SIGKILL);
  }
  // The merger's statistics task ends once it has seen its exec's pid go;
  // one whose exec quit before its first pass stays (the unit's control
  // group ends it), so the test ends it.
  void note_children(int pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int child; children >> child;) leftovers.push_back(child);
  }
};

TEST_F(VxdaqNode, AppliesTheNamedConfigurationWholeOrNotAtAll) {
  conf("");
  write("lab.netvars", "TS_Server = \"127.0.0.1\"\nTS_Port = 10400\nCrateMap[2] = 0x8000\n");
  TestkitResult r = node("apply");
  ASSERT_EQ(r.status, 0) << r.err;
  char server[64] = {};
  int port = 0, map = 0;
  ASSERT_EQ(readNetString("TS_Server", 0, 1, server), 0);
  ASSERT_EQ(readNetInt("TS_Port", 0, 1, &port), 0);
  ASSERT_EQ(readNetInt("CrateMap", 2, 1, &map), 0);
  EXPECT_STREQ(server, "127.0.0.1");
  EXPECT_EQ(port, 10400);
  EXPECT_EQ(map, 0x8000);
  struct stat st{};
  ASSERT_EQ(stat((dir + "/state").c_str(), &st), 0) << "the state directory is made";
  EXPECT_EQ(st.st_mode & 07777, 02770u);

  // A bad line anywhere: nothing of the file is written.
  write("lab.netvars", "TS_Port = 10500\nDACQ_TxEnable = yes\n");
  r = node("apply");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lab.netvars:2: DACQ_TxEnable"), std::string::npos) << r.err;
  ASSERT_EQ(readNetInt("TS_Port", 0, 1, &port), 0);
  EXPECT_EQ(port, 10400);

  // A logger FIFO is left as it is (opening it would wait for a reader).
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  write("lab.conf", "shm_dir = " + dir + "\nstate_dir = state\nlogger = fifo\n");
  EXPECT_EQ(node("apply").status, 0);

  write("lab.conf", "program = readout\nprogram = merger\n");
  r = node("apply");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lab.conf:2: \"program\" given twice"), std::string::npos) << r.err;
  EXPECT_EQ(node("apply", {"--no-such"}).status, 2);
}

// What the exec unit does: configuration, exec up, pid file; then its stop,
// after which the exec's exit status is 0, so that the unit does not start
// it again (this process takes the place of systemd as the exec's parent).
TEST_F(VxdaqNode, StartsEachExecAndStopsItAsQuitDoes) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* program : {"readout", "merger"}) {
    SCOPED_TRACE(program);
    conf(std::string("program = ") + program + "\n");
    write("lab.netvars", "DACQ_StatsTime = 3\nMerge_AspsInUse = 1\n");  // the merger needs an input to go
    std::string pid_file = dir + "/exec.pid";
    std::string output;
    ASSERT_EQ(start({"--pid-file", pid_file}, &output), 0) << output;
    RcExec exec;
    ASSERT_EQ(rc_find_exec(&exec), 0);
    ASSERT_TRUE(rc_exec_running(exec));
    EXPECT_EQ(rc_program_name(exec.program), std::string(program));
    int from_file = 0;
    std::ifstream(pid_file) >> from_file;
    EXPECT_EQ(from_file, exec.pid);
    int stats_time = 0;
    ASSERT_EQ(readNetInt("DACQ_StatsTime", 0, 1, &stats_time), 0);
    EXPECT_EQ(stats_time, 3);

    note_children(exec.pid);
    ASSERT_TRUE(rc_ok(rc_perform(*rc_find_action("stop"), nullptr, 5)));
    ASSERT_TRUE(rc_ok(rc_perform(*rc_find_action("go"), nullptr, 5)));
    TestkitResult going = node("apply");
    EXPECT_EQ(going.status, 1) << "nothing is loaded under a going run";
    EXPECT_NE(going.err.find("a run is going"), std::string::npos) << going.err;
    EXPECT_EQ(start({}, &output), 1) << "a second exec on the node is refused";
    EXPECT_NE(output.find("already runs"), std::string::npos) << output;

    TestkitResult r = node("stop");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testkit_wait_child(exec.pid), 0) << "exit status 0: no restart";
    int pid = -1;
    ASSERT_EQ(readNetInt("PID_EXEC", 0, 1, &pid), 0);
    EXPECT_EQ(pid, 0) << "ended as runctl quit ends it";
    r = node("stop");
    EXPECT_EQ(r.status, 0) << "nothing to stop is no failure";
    EXPECT_NE(r.out.find("no exec runs"), std::string::npos) << r.out;
  }
}

// After a crash the unit runs "exec" again on a node whose PID_EXEC still
// names the dead exec.
TEST_F(VxdaqNode, StartsAgainAfterTheExecWasKilled) {
  conf("");
  write("lab.netvars", "");
  std::string output;
  ASSERT_EQ(start({}, &output), 0) << output;
  RcExec first;
  ASSERT_EQ(rc_find_exec(&first), 0);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  ASSERT_TRUE(testkit_wait_until([&] { return gone(first.pid); }));
  ASSERT_EQ(start({}, &output), 0) << output;
  RcExec second;
  ASSERT_EQ(rc_find_exec(&second), 0);
  EXPECT_TRUE(rc_exec_running(second));
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(node("stop").status, 0);
}

// The web and sink services: vxdaq-node becomes the program, with the
// node's settings as its arguments and environment.
TEST_F(VxdaqNode, RunsTheWebPageAndTheTapeServer) {
  struct Case {
    const char* command;
    const char* listening;  // what the program prints once it serves
    const char* made;       // what it made from the node's settings
  };
  static constexpr Case cases[] = {
      {"web", "dacqweb: serving http://127.0.0.1:", "state/web.token"},
      {"sink", "xfer-sink: listening on port ", "state/data"},
  };
  conf("web_port = 0\nsink_port = 0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string file = dir + "/" + c.command + ".out";
    pid_t pid = testkit_spawn(argv(c.command, {}), file);
    ASSERT_GT(pid, 0);
    auto text = [&] {
      std::ifstream in(file);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
    };
    bool serving = testkit_wait_until([&] { return text().find(c.listening) != std::string::npos; });
    kill(pid, SIGTERM);
    EXPECT_EQ(testkit_wait_child(pid), 0) << text();
    ASSERT_TRUE(serving) << text();
    struct stat st{};
    EXPECT_EQ(stat((dir + "/" + c.made).c_str(), &st), 0) << c.made;
  }
}

}  // namespace
