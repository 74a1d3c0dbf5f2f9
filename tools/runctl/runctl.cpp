// runctl: the run-control agent from the shell. Every request goes through
// the run-control library (control/runControl.h), which finds the exec,
// sends the action, waits for its answer and reads the outcome; this file
// turns the command line into requests and the outcomes into lines and an
// exit status. It also writes and reads the string NetVars that nvctl,
// which handles integers only, cannot reach.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "control/nodeObjects.h"
#include "control/runControl.h"
#include "netvar/netVar.h"
#include "tools/cli/cli.h"
#include "tools/runctl/runctlRuns.h"
#include "tools/runctl/runctlView.h"

namespace {

// Printed only for -h or --help, to standard output with status 0. The limits it states must
// follow the code: 63 characters is kTextMax, 256 words is kUserEventWords, and the default of 5
// seconds is Timeout. kTimeoutMax, the upper bound for --timeout, is not stated here.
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
    "    go [--comment TEXT]\n"
    "                   start a run; only from the stopped state (code 2);\n"
    "                   TEXT (at most 255 bytes) goes into the run's record\n"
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
    "    quit           end the exec as a stop ends a run (stop marker, last\n"
    "                   block shipped), with the raw data file and both\n"
    "                   streams closed; PID_EXEC becomes 0. Waits (up to the\n"
    "                   timeout) until the process has gone (SIGUSR1 20)\n"
    "    wait           wait until an exec runs (up to the timeout); a request\n"
    "                   sent after it is served once the exec's loop starts\n"
    "    status         print the verdict (healthy, degraded or failing, with\n"
    "                   the reasons), PID_EXEC and whether that process is\n"
    "                   the exec, EXEC_ID and the program it names,\n"
    "                   DACQ_State, the pause state, DACQ_Alive, EXEC_Action,\n"
    "                   the counters of that program with their labels and\n"
    "                   the exec's own rates (DACQ_Rates; error counters only\n"
    "                   when not 0), and each stream's server, option, enable\n"
    "                   and connection, with the mode it really sends in,\n"
    "                   connected since, blocks and bytes sent and failures.\n"
    "                   When no exec runs it says that what it shows is\n"
    "                   stale, and exits 1\n"
    "    watch [--interval SECONDS] [--frames N] [--log LINES]\n"
    "                   the status page again every SECONDS (default 1), with\n"
    "                   rates per second measured between pages, the verdict\n"
    "                   against the page before (a rising loss or error\n"
    "                   counter is marked \"<-- rising\", a dead stream\n"
    "                   \"<-- dead\", in bold red on a terminal) and the\n"
    "                   newest LINES (default 5) messages of the logger sink\n"
    "                   when it is a file; on a terminal each page replaces\n"
    "                   the last, otherwise pages follow after a line \"--\".\n"
    "                   Runs until ^C or N pages; survives the exec ending\n"
    "                   and a new one starting\n"
    "\n"
    "THE NODE'S OBJECTS\n"
    "    objects        list the node's shared-memory objects (NetVars,\n"
    "                   spectra, simulated devices, buffers, test spaces, the\n"
    "                   task lock): kind, bytes, name; nothing else in the\n"
    "                   directory is listed\n"
    "    cleanup [--dry-run]\n"
    "                   remove them all, once no exec runs (refused while one\n"
    "                   does); prints each one removed. --dry-run removes\n"
    "                   nothing and prints what would go\n"
    "\n"
    "RUN RECORDS AND CONFIGURATIONS (the database VXDAQ_RUNDB)\n"
    "    runs [--last N] [--json | --csv]\n"
    "                   the runs recorded, oldest first (the newest N): run,\n"
    "                   program, start and stop (UTC), end state, events,\n"
    "                   events lost, comment; runs a dead exec left going are\n"
    "                   closed first as ended abnormally\n"
    "    runs show RUN [--json]\n"
    "                   one run: its counters, losses by cause, configuration\n"
    "    config save FILE       the configuration NetVars as JSON (- : output)\n"
    "    config load FILE       write them back (- : input); refused while a\n"
    "                           run goes\n"
    "    config diff A B        what differs, one line per NetVar (nothing\n"
    "                           when none does); A, B: a file, - for the live\n"
    "                           node, run:N for what run N kept\n"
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
    "    exec does not run; cleanup: 1 while an exec runs or when an object\n"
    "    could not be removed); 2 a usage error.\n";

// runctl_get reads into kTextMax + 1 bytes so a terminator fits after the longest text;
// runctl_check_text refuses longer input rather than cutting it short.
constexpr int kTextMax = 63;          // characters of one NetVar string slot
// Checked before any word is parsed, so 257 words fail as a usage error and no request is sent.
constexpr int kUserEventWords = 256;  // words the exec's user event holds
// Upper bound for --timeout; runctl_options refuses anything above it, as well as 0 and negative
// values.
constexpr double kTimeoutMax = 3600;

// How long each request waits for the exec's answer.
double Timeout = 5.0;

// Says what a request came to: the reply or what changed on standard
// output, a failure as "runctl: reason". The exit status.
int runctl_report(const RcResult& r, const RcAction* action) {
  // Output comes in a fixed order: reply, then state, then changes. It is printed on failure too,
  // ahead of the reason.
  if (!r.reply.empty()) std::printf("%s\n", r.reply.c_str());
  // Only runctl_perform passes an action, so the state line can follow only the table commands and
  // go. Even then, it appears only when the action defines a state afterwards and the result holds
  // one (both at least 0).
  if (action && action->state_after >= 0 && r.state_after >= 0)
    std::printf("DACQ_State: %d (%s)\n", r.state_after, rc_state_name(r.state_after));
  if (!r.changed.empty()) std::printf("%s\n", r.changed.c_str());
  // On failure the reason is printed through cli_fail, and its status becomes the exit status.
  if (rc_ok(r)) return 0;
  return cli_fail("%s", r.reason.c_str());
}

int runctl_perform(const RcAction& action, const char* text) {
  // Uses Timeout as runctl_options left it, so options must be parsed before any request runs.
  return runctl_report(rc_perform(action, text, Timeout), &action);
}

// --- Commands with arguments -----------------------------------------------------

int runctl_check_text(const char* text) {
  // strlen counts bytes, so a two-byte UTF-8 character uses two of the 63. The same check guards
  // set, action TEXT and the table commands that take text.
  std::size_t length = std::strlen(text);
  // The usage-error status is non-zero; callers hand any non-zero result straight back as the exit
  // status.
  if (length > kTextMax)
    return cli_usage_error("the text holds %zu characters; a NetVar string takes at most %d", length, kTextMax);
  return 0;
}

int runctl_set(const char* name, const char* text) {
  if (int rc = runctl_check_text(text)) return rc;
  // Writes slot 0 only (count 1); an empty text is accepted and empties the slot.
  if (assignNetString(name, 0, 1, text) != 0) return cli_fail("cannot write the NetVar %s", name);
  return 0;
}

int runctl_get(const char* name) {
  // Zero-filled and one byte longer than the longest text, so the printf below finds a terminator.
  char text[kTextMax + 1] = {};
  if (readNetString(name, 0, 1, text) != 0) return cli_fail("cannot read the NetVar %s", name);
  std::printf("%s\n", text);
  return 0;
}

int runctl_raw_open(const char* file) {
  // Only emptiness is checked in this file. runctl_named sends raw-open here before its
  // 63-character check, so no length check runs on FILE before rc_raw_open.
  if (file[0] == '\0') return cli_usage_error("FILE is empty");
  return runctl_report(rc_raw_open(file, Timeout), nullptr);
}

// The words checked here: the exec stops quietly at the first word it
// cannot read.
int runctl_user_event(int count, char** args) {
  // Counts are checked before parsing. Each word must parse in base 16 within 0xFFFFFFFF: DEADBEEF
  // gives 3735928559, while 100000000 is refused. One bad word ends the command before any
  // request, so the exec never receives part of an event.
  if (count < 1) return cli_usage_error("user-event needs at least one WORD");
  if (count > kUserEventWords) return cli_usage_error("a user event holds at most %d words", kUserEventWords);
  std::vector<std::uint32_t> words;
  for (int i = 0; i < count; i++) {
    std::uint64_t value = 0;
    if (!cli_parse_uint64(args[i], 0xFFFFFFFF, &value, 16))
      return cli_usage_error("'%s' is not a hexadecimal 32-bit word", args[i]);
    // The cast loses no bits because the parse already capped the value at 0xFFFFFFFF.
    words.push_back(static_cast<std::uint32_t>(value));
  }
  // The whole word list goes to rc_user_event in one call. No action is passed, so no state line
  // is printed.
  return runctl_report(rc_user_event(words, Timeout), nullptr);
}

int runctl_action(int count, char** args) {
  if (count < 2 || count > 3) return cli_usage_error("action takes 1|2 CODE [TEXT]");
  std::string_view table_text(args[0]);
  // Compares the whole string, so "01" or " 1" is no table and ends as a usage error.
  int table = table_text == "1" ? 1 : table_text == "2" ? 2 : 0;
  if (table == 0) return cli_usage_error("the table must be 1 (SIGUSR1) or 2 (SIGUSR2)");
  long code = 0;
  // CODE may take any int value, negatives included, but not 0. The exec answers by writing 0 into
  // EXEC_Action, so a request of 0 would look finished already.
  if (!cli_parse_long(args[1], INT_MIN, INT_MAX, &code, 0) || code == 0)
    return cli_usage_error("CODE must be a non-zero integer");
  const char* text = count == 3 ? args[2] : nullptr;
  if (text) {
    if (int rc = runctl_check_text(text)) return rc;
  }
  // A code the table knows is sent expecting that action's reply, so "action 2 19" prints the four
  // bytes as ack does; an unknown code expects none. No action reaches runctl_report, so no state
  // line is printed.
  const RcAction* known = rc_find_action(table, static_cast<int>(code));
  RcReply reply = known ? known->reply : RcReply::None;
  return runctl_report(rc_request(table, static_cast<int>(code), text, reply, Timeout), nullptr);
}

int runctl_wait() {
  RcExec exec = rc_wait_exec(Timeout);
  if (rc_exec_running(exec)) return 0;
  // %.3g keeps the seconds short: 5 prints as 5 and 0.25 as 0.25.
  return cli_fail("no exec runs after %.3g s: PID_EXEC is %d (%s)", Timeout, exec.pid, rc_life_text(exec.life));
}

// --- status ------------------------------------------------------------------------

int runctl_status() {
  RcStatus s;
  if (rc_read_status(&s) != 0) return cli_fail("cannot read the node's NetVars");
  // A fresh RvMemory gives no earlier page to compare with, so this verdict rests on one reading.
  RvMemory memory;
  const RvVerdict verdict = rv_judge(s, static_cast<std::int64_t>(time(nullptr)), &memory);
  std::fputs(runctl_page(s, nullptr, nullptr, verdict).c_str(), stdout);
  // The page is printed whatever the verdict; the status is CLI_FAILURE only when no exec runs.
  return rc_exec_running(s.exec) ? 0 : CLI_FAILURE;
}

int runctl_watch_command(int count, char** args) {
  RunctlWatch options;
  // Every option takes a value, and the value is claimed before the name is checked. So an unknown
  // option given last reports "needs a value", and the unknown-option message finds the name at
  // args[i - 1].
  for (int i = 0; i < count; i++) {
    std::string_view option(args[i]);
    if (i + 1 >= count) return cli_usage_error("watch: %s needs a value", args[i]);
    const char* value = args[++i];
    long number = 0;
    if (option == "--interval") {
      // A repeated option overrides the earlier one; any refusal ends the command before
      // runctl_watch starts.
      if (!cli_parse_double(value, &options.interval_s) || options.interval_s < 0.05 || options.interval_s > 3600)
        return cli_usage_error("watch: --interval takes 0.05 to 3600 seconds");
    } else if (option == "--frames") {
      if (!cli_parse_long(value, 1, LONG_MAX, &number)) return cli_usage_error("watch: --frames takes a count above 0");
      options.frames = number;
    } else if (option == "--log") {
      // Capped at 100 lines; 0 is allowed.
      if (!cli_parse_long(value, 0, 100, &number)) return cli_usage_error("watch: --log takes 0 to 100 lines");
      options.log_lines = static_cast<int>(number);
    } else {
      return cli_usage_error("watch: unknown option %s", args[i - 1]);
    }
  }
  return runctl_watch(options);
}

// --- The node's objects ------------------------------------------------------------

void runctl_object_line(const char* prefix, const RcObject& o) {
  // The kind is padded to 10 and the bytes are right-aligned in 12. The prefix is empty for
  // objects and is the verb for cleanup, so both listings line up.
  std::printf("%s%-10s %12lld  %s\n", prefix, o.kind, o.bytes, o.name.c_str());
}

long long runctl_bytes(const std::vector<RcObject>& objects) {
  // An empty list gives 0.
  long long bytes = 0;
  for (const RcObject& o : objects) bytes += o.bytes;
  return bytes;
}

int runctl_objects() {
  std::vector<RcObject> objects;
  std::string error;
  if (rc_node_objects(&objects, &error) != 0) return cli_fail("%s", error.c_str());
  for (const RcObject& o : objects) runctl_object_line("", o);
  // The summary line is printed even for an empty node, as "0 objects, 0 bytes in DIR".
  std::printf("%zu objects, %lld bytes in %s\n", objects.size(), runctl_bytes(objects), rc_node_dir());
  return 0;
}

int runctl_cleanup(int count, char** args) {
  // --dry-run counts only as the sole argument. Any other argument, or --dry-run with more after
  // it, exceeds the allowance on the next line and is a usage error.
  bool dry_run = count == 1 && std::string_view(args[0]) == "--dry-run";
  if (count > (dry_run ? 1 : 0)) return cli_usage_error("cleanup takes only --dry-run");
  RcCleanup c = rc_node_cleanup(dry_run);
  if (c.refused) {
    // The hint to use runctl quit appears only when an exec was running at the refusal.
    if (rc_exec_running(c.exec)) return cli_fail("nothing removed: %s; end it first with runctl quit", c.reason.c_str());
    return cli_fail("nothing removed: %s", c.reason.c_str());
  }
  const char* verb = dry_run ? "would remove " : "removed ";
  for (const RcObject& o : c.removed) runctl_object_line(verb, o);
  // Each failure is reported without stopping the listing. The summary counts only what was
  // removed, and the exit status comes from rc_cleanup_ok.
  for (const RcObjectFailure& f : c.failed) cli_error("cannot remove %s: %s", f.object.name.c_str(), f.reason.c_str());
  std::printf("%s%zu objects, %lld bytes from %s\n", verb, c.removed.size(), runctl_bytes(c.removed), rc_node_dir());
  return rc_cleanup_ok(c) ? 0 : CLI_FAILURE;
}

// --- Command line ------------------------------------------------------------------

// Leading options; the index of the command, or -1 with *status set.
int runctl_options(int argc, char** argv, int* status) {
  // Scanning stops at the first argument that does not start with '-', which is the command.
  // Anything after it belongs to the command, so a -t there is not a global option.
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
    // at + 1 >= argc catches -t given last, before its value is read. A later -t overrides an
    // earlier one: "-t 0.5 -t 2" leaves Timeout at 2.
    if (at + 1 >= argc || !cli_parse_double(argv[at + 1], &seconds) || seconds <= 0 || seconds > kTimeoutMax) {
      *status = cli_usage_error("--timeout takes a number of seconds above 0, at most %g", kTimeoutMax);
      return -1;
    }
    Timeout = seconds;
  }
  // Also reached when only options were given, as in "runctl -t 2".
  if (at >= argc) {
    *status = cli_usage_error("no command");
    return -1;
  }
  return at;
}

// Commands that are one request of the table, with or without its text.
int runctl_named(const RcAction& r, int count, char** args) {
  std::string_view name(r.name);
  // A table entry takes exactly one argument when it takes text, and none otherwise.
  if (count != (r.takes_text ? 1 : 0))
    return cli_usage_error(r.takes_text ? "%s takes one argument" : "%s takes no argument", r.name);
  // raw-open goes its own way, through the empty-file check and rc_raw_open. It skips the length
  // check below and the state line.
  if (name == "raw-open") return runctl_raw_open(args[0]);
  if (r.takes_text) {
    if (int rc = runctl_check_text(args[0])) return rc;
  }
  // Through runctl_perform the action reaches runctl_report, so a state line can follow.
  return runctl_perform(r, r.takes_text ? args[0] : nullptr);
}

int runctl_main(int argc, char** argv) {
  int status = 0;
  // Runs before dispatch, so Timeout is settled for every request below.
  int at = runctl_options(argc, argv, &status);
  if (at < 0) return status;
  std::string_view command(argv[at]);
  // count and args cover only what follows the command word.
  int count = argc - at - 1;
  char** args = argv + at + 1;
  // These names are matched before the action table, so a table entry with one of them is never
  // reached through runctl_named.
  if (command == "set") return count == 2 ? runctl_set(args[0], args[1]) : cli_usage_error("set takes NAME TEXT");
  if (command == "get") return count == 1 ? runctl_get(args[0]) : cli_usage_error("get takes NAME");
  if (command == "status") return count == 0 ? runctl_status() : cli_usage_error("status takes no argument");
  if (command == "action") return runctl_action(count, args);
  if (command == "wait") return count == 0 ? runctl_wait() : cli_usage_error("wait takes no argument");
  if (command == "watch") return runctl_watch_command(count, args);
  if (command == "quit") return count == 0 ? runctl_report(rc_quit(Timeout), nullptr) : cli_usage_error("quit takes no argument");
  if (command == "user-event") return runctl_user_event(count, args);
  if (command == "objects") return count == 0 ? runctl_objects() : cli_usage_error("objects takes no argument");
  if (command == "cleanup") return runctl_cleanup(count, args);
  if (command == "runs") return runctl_runs(count, args);
  if (command == "config") return runctl_config(count, args);
  // The lambda captures nothing, so it converts to the function pointer runctl_go takes. It
  // performs the table's go action, so go prints the state line like the other table commands.
  if (command == "go") return runctl_go(count, args, [] { return runctl_perform(*rc_find_action("go"), nullptr); });
  const RcAction* r = rc_find_action(std::string(command).c_str());
  // Only table entries marked as commands can be typed by name; others are reached through
  // "action" with their table and code.
  if (r && r->command) return runctl_named(*r, count, args);
  return cli_usage_error("unknown command %s", argv[at]);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before parsing, so usage errors from the options already carry the name.
  cli_program("runctl");
  return runctl_main(argc, argv);
}
