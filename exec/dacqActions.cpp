// Shared exec task parts of vxreadout and tsmerger; see dacqActions.h.
#include "exec/dacqActions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/dacqConfig.h"
#include "exec/dacqLife.h"
#include "exec/dacqRecord.h"
#include "exec/dacqSignals.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "transfer/transfer.h"

std::uint32_t UserEventBuffer[DACQ_USER_EVENT_WORDS];
std::uint32_t* UserEventBufferAddr = UserEventBuffer;
int UserEventBufferlen = 0;
char RawDataStorage[DACQ_RAWNAME_SIZE];

namespace {

constexpr int kModeNoTransfer = 4;
constexpr int kPollThreshold = 32;

constexpr int kUserTapeServer = 0;
constexpr int kUserEventBuilder = 1;
constexpr int kTestExitStatus = 16;

// --- First table (SIGUSR1): run states, producer and spectra. ---------------

void stop(const DacqExecProfile& p, int s) {
  DACQ_State = DACQ_STATE_STOPPED;
  dacq_publish_state(DACQ_STATE_STOPPED);
  PauseState = 0;
  // A run ends the same way going or flushing (the readout's state 3): what
  // the producer holds goes into this run's block before the stop marker.
  // (After a flush the drained events used to stay in the block, with no
  // marker, until the next go's block header threw them away.)
  if (s < DACQ_STATE_GOING) return;
  p.stop();
  xfer_event(XFER_STOP_MARKER);
  xfer_block();
  dacq_reap_child();
}

// The internal state turns to going before the published one, so whoever
// sees the run going finds the exec going. A producer that cannot go (its
// set-up failed) refuses before anything changes: the last run's counters,
// event numbers and pause switch stay as they were for whoever reads them.
void go(const DacqExecProfile& p, int s) {
  if (s == DACQ_STATE_STOPPED && !p.can_go()) return;
  PauseState = 0;
  if (s != DACQ_STATE_STOPPED) return;
  p.clear_stats();
  EventNumber = 0;
  EventNumberMSW = EventNumberLSW = 0;
  EventTagH = EventTagM = EventTagL = 0;
  p.go();
  if (dacq_refused()) return;  // cannot happen: refusals belong to can_go
  DACQ_State = DACQ_STATE_GOING;
  dacq_publish_state(DACQ_STATE_GOING);
  insert_block_header();
  xfer_event(XFER_START_MARKER);
}

void setup(const DacqExecProfile& p, int s) {
  if (s == DACQ_STATE_GOING) return;
  p.setup();
  p.init_spectra();
  dacq_publish_state(DACQ_STATE_STOPPED);
}

void format(const DacqExecProfile& p, int) { p.format(dacq_parameter().text); }
void zero(const DacqExecProfile& p, int) { p.zero(); }
void clear_stats(const DacqExecProfile& p, int) { p.clear_stats(); }
void release_spectra(const DacqExecProfile& p, int) { p.release_spectra(); }

void reset(const DacqExecProfile& p, int) {
  dacq_publish_state(DACQ_STATE_STOPPED);
  p.reset();
  dacq_reap_child();
}

void get_spectrum(const DacqExecProfile& p, int) { p.get_spectrum(dacq_parameter().text); }
void release_spectrum(const DacqExecProfile& p, int) { p.release_spectrum(dacq_parameter().text); }
void clear_config(const DacqExecProfile& p, int) { p.clear_config(); }
void define_config(const DacqExecProfile& p, int) { p.define_config(dacq_parameter().text); }

// --- Second table (SIGUSR2): output streams, raw data file, user events,
// replies. -------------------------------------------------------------------

void close_ts(const DacqExecProfile& p, int) { p.close_stream(kUserTapeServer); }
void close_eb(const DacqExecProfile& p, int) { p.close_stream(kUserEventBuilder); }
void reopen_ts(const DacqExecProfile& p, int) { p.reopen_stream(kUserTapeServer); }
void reopen_eb(const DacqExecProfile& p, int) { p.reopen_stream(kUserEventBuilder); }
void print_config(const DacqExecProfile& p, int) { p.print_config(); }

void start_test(const DacqExecProfile& p, int) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    p.test_child();
    _exit(kTestExitStatus);
  }
  if (pid < 0) std::perror("Error in fork:");
}

void user_inject(const DacqExecProfile& p, int s) {
  if (s == DACQ_STATE_GOING) p.user_event();
}

void appl1(const DacqExecProfile& p, int) { p.appl1(dacq_parameter().text); }
void appl2(const DacqExecProfile& p, int) { p.appl2(dacq_parameter().text); }
void appl3(const DacqExecProfile& p, int) { p.appl3(dacq_parameter().text); }

void ts_status(const DacqExecProfile&, int) { dacq_stream_status(kUserTapeServer, XferMode, dacq_TxEnable); }
void eb_status(const DacqExecProfile&, int) { dacq_stream_status(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

// An action that needs nothing of the program.
template <void (*F)(int)>
void plain(const DacqExecProfile&, int s) {
  F(s);
}

// Null entries are undefined codes (unless the program has its own there).
constexpr std::array<DacqAction, 14> kActions1 = {
    plain<dacq_action_none>, stop,       go,           setup,
    nullptr,                 format,     zero,         clear_stats,
    release_spectra,         reset,      get_spectrum, release_spectrum,
    clear_config,            define_config,
};

constexpr std::array<DacqAction, 22> kActions2 = {
    plain<dacq_action_none>,      close_ts,
    close_eb,                     reopen_ts,
    print_config,                 start_test,
    reopen_eb,                    plain<dacq_action_pause>,
    plain<dacq_action_open_raw>,  plain<dacq_action_close_raw>,
    plain<dacq_action_user_clear>, plain<dacq_action_user_add>,
    user_inject,                  plain<dacq_action_verbose_on>,
    plain<dacq_action_verbose_off>, nullptr,
    appl1,                        appl2,
    appl3,                        nullptr,
    ts_status,                    eb_status,
};

DacqAction find(std::span<const DacqAction> table, std::span<const DacqOwnAction> own, int code) {
  for (const DacqOwnAction& a : own) {
    if (a.code == code) return a.action;
  }
  // Codes are compared unsigned, so a negative code is undefined too.
  unsigned index = static_cast<unsigned>(code);
  return index < table.size() ? table[index] : nullptr;
}

// Actions of both programs that the exec takes without doing anything in
// some states: the run control hears why instead of a silent success.
void expect_effect(int table, int code, int s) {
  if (dacq_refused()) return;
  const int published = DACQ_NetRead(dacq_State);
  if (table == 1 && code == 2 && published != DACQ_STATE_GOING)
    dacq_refuse("go took no effect: a run goes only from the stopped state: setup, stop, then go");
  if (table == 1 && code == 3 && s == DACQ_STATE_GOING)
    dacq_refuse("setup took no effect: set up is ignored while a run is going; stop first");
  if (table == 1 && code == 15 && s != DACQ_STATE_GOING) dacq_refuse("flush took no effect: only a going run is flushed");
  if (table == 2 && code >= 10 && code <= 12 && s != DACQ_STATE_GOING)
    dacq_refuse("user event refused: it is taken only while a run is going");
}

void publish_streams() {
  DacqStreamState streams[2];
  const int users[2] = {kUserTapeServer, kUserEventBuilder};
  const int modes[2] = {XferMode, EBXferMode};
  for (int s = 0; s < 2; s++) {
    transferSetUser(users[s]);
    const TransferCounts counts = transferCounts(users[s]);
    streams[s].connected = transferStatus() != 0 ? 1 : 0;
    streams[s].mode = modes[s];
    // The event builder takes its own option only where the combination is
    // allowed; otherwise it sends as the tape server does.
    streams[s].from = s == 1 && EBXferMode != XferMode ? DACQ_STREAM_FROM_EBXFER : DACQ_STREAM_FROM_XFER;
    streams[s].connected_since = counts.connected_since;
    streams[s].records = counts.records;
    streams[s].bytes = counts.bytes;
    streams[s].failures = counts.failures;
  }
  dacq_publish_streams(streams, PauseState);
}

// Quit: the run ends as a stop ends it, the raw data file and both streams
// are closed through the program's own hooks, the agent hears done, and
// the exec leaves without PID_EXEC pointing at it.
[[noreturn]] void quit(const DacqExecProfile& p, int s) {
  if (s == DACQ_STATE_GOING) {
    stop(p, s);
    p.update_stats();
    dacq_record_action(s, DACQ_State);
  }
  dacq_action_close_raw(s);
  p.close_stream(kUserTapeServer);
  p.close_stream(kUserEventBuilder);
  dacq_changed("the exec has ended");
  publish_streams();
  // Answered before PID_EXEC changes: an agent that sees the pid go first
  // would take the quit for an exec that died with the request pending.
  dacq_outcome_publish(false, DACQ_NetRead(dacq_State), PauseState);
  DACQ_NetWrite(exec_Action, 0);
  assignNetInt("PID_EXEC", 0, 1, 0);
  dacq_record_finish();
  dacq_say("Data Acquisition task ends on request\n");
  std::fflush(nullptr);
  _exit(0);
}

// Every action of either program passes here; its outcome is published for
// the agent before EXEC_Action returns to 0.
void action_signal(const DacqExecProfile& p, std::span<const DacqAction> table, std::span<const DacqOwnAction> own,
                   int table_number, int s) {
  const char* name = table_number == 1 ? "SIGUSR1" : "SIGUSR2";
  int code = DACQ_NetRead(exec_Action);
  if (dacq_tracing()) dacq_say("received %s - action %d\n", name, code);
  dacq_outcome_begin(table_number, code, DACQ_NetRead(dacq_State));
  if (table_number == 1 && code == DACQ_ACTION_QUIT) quit(p, s);
  DacqAction action = find(table, own, code);
  if (action) {
    action(p, s);
    expect_effect(table_number, code, s);
  } else {
    dacq_say("Undefined action requested %s (%d)\n", name, code);
  }
  publish_streams();
  dacq_outcome_publish(action == nullptr, DACQ_NetRead(dacq_State), PauseState);
  // The counters are published before the answer: a run control that reads
  // DACQ_Stats once the action is done (after a stop, say) sees its effect.
  p.update_stats();
  dacq_record_action(s, DACQ_State);
  DACQ_NetWrite(exec_Action, 0);
  dacq_record_wake();
}

}  // namespace

void dacq_say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

bool dacq_tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

DacqParameterText dacq_parameter() {
  DacqParameterText copy{};
  if (exec_Parameter) std::memcpy(copy.text, exec_Parameter, EXEC_PARAMETER_SIZE);
  copy.text[EXEC_PARAMETER_SIZE] = '\0';
  return copy;
}

void dacq_reap_child() { waitpid(-1, nullptr, WNOHANG); }

void dacq_stream_start(int user, int port, int mode) {
  transferSetUser(user);
  transferBlockSize(Output_BufferSize);
  transferMode(mode);
  if (port != 0) transferPort(port);
}

void dacq_stream_close(int user) {
  transferSetUser(user);
  transferClose();
}

void dacq_stream_status(int user, int mode, int* enable) {
  transferSetUser(user);
  int status = transferStatus();
  if (mode == kModeNoTransfer && status == 0) DACQ_NetWrite(enable, 0);
  if (exec_Parameter) std::snprintf(exec_Parameter, EXEC_PARAMETER_SIZE, "%d", status);
}

void dacq_user_event_place() {
  if (UserEventBufferlen > 0) {
    std::memcpy(EventBufferAddr, UserEventBufferAddr, static_cast<std::size_t>(UserEventBufferlen) * 4);
  }
  EventBufferLen = UserEventBufferlen;
}

void dacq_clear_stats(int count) {
  for (int i = 0; i < count; ++i) {
    Stats[i].store(0, std::memory_order_relaxed);
    DACQ_NetWrite(StatsMem[i], 0);
  }
  std::printf("Data Acquisition Statistics counters now cleared\n");
  std::fflush(stdout);
}

void dacq_update_stats(int count) {
  for (int i = 0; i < count; ++i) DACQ_NetWrite(StatsMem[i], Stats[i].load(std::memory_order_relaxed));
}

void dacq_publish_state(int state) { DACQ_NetWrite(dacq_State, state); }

void dacq_reread_server(int user) {
  if (user == kUserTapeServer) {
    DACQ_read_server("TS_Server", TS_Server);
    readNetInt("TS_Port", 0, 1, &TS_Port);
  } else {
    DACQ_read_server("EB_Server", EB_Server);
    readNetInt("EB_Port", 0, 1, &EB_Port);
  }
}

void dacq_user_event_send(void (*histogram)()) {
  dacq_user_event_place();
  histogram();
  xfer_event(XFER_EVENT);
}

void dacq_action_none(int) {}
void dacq_action_pause(int) {
  PauseState = 1 - PauseState;
  dacq_changed(PauseState ? "paused" : "resumed");
}

namespace {

// The part of an absolute name below dir ("" for dir itself), or null when
// the name is not below it. dir's trailing '/' do not count.
const char* dacq_below(const char* name, const char* dir) {
  std::size_t length = std::strlen(dir);
  while (length > 0 && dir[length - 1] == '/') length--;
  if (std::strncmp(name, dir, length) != 0 || name[length] != '/') return nullptr;
  return name + length + 1;
}

// Raw data files go below the node's data directory, VXDAQ_DATA_DIR in the
// exec's environment: the exec writes whatever file an agent names, as its
// own user, so the exec itself judges the name, for every agent alike. The
// name must lie below the directory as given or as resolved, with no "." or
// ".." step, and no symbolic link below the directory is followed (each
// step is opened with O_NOFOLLOW from the one before, so a link made after
// a check cannot lead elsewhere either). The new file's descriptor, or -1
// after refusing with the reason (0 when it is not the name's fault but the
// file's: errno tells).
int dacq_raw_open_below(const char* name) {
  const char* dir = std::getenv("VXDAQ_DATA_DIR");
  if (!dir || !*dir) {
    dacq_refuse("raw-open is refused: the exec has no data directory (VXDAQ_DATA_DIR in its environment)");
    return -1;
  }
  char real[PATH_MAX];
  if (!realpath(dir, real)) {
    dacq_refuse("raw-open is refused: the data directory %s cannot be used: %s", dir, std::strerror(errno));
    return -1;
  }
  const char* rest = name[0] == '/' ? dacq_below(name, dir) : nullptr;
  if (!rest && name[0] == '/') rest = dacq_below(name, real);
  if (!rest) {
    dacq_refuse("raw-open is refused: %s is not below the data directory %s", name, dir);
    return -1;
  }
  int at = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (at >= 0) {
    while (*rest == '/') rest++;
    const char* end = std::strchr(rest, '/');
    std::size_t length = end ? static_cast<std::size_t>(end - rest) : std::strlen(rest);
    char step[DACQ_RAWNAME_SIZE] = {};
    std::memcpy(step, rest, std::min(length, sizeof step - 1));
    if (length == 0 || std::strcmp(step, ".") == 0 || std::strcmp(step, "..") == 0) {
      close(at);
      dacq_refuse("raw-open is refused: %s names a directory or steps through '.' or '..'", name);
      return -1;
    }
    bool last = true;
    for (const char* p = rest + length; *p; p++) last = last && *p == '/';
    int next = last ? openat(at, step, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)
                    : openat(at, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    struct stat st {};
    bool link = next < 0 && (error == ELOOP || error == ENOTDIR) && fstatat(at, step, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    close(at);
    if (link) {
      dacq_refuse("raw-open is refused: %s leads through a symbolic link below the data directory %s", name, dir);
      return -1;
    }
    errno = error;
    if (last || next < 0) return next < 0 ? 0 : next;
    at = next;
    rest += length;
  }
  return 0;
}

}  // namespace

// A refused name changes nothing: the file open before stays open. A file
// already open is closed once the new one is open (dropping its handle would
// lose the buffered tail and leak the descriptor); it is flushed first, so
// that reopening the same name truncates whole records.
void dacq_action_open_raw(int) {
  char name[EXEC_PARAMETER_SIZE + 1] = {};
  readNetString("RawDataStorage", 0, 1, name);
  if (RawFilehandle) std::fflush(RawFilehandle);
  int fd = dacq_raw_open_below(name);
  if (fd < 0) return;
  FILE* file = fd > 0 ? fdopen(fd, "w") : nullptr;
  const int error = errno;
  if (!file) {
    if (fd > 0) close(fd);
    dacq_say("Raw data storage on %s (0)\n", name);
    dacq_refuse("cannot open the raw data file %s: %s", name, std::strerror(error));
    return;
  }
  std::snprintf(RawDataStorage, sizeof RawDataStorage, "%s", name);
  if (RawFilehandle) std::fclose(RawFilehandle);
  RawFilehandle = file;
  dacq_say("Raw data storage on %s (%d)\n", RawDataStorage, fileno(RawFilehandle));
}

void dacq_action_close_raw(int) {
  if (!RawFilehandle) {
    dacq_changed("no raw data file was open");
    return;
  }
  std::fclose(RawFilehandle);
  RawFilehandle = nullptr;
}

void dacq_action_user_clear(int s) {
  if (s == DACQ_STATE_GOING) UserEventBufferlen = 0;
}

void dacq_action_user_add(int s) {
  if (s == DACQ_STATE_GOING) DACQ_user_event_add(dacq_parameter().text);
}

void dacq_action_verbose_on(int) { transferSetVerbose(1); }
void dacq_action_verbose_off(int) { transferSetVerbose(0); }

int DACQ_user_event_add(const char* text) {
  const char* at = text;
  const char* end = text + std::strlen(text);
  int dropped = 0;
  while (*at == ' ') ++at;
  while (at < end) {
    char* after = nullptr;
    unsigned long word = std::strtoul(at, &after, 16);
    if (after == at) break;
    if (UserEventBufferlen < DACQ_USER_EVENT_WORDS) {
      UserEventBufferAddr[UserEventBufferlen++] = static_cast<std::uint32_t>(word);
    } else {
      ++dropped;
    }
    at = std::strchr(at, ' ');
    if (!at) break;
    while (*at == ' ') ++at;
  }
  if (dropped > 0) {
    dacq_say("User event full at %d words: %d more words refused\n", DACQ_USER_EVENT_WORDS, dropped);
  }
  return dropped;
}

void dacq_handle_signal(const DacqExecProfile& profile) {
  int s = DACQ_State;
  switch (Signal) {
    case SIGINT:
      if (dacq_tracing()) dacq_say("received SIGINT\n");
      if (PauseState == 0) profile.pass();
      profile.update_stats();
      publish_streams();
      break;
    case SIGUSR1:
      action_signal(profile, kActions1, profile.own1, 1, s);
      break;
    case SIGUSR2:
      action_signal(profile, kActions2, profile.own2, 2, s);
      break;
    default:
      dacq_say("Unexpected signal received (%d)\n", Signal);
      break;
  }
}

void dacq_poll_step() {
  if (DACQ_NetRead(dacq_PollTicks) <= kPollThreshold) return;
  if (DACQ_NetRead(dacq_State) != DACQ_STATE_GOING || signal_occurred != 0) return;
  for (int i = 0; i < DACQ_NetRead(dacq_PollTicks); ++i) {
  }
  if (DACQ_NetRead(dacq_State) == DACQ_STATE_GOING && signal_occurred == 0 && DACQ_NetRead(exec_Action) == 0) {
    sigint_received(SIGINT);
  }
}

void dacq_loop_pass(void (*handle)()) {
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (dacq_tracing()) dacq_say("waiting for signal\n");
  dacq_poll_step();
  cond_wait_for_signal();
  handle();
  if (dacq_tracing()) dacq_say("received signal %d.\n", Signal);
}
