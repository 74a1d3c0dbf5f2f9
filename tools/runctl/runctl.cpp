// runctl: the run-control agent from the shell. It drives the exec task of
// the readout the way the run control does: text into EXEC_Parameter when
// the action takes one, the code into EXEC_Action, SIGUSR1 or SIGUSR2 to the
// process in PID_EXEC, then a bounded wait until the exec writes 0 back, and
// the reply (EXEC_Parameter text or EXEC_Response bytes) printed. It also
// writes and reads the string NetVars that nvctl, which handles integers
// only, cannot reach.
//
// DESIGN: EXEC_Action is the only handshake between this process and the
// exec; both write it as one word without the lock (the exec through its
// view). A code is written only while EXEC_Action reads 0, and the code of a
// signal that could not be sent, or of an exec that ended, is taken back, so
// a failed request never leaves a code nobody will answer. A code whose
// signal went out stays when the deadline passes: the exec has it counted
// and may still answer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netvar/netVar.h"
#include "tools/cli/cli.h"

namespace {

constexpr const char* RUNCTL_USAGE =
    "NAME\n"
    "    runctl - drive the readout's exec task and set its string NetVars\n"
    "\n"
    "SYNOPSIS\n"
    "    runctl [--timeout SECONDS] COMMAND [ARGUMENTS]\n"
    "\n"
    "DESCRIPTION\n"
    "    Works on the node of VXDAQ_SHM_DIR (the system's shared memory when\n"
    "    unset). An action request writes its text into EXEC_Parameter (when\n"
    "    it takes one), its code into EXEC_Action, sends SIGUSR1 or SIGUSR2 to\n"
    "    the exec in PID_EXEC and waits until the exec has written 0 back into\n"
    "    EXEC_Action. A request waits first for an earlier action to finish.\n"
    "\n"
    "RUN STATE (SIGUSR1)\n"
    "    setup          set up the bridge and the spectra (code 3)\n"
    "    stop           stop the run, ship the last block (code 1)\n"
    "    go             start a run; only from the stopped state (code 2)\n"
    "    flush          drain the bridge of a going run (code 15)\n"
    "    reset          reset the bridge (code 9)\n"
    "    These print the published state afterwards (\"DACQ_State: 1 (stopped)\")\n"
    "    and fail when the exec left the state where the action does not take\n"
    "    it: go right after start-up, set up or flush in the wrong state.\n"
    "    zero           zero the bridge (code 6)\n"
    "    clear-stats    clear the statistics counters (code 7)\n"
    "    get-spectrum NAME      map the spectrum NAME (code 10)\n"
    "    release-spectrum NAME  release the spectrum NAME (code 11)\n"
    "    release-spectra        release every spectrum (code 8)\n"
    "\n"
    "STREAMS, FILES, EVENTS (SIGUSR2)\n"
    "    pause          pause or resume the readout (toggle, code 7)\n"
    "    ack            ask for an acknowledgement and print its four bytes,\n"
    "                   \"AA 55 55 AA\" (code 19)\n"
    "    ts-status      print the tape server stream status (code 20)\n"
    "    eb-status      print the event builder stream status (code 21)\n"
    "    ts-close, eb-close     close the stream (codes 1, 2)\n"
    "    ts-reopen      reopen the tape server stream with TS_Server and\n"
    "                   TS_Port as they read now (code 3)\n"
    "    eb-reopen      reopen the event builder stream with the values read\n"
    "                   at start-up (code 6)\n"
    "    raw-open FILE  write every buffer read to FILE (created or\n"
    "                   truncated): FILE, made absolute, goes into\n"
    "                   RawDataStorage (at most 63 characters), then code 8\n"
    "    raw-close      close the raw data file (code 9)\n"
    "    user-event WORD...\n"
    "                   inject an event of up to 256 hexadecimal 32-bit WORDs\n"
    "                   into a going run: clear (code 10), add the words in\n"
    "                   parts that fit EXEC_Parameter (code 11), inject (12)\n"
    "    test-generator start the bridge's test generator (code 5)\n"
    "\n"
    "ANY ACTION\n"
    "    action 1|2 CODE [TEXT]\n"
    "                   code CODE (non-zero) of the first (SIGUSR1) or second\n"
    "                   (SIGUSR2) table, with TEXT in EXEC_Parameter if given\n"
    "\n"
    "NETVARS AND STATE\n"
    "    set NAME TEXT  write TEXT (at most 63 characters; \"\" empties it) into\n"
    "                   string slot 0 of the NetVar NAME (TS_Server, EB_Server,\n"
    "                   RawDataStorage, EXEC_Parameter ...)\n"
    "    get NAME       print string slot 0 of the NetVar NAME\n"
    "    status         print PID_EXEC and whether that process runs, EXEC_ID,\n"
    "                   DACQ_State, DACQ_Alive, EXEC_Action and the main\n"
    "                   counters of DACQ_Stats\n"
    "\n"
    "OPTIONS\n"
    "    -t, --timeout SECONDS  how long each request waits for the exec's\n"
    "                           answer (default 5; fractions allowed)\n"
    "    -h, --help             this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success; 1 no exec running (PID_EXEC 0, 255 or a dead process), a\n"
    "    signal that could not be sent, no answer before the deadline (the\n"
    "    message names the action left pending), a reply that is not the\n"
    "    expected one, or a NetVar that cannot be reached (status: 1 when the\n"
    "    exec does not run); 2 a usage error.\n";

constexpr int kTextMax = 63;          // characters of one NetVar string slot
constexpr int kPidEnded = 255;        // PID_EXEC of an exec that ended through a fault
constexpr int kUserEventWords = 256;  // words the exec's user event holds
constexpr int kStateGoing = 2;
constexpr double kTimeoutMax = 3600;

// How long each request waits for the exec's answer.
std::chrono::duration<double> Timeout{5.0};

enum class Reply { None, Ack, Text };

// One action of the exec's two tables as a subcommand.
struct Request {
  const char* name;
  int table;  // 1: SIGUSR1, 2: SIGUSR2
  int code;
  bool takes_text;
  int state_after;   // published state the action leads to, -1: none checked
  const char* hint;  // why the state may not have followed
  Reply reply = Reply::None;
  bool command = true;  // false: a step of a command, not one itself
};

constexpr Request kRequests[] = {
    {"setup", 1, 3, false, 1, "set up is ignored while a run is going; stop first"},
    {"stop", 1, 1, false, 1, "the exec did not stop"},
    {"go", 1, 2, false, 2, "a run goes only from the stopped state: setup, stop, then go"},
    {"flush", 1, 15, false, 2, "only a going run is flushed"},
    {"reset", 1, 9, false, 1, "the exec did not reset"},
    {"zero", 1, 6, false, -1, nullptr},
    {"clear-stats", 1, 7, false, -1, nullptr},
    {"release-spectra", 1, 8, false, -1, nullptr},
    {"get-spectrum", 1, 10, true, -1, nullptr},
    {"release-spectrum", 1, 11, true, -1, nullptr},
    {"ts-close", 2, 1, false, -1, nullptr},
    {"eb-close", 2, 2, false, -1, nullptr},
    {"ts-reopen", 2, 3, false, -1, nullptr},
    {"test-generator", 2, 5, false, -1, nullptr},
    {"eb-reopen", 2, 6, false, -1, nullptr},
    {"pause", 2, 7, false, -1, nullptr},
    {"raw-open", 2, 8, true, -1, nullptr},
    {"raw-close", 2, 9, false, -1, nullptr},
    {"user-event clear", 2, 10, false, -1, nullptr, Reply::None, false},
    {"user-event add", 2, 11, true, -1, nullptr, Reply::None, false},
    {"user-event inject", 2, 12, false, -1, nullptr, Reply::None, false},
    {"ack", 2, 19, false, -1, nullptr, Reply::Ack},
    {"ts-status", 2, 20, false, -1, nullptr, Reply::Text},
    {"eb-status", 2, 21, false, -1, nullptr, Reply::Text},
};

const Request* runctl_find(std::string_view name) {
  for (const Request& r : kRequests) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

const Request* runctl_find(int table, int code) {
  for (const Request& r : kRequests) {
    if (r.table == table && r.code == code) return &r;
  }
  return nullptr;
}

const char* runctl_state_name(int state) {
  switch (state) {
    case 0: return "start";
    case 1: return "stopped";
    case 2: return "going";
    default: return "unknown";
  }
}

int runctl_int(const char* name, int index = 0) {
  int value = 0;
  readNetInt(name, index, 1, &value);
  return value;
}

// --- The exec ----------------------------------------------------------------

enum class ExecLife { Running, NeverStarted, EndedByFault, NotAnExec, Gone };

ExecLife runctl_exec_life(int pid) {
  if (pid == 0) return ExecLife::NeverStarted;
  if (pid == kPidEnded) return ExecLife::EndedByFault;
  // 1 and negative numbers would reach init or a whole process group.
  if (pid < 2) return ExecLife::NotAnExec;
  if (kill(pid, 0) != 0 && errno == ESRCH) return ExecLife::Gone;
  return ExecLife::Running;
}

const char* runctl_life_text(ExecLife life) {
  switch (life) {
    case ExecLife::Running: return "running";
    case ExecLife::NeverStarted: return "no exec has started";
    case ExecLife::EndedByFault: return "the exec ended after a fault";
    case ExecLife::NotAnExec: return "not a process id";
    case ExecLife::Gone: return "not running";
  }
  return "";
}

// The exec's process id, or 0 after saying why there is none to signal.
int runctl_exec_pid() {
  int pid = runctl_int("PID_EXEC");
  ExecLife life = runctl_exec_life(pid);
  if (life == ExecLife::Running) return pid;
  cli_error("no exec to drive: PID_EXEC is %d (%s)", pid, runctl_life_text(life));
  return 0;
}

// --- The handshake -------------------------------------------------------------

// Views of element 0 of EXEC_Action (the word both sides write) and of
// PID_EXEC, taken by the first request.
int* ActionView = nullptr;
int* PidView = nullptr;

std::atomic_ref<int> runctl_action_word() { return std::atomic_ref<int>(*ActionView); }
int runctl_pid_word() { return std::atomic_ref<int>(*PidView).load(); }

enum class WaitEnd { Zero, Late, ExecGone };

// Polls EXEC_Action until it reads 0, the exec ends or the deadline passes.
WaitEnd runctl_wait_zero(int pid) {
  auto deadline = std::chrono::steady_clock::now() + Timeout;
  const timespec step{0, 1000000};
  for (;;) {
    if (runctl_action_word().load() == 0) return WaitEnd::Zero;
    if (runctl_pid_word() != pid || runctl_exec_life(pid) != ExecLife::Running) return WaitEnd::ExecGone;
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::Late;
    nanosleep(&step, nullptr);
  }
}

std::string runctl_label(int table, int code) {
  const Request* known = runctl_find(table, code);
  std::string label = "SIGUSR" + std::to_string(table) + " action " + std::to_string(code);
  if (known) label += std::string(" (") + known->name + ")";
  return label;
}

// One request: text, code, signal, wait. 0, or the exit status after a
// message. The place of the reply is emptied first, so that an old reply is
// never taken for a new one; like the text, only once no earlier action is
// pending, as that action may still read it.
int runctl_request(int table, int code, const char* text, Reply reply = Reply::None) {
  if (!ActionView) ActionView = getNetIntMem("EXEC_Action");
  if (!PidView) PidView = getNetIntMem("PID_EXEC");
  if (!ActionView || !PidView) return cli_fail("cannot reach the NetVars EXEC_Action and PID_EXEC");
  int pid = runctl_exec_pid();
  if (pid == 0) return CLI_FAILURE;
  std::string label = runctl_label(table, code);
  int earlier = runctl_action_word().load();
  if (earlier != 0) {
    WaitEnd end = runctl_wait_zero(pid);
    if (end == WaitEnd::ExecGone) return cli_fail("the exec %d ended before %s could be sent", pid, label.c_str());
    if (end == WaitEnd::Late)
      return cli_fail("%s not sent: EXEC_Action still holds %d after %.3g s, an earlier action is pending "
                      "(clear it with 'nvctl EXEC_Action 0' if the exec abandoned it)",
                      label.c_str(), runctl_action_word().load(), Timeout.count());
  }
  if (reply == Reply::Text) text = "";
  if (text && assignNetString("EXEC_Parameter", 0, 1, text) != 0)
    return cli_fail("cannot write the NetVar EXEC_Parameter");
  if (reply == Reply::Ack && assignNetBlock("EXEC_Response", 0, 4, 0) != 0)
    return cli_fail("cannot write the NetVar EXEC_Response");
  runctl_action_word().store(code);
  if (kill(pid, table == 1 ? SIGUSR1 : SIGUSR2) != 0) {
    int error = errno;
    runctl_action_word().store(0);
    return cli_fail("cannot signal the exec %d for %s: %s", pid, label.c_str(), std::strerror(error));
  }
  switch (runctl_wait_zero(pid)) {
    case WaitEnd::Zero: return 0;
    case WaitEnd::ExecGone: {
      // Nobody will answer it; a later exec must not find it waiting.
      int mine = code;
      runctl_action_word().compare_exchange_strong(mine, 0);
      return cli_fail("the exec %d ended while %s was pending", pid, label.c_str());
    }
    case WaitEnd::Late: break;
  }
  return cli_fail("no answer from the exec %d within %.3g s: %s is left pending in EXEC_Action", pid,
                  Timeout.count(), label.c_str());
}

// --- Replies -----------------------------------------------------------------

int runctl_ack(int table, int code) {
  if (int rc = runctl_request(table, code, nullptr, Reply::Ack)) return rc;
  unsigned char bytes[4] = {};
  if (readNetBlock("EXEC_Response", 0, 4, bytes) != 0) return cli_fail("cannot read the NetVar EXEC_Response");
  std::printf("%02X %02X %02X %02X\n", bytes[0], bytes[1], bytes[2], bytes[3]);
  bool expected = bytes[0] == 0xAA && bytes[1] == 0x55 && bytes[2] == 0x55 && bytes[3] == 0xAA;
  return expected ? 0 : cli_fail("the acknowledgement is not AA 55 55 AA");
}

int runctl_status_text(int table, int code) {
  if (int rc = runctl_request(table, code, nullptr, Reply::Text)) return rc;
  char text[kTextMax + 1] = {};
  if (readNetString("EXEC_Parameter", 0, 1, text) != 0) return cli_fail("cannot read the NetVar EXEC_Parameter");
  if (text[0] == '\0') return cli_fail("the exec answered with an empty EXEC_Parameter");
  std::printf("%s\n", text);
  return 0;
}

// A request of the table with its reply and its state check.
int runctl_perform(const Request& r, const char* text) {
  if (r.reply == Reply::Ack) return runctl_ack(r.table, r.code);
  if (r.reply == Reply::Text) return runctl_status_text(r.table, r.code);
  if (int rc = runctl_request(r.table, r.code, text)) return rc;
  if (r.state_after < 0) return 0;
  int state = runctl_int("DACQ_State");
  std::printf("DACQ_State: %d (%s)\n", state, runctl_state_name(state));
  if (state != r.state_after) return cli_fail("%s took no effect: %s", r.name, r.hint);
  return 0;
}

// --- Commands with arguments -----------------------------------------------------

int runctl_check_text(const char* text) {
  std::size_t length = std::strlen(text);
  if (length > kTextMax)
    return cli_usage_error("the text holds %zu characters; a NetVar string takes at most %d", length, kTextMax);
  return 0;
}

int runctl_set(const char* name, const char* text) {
  if (int rc = runctl_check_text(text)) return rc;
  if (assignNetString(name, 0, 1, text) != 0) return cli_fail("cannot write the NetVar %s", name);
  return 0;
}

int runctl_get(const char* name) {
  char text[kTextMax + 1] = {};
  if (readNetString(name, 0, 1, text) != 0) return cli_fail("cannot read the NetVar %s", name);
  std::printf("%s\n", text);
  return 0;
}

// The exec opens the file in its own working directory; a name relative to
// the operator's is made absolute so that both mean the same file.
int runctl_raw_open(const char* file) {
  std::string path = file;
  if (path.empty()) return cli_usage_error("FILE is empty");
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) return cli_fail("cannot tell the working directory: %s", std::strerror(errno));
    path = std::string(cwd.data()) + "/" + path;
  }
  if (path.size() > kTextMax)
    return cli_usage_error("the file name %s holds %zu characters; RawDataStorage takes at most %d", path.c_str(),
                           path.size(), kTextMax);
  if (assignNetString("RawDataStorage", 0, 1, path.c_str()) != 0)
    return cli_fail("cannot write the NetVar RawDataStorage");
  if (int rc = runctl_perform(*runctl_find("raw-open"), nullptr)) return rc;
  // The exec only prints its failure on its own console; the file not being
  // there afterwards is what tells the operator here.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return cli_fail("the exec could not open %s (its output tells why)", path.c_str());
  return 0;
}

// The words as the exec reads them ("%x"), each checked here because the
// exec stops quietly at the first word it cannot read.
int runctl_user_event_words(int count, char** args, std::vector<std::string>* words) {
  if (count < 1) return cli_usage_error("user-event needs at least one WORD");
  if (count > kUserEventWords) return cli_usage_error("a user event holds at most %d words", kUserEventWords);
  for (int i = 0; i < count; i++) {
    std::uint64_t value = 0;
    if (!cli_parse_uint64(args[i], 0xFFFFFFFF, &value, 16))
      return cli_usage_error("'%s' is not a hexadecimal 32-bit word", args[i]);
    char word[16];
    std::snprintf(word, sizeof word, "%x", static_cast<unsigned>(value));
    words->push_back(word);
  }
  return 0;
}

// Parts of at most 63 characters, the words separated by one blank.
std::vector<std::string> runctl_user_event_parts(const std::vector<std::string>& words) {
  std::vector<std::string> parts(1);
  for (const std::string& w : words) {
    std::string& part = parts.back();
    if (part.empty()) {
      part = w;
    } else if (part.size() + 1 + w.size() <= kTextMax) {
      part += " " + w;
    } else {
      parts.push_back(w);
    }
  }
  return parts;
}

int runctl_user_event(int count, char** args) {
  std::vector<std::string> words;
  if (int rc = runctl_user_event_words(count, args, &words)) return rc;
  // The exec takes a user event only while going and ignores it otherwise.
  int state = runctl_int("DACQ_State");
  if (state != kStateGoing)
    return cli_fail("a user event is taken only while a run is going; DACQ_State is %d (%s)", state,
                    runctl_state_name(state));
  if (int rc = runctl_perform(*runctl_find("user-event clear"), nullptr)) return rc;
  for (const std::string& part : runctl_user_event_parts(words)) {
    if (int rc = runctl_perform(*runctl_find("user-event add"), part.c_str())) return rc;
  }
  return runctl_perform(*runctl_find("user-event inject"), nullptr);
}

int runctl_action(int count, char** args) {
  if (count < 2 || count > 3) return cli_usage_error("action takes 1|2 CODE [TEXT]");
  std::string_view table_text(args[0]);
  int table = table_text == "1" ? 1 : table_text == "2" ? 2 : 0;
  if (table == 0) return cli_usage_error("the table must be 1 (SIGUSR1) or 2 (SIGUSR2)");
  long code = 0;
  if (!cli_parse_long(args[1], INT_MIN, INT_MAX, &code, 0) || code == 0)
    return cli_usage_error("CODE must be a non-zero integer");
  const char* text = count == 3 ? args[2] : nullptr;
  if (text) {
    if (int rc = runctl_check_text(text)) return rc;
  }
  const Request* known = runctl_find(table, static_cast<int>(code));
  if (known && known->reply == Reply::Ack) return runctl_ack(table, static_cast<int>(code));
  if (known && known->reply == Reply::Text) return runctl_status_text(table, static_cast<int>(code));
  return runctl_request(table, static_cast<int>(code), text);
}

// --- status ------------------------------------------------------------------------

// Counters of DACQ_Stats worth a glance, by the index the readout counts them at.
struct Counter {
  int index;
  const char* name;
};
constexpr Counter kCounters[] = {
    {0, "buffers read"},      {1, "bytes read"},        {2, "events"},
    {4, "blocks shipped"},    {5, "bytes shipped"},     {6, "empty events"},
    {11, "rejected words"},   {14, "transfer errors"},  {20, "records too large"},
};

int runctl_status() {
  int pid = runctl_int("PID_EXEC");
  ExecLife life = runctl_exec_life(pid);
  char id[kTextMax + 1] = {};
  readNetString("EXEC_ID", 0, 1, id);
  int state = runctl_int("DACQ_State");
  std::printf("PID_EXEC       %d (%s)\n", pid, runctl_life_text(life));
  std::printf("EXEC_ID        %s\n", id);
  std::printf("DACQ_State     %d (%s)\n", state, runctl_state_name(state));
  std::printf("DACQ_Alive     %d\n", runctl_int("DACQ_Alive"));
  std::printf("EXEC_Action    %d\n", runctl_int("EXEC_Action"));
  for (const Counter& c : kCounters)
    std::printf("DACQ_Stats %-3d %-18s %d\n", c.index, c.name, runctl_int("DACQ_Stats", c.index));
  return life == ExecLife::Running ? 0 : CLI_FAILURE;
}

// --- Command line ------------------------------------------------------------------

// Leading options; the index of the command, or -1 with *status set.
int runctl_options(int argc, char** argv, int* status) {
  int at = 1;
  // Every option but --help takes a value: the loop steps over both.
  for (; at < argc && argv[at][0] == '-'; at += 2) {
    std::string_view option(argv[at]);
    if (option == "-h" || option == "--help") {
      std::fputs(RUNCTL_USAGE, stdout);
      *status = 0;
      return -1;
    }
    if (option != "-t" && option != "--timeout") {
      *status = cli_usage_error("unknown option %s", argv[at]);
      return -1;
    }
    double seconds = 0;
    if (at + 1 >= argc || !cli_parse_double(argv[at + 1], &seconds) || seconds <= 0 || seconds > kTimeoutMax) {
      *status = cli_usage_error("--timeout takes a number of seconds above 0, at most %g", kTimeoutMax);
      return -1;
    }
    Timeout = std::chrono::duration<double>(seconds);
  }
  if (at >= argc) {
    *status = cli_usage_error("no command");
    return -1;
  }
  return at;
}

// Commands that are one request of the table, with or without its text.
int runctl_named(const Request& r, int count, char** args) {
  std::string_view name(r.name);
  if (count != (r.takes_text ? 1 : 0))
    return cli_usage_error(r.takes_text ? "%s takes one argument" : "%s takes no argument", r.name);
  if (name == "raw-open") return runctl_raw_open(args[0]);
  if (r.takes_text) {
    if (int rc = runctl_check_text(args[0])) return rc;
  }
  return runctl_perform(r, r.takes_text ? args[0] : nullptr);
}

int runctl_main(int argc, char** argv) {
  int status = 0;
  int at = runctl_options(argc, argv, &status);
  if (at < 0) return status;
  std::string_view command(argv[at]);
  int count = argc - at - 1;
  char** args = argv + at + 1;
  if (command == "set") return count == 2 ? runctl_set(args[0], args[1]) : cli_usage_error("set takes NAME TEXT");
  if (command == "get") return count == 1 ? runctl_get(args[0]) : cli_usage_error("get takes NAME");
  if (command == "status") return count == 0 ? runctl_status() : cli_usage_error("status takes no argument");
  if (command == "action") return runctl_action(count, args);
  if (command == "user-event") return runctl_user_event(count, args);
  const Request* r = runctl_find(command);
  if (r && r->command) return runctl_named(*r, count, args);
  return cli_usage_error("unknown command %s", argv[at]);
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("runctl");
  return runctl_main(argc, argv);
}
