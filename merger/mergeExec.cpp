// The merger's Exec task: start-up of the merge and the output streams, the
// control loop, the two action tables and the merge's set-up, reset, go and
// stop; see mergeExec.h.
//
// DESIGN: the recovery point of the loop's fault trap is armed in the frame
// of DACQ_exec, which never returns and keeps no local variables. A fault
// abandons the action or merge pass in progress and resumes after the arming
// with the control signals still blocked (they were blocked before the
// arming saved the mask). The actions keep only trivially destructible
// locals, so the frames a fault jumps over need no clean-up.
#include "merger/mergeExec.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "exec/dacqGlobals.h"
#include "exec/dacqSignals.h"
#include "exec/dacqTraps.h"
#include "merger/mergeCore.h"
#include "merger/mergeHist.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "merger/mergeStats.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "support/msgDefineMessage.h"
#include "transfer/transfer.h"

std::uint32_t UserEventBuffer[DACQ_USER_EVENT_WORDS];
std::uint32_t* UserEventBufferAddr = UserEventBuffer;
int UserEventBufferlen = 0;
char RawDataStorage[DACQ_RAWNAME_SIZE];

namespace {

constexpr const char* kPhaseSetup = "Error detected setting up DACQ module - Please check your hardware";
constexpr const char* kPhaseStartup = "Error detected during startup - Please check installation";
constexpr const char* kPhaseTapeServer = "Error detected during Tape Server initialisation - Please check installation";
constexpr const char* kPhaseLoop = "Error detected during data acquisition";
constexpr const char* kNotSetUp = "********** Merge input buffers not yet set up ************";

constexpr int kModeNoTransfer = 4;
constexpr int kUserTapeServer = 0;
constexpr int kUserEventBuilder = 1;
constexpr int kFaultsTolerated = 1;  // per kind; the next one ends the exec
constexpr int kLoggerSource = 9;
constexpr int kLevelInformation = 3;
constexpr int kPollThreshold = 32;
constexpr int kClearedPollTicks = 20000;
constexpr int kClearedDelayTicks = 2000;
constexpr int kConfigTicksFloor = 100;
constexpr int kTestExitStatus = 16;

__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

bool tracing() { return DACQ_NetRead(dacq_Trace) == 1; }

void set_published_state(int state) { DACQ_NetWrite(dacq_State, state); }

// EXEC_Parameter as a terminated text: the slot is written by other
// processes and need not hold a terminator within its 64 bytes.
struct ParameterText {
  char text[EXEC_PARAMETER_SIZE + 1];
};
ParameterText parameter() {
  ParameterText copy{};
  if (exec_Parameter) std::memcpy(copy.text, exec_Parameter, EXEC_PARAMETER_SIZE);
  copy.text[EXEC_PARAMETER_SIZE] = '\0';
  return copy;
}

void reap_child() { waitpid(-1, nullptr, WNOHANG); }

// Merge passes run only over inputs that a set-up completed: after a failed
// set-up the queues may not lie over any buffer.
void merge_pass() {
  if (Merge_HasBeenSetup) Merge_interrupt();
}

void start_stream(int user, int port, int mode) {
  transferSetUser(user);
  transferBlockSize(Output_BufferSize);
  transferMode(mode);
  if (port != 0) transferPort(port);
}

void open_stream_at_startup(int user, const char* server, int port, int mode, const char* peer) {
  say("Data Acquisition using %s %s on port %d\n", peer, server, port);
  say("Initialising communication with %s\n", peer);
  start_stream(user, port, mode);
  transferInit(server);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
}

// A stream in mode 4 that reports no connection is switched off.
void reopen_stream(int user, const char* server, int port, int mode, int* enable, const char* peer) {
  say("Initialising communication with %s %s on port %d\n", peer, server, port);
  start_stream(user, port, mode);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
  transferInit(server);
  if (mode == kModeNoTransfer && transferStatus() == 0) DACQ_NetWrite(enable, 0);
}

void close_stream(int user, int mode, int* enable) {
  transferSetUser(user);
  transferClose();
  if (mode == kModeNoTransfer) DACQ_NetWrite(enable, 0);
}

void stream_status(int user, int mode, int* enable) {
  transferSetUser(user);
  int status = transferStatus();
  if (mode == kModeNoTransfer && status == 0) DACQ_NetWrite(enable, 0);
  if (exec_Parameter) std::snprintf(exec_Parameter, EXEC_PARAMETER_SIZE, "%d", status);
}

// --- First table (SIGUSR1): run states, merge and spectra. s is the internal
// state when the signal was taken.

void action_none(int) {}

void action_stop(int s) {
  DACQ_State = DACQ_STATE_STOPPED;
  set_published_state(DACQ_STATE_STOPPED);
  PauseState = 0;
  if (s != DACQ_STATE_GOING) return;
  Merge_stop();
  xfer_event(1);
  xfer_block();
  reap_child();
}

void action_go(int s) {
  PauseState = 0;
  if (s != DACQ_STATE_STOPPED) return;
  DACQ_ClearStats();
  EventNumber = 0;
  EventNumberMSW = EventNumberLSW = 0;
  EventTagH = EventTagM = EventTagL = 0;
  Merge_go();
  DACQ_State = DACQ_STATE_GOING;
  set_published_state(DACQ_STATE_GOING);
  insert_block_header();
  xfer_event(2);
}

void action_setup(int s) {
  if (s == DACQ_STATE_GOING) return;
  Merge_setup();
  Merge_Init_spectra();
  set_published_state(DACQ_STATE_STOPPED);
}

void action_format(int) { DACQ_format(parameter().text); }
void action_zero(int) { DACQ_zero(); }
void action_clear_stats(int) { DACQ_ClearStats(); }
void action_release_spectra(int) { Merge_UnGet_spectra(); }

void action_reset(int) {
  set_published_state(DACQ_STATE_STOPPED);
  Merge_reset();
  reap_child();
}

void action_get_spectrum(int) { Merge_Get_spectrum(parameter().text); }
void action_release_spectrum(int) { Merge_UnGet_spectrum(parameter().text); }
void action_clear_config(int) { ClearConfig(); }
void action_define_config(int) { DefineConfig(parameter().text); }

using Action = void (*)(int);

// Null entries are undefined codes.
constexpr std::array<Action, 14> kActions1 = {
    action_none,         action_stop,          action_go,           action_setup,
    nullptr,             action_format,        action_zero,         action_clear_stats,
    action_release_spectra, action_reset,      action_get_spectrum, action_release_spectrum,
    action_clear_config, action_define_config,
};

// --- Second table (SIGUSR2): output streams, raw data file, user events,
// replies.

void action_close_ts(int) { close_stream(kUserTapeServer, XferMode, dacq_TxEnable); }
void action_close_eb(int) { close_stream(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

void action_reopen_ts(int) {
  DACQ_read_server("TS_Server", TS_Server);
  readNetInt("TS_Port", 0, 1, &TS_Port);
  reopen_stream(kUserTapeServer, TS_Server, TS_Port, XferMode, dacq_TxEnable, "tape server");
}

void action_reopen_eb(int) {
  DACQ_read_server("EB_Server", EB_Server);
  readNetInt("EB_Port", 0, 1, &EB_Port);
  reopen_stream(kUserEventBuilder, EB_Server, EB_Port, EBXferMode, dacq_EBTxEnable, "event builder");
}

void action_print_config(int) { PrintConfig(); }

void action_start_test(int) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    DACQ_test();
    _exit(kTestExitStatus);
  }
  if (pid < 0) std::perror("Error in fork:");
}

void action_pause(int) { PauseState = 1 - PauseState; }

// A file already open is closed first: dropping its handle would leak the
// descriptor and lose its buffered tail.
void action_open_raw(int) {
  char name[EXEC_PARAMETER_SIZE + 1] = {};
  readNetString("RawDataStorage", 0, 1, name);
  std::snprintf(RawDataStorage, sizeof RawDataStorage, "%s", name);
  if (RawFilehandle) std::fclose(RawFilehandle);
  RawFilehandle = std::fopen(RawDataStorage, "w");
  say("Raw data storage on %s (%d)\n", RawDataStorage, RawFilehandle ? fileno(RawFilehandle) : 0);
}

void action_close_raw(int) {
  if (!RawFilehandle) return;
  std::fclose(RawFilehandle);
  RawFilehandle = nullptr;
}

void action_user_clear(int s) {
  if (s == DACQ_STATE_GOING) UserEventBufferlen = 0;
}

void action_user_add(int s) {
  if (s == DACQ_STATE_GOING) DACQ_user_event_add(parameter().text);
}

// The user event is written where merged items wait to fill their event:
// those items are put aside and put back afterwards, so that the user event
// does not overwrite them.
void action_user_inject(int s) {
  if (s != DACQ_STATE_GOING) return;
  std::array<std::uint32_t, MERGE_EVENT_ITEMS * MERGE_ITEM_WORDS> pending;
  const std::size_t pending_words =
      std::min<std::size_t>(static_cast<std::size_t>(ItemBufferLen) * MERGE_ITEM_WORDS, pending.size());
  std::memcpy(pending.data(), EventBufferAddr, pending_words * 4);
  if (UserEventBufferlen > 0) {
    std::memcpy(EventBufferAddr, UserEventBufferAddr, static_cast<std::size_t>(UserEventBufferlen) * 4);
  }
  EventBufferLen = UserEventBufferlen;
  Mergehistogram_data();
  xfer_event(0);
  std::memcpy(EventBufferAddr, pending.data(), pending_words * 4);
}

void action_verbose_on(int) { transferSetVerbose(1); }
void action_verbose_off(int) { transferSetVerbose(0); }
void action_appl1(int) { ApplAction1(parameter().text); }
void action_appl2(int) { ApplAction2(parameter().text); }
void action_appl3(int) { ApplAction3(parameter().text); }

void action_read_pair(int s) {
  if (s != DACQ_STATE_GOING) return;
  int first = 0;
  int second = 0;
  std::sscanf(parameter().text, "%d %d", &first, &second);
}

void action_ts_status(int) { stream_status(kUserTapeServer, XferMode, dacq_TxEnable); }
void action_eb_status(int) { stream_status(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

constexpr std::array<Action, 22> kActions2 = {
    action_none,          action_close_ts,   action_close_eb,    action_reopen_ts,
    action_print_config,  action_start_test, action_reopen_eb,   action_pause,
    action_open_raw,      action_close_raw,  action_user_clear,  action_user_add,
    action_user_inject,   action_verbose_on, action_verbose_off, nullptr,
    action_appl1,         action_appl2,      action_appl3,       action_read_pair,
    action_ts_status,     action_eb_status,
};

// Codes are compared unsigned, so a negative code is undefined too.
template <std::size_t N>
void perform(const std::array<Action, N>& table, int code, int s, const char* name) {
  unsigned index = static_cast<unsigned>(code);
  if (index < table.size() && table[index] != nullptr) {
    table[index](s);
  } else {
    say("Undefined action requested %s (%d)\n", name, code);
  }
}

void interrupt_pass() {
  if (tracing()) say("received SIGINT\n");
  if (PauseState == 0) merge_pass();
  DACQ_UpdateStats();
}

void action_signal(int table, int s) {
  const char* name = table == 1 ? "SIGUSR1" : "SIGUSR2";
  int code = DACQ_NetRead(exec_Action);
  if (tracing()) say("received %s - action %d\n", name, code);
  if (table == 1) {
    perform(kActions1, code, s, name);
  } else {
    perform(kActions2, code, s, name);
  }
  DACQ_NetWrite(exec_Action, 0);
}

void open_streams_at_startup() {
  if (TS_Server[0] == '\0') {
    say("Data Acquisition without tape server\n");
    DACQ_NetWrite(dacq_TxEnable, 0);
  } else {
    open_stream_at_startup(kUserTapeServer, TS_Server, TS_Port, XferMode, "tape server");
  }
  if (EB_Server[0] == '\0') {
    DACQ_NetWrite(dacq_EBTxEnable, 0);
  } else {
    open_stream_at_startup(kUserEventBuilder, EB_Server, EB_Port, EBXferMode, "event builder");
  }
}

}  // namespace

void DACQ_zero() {}
void DACQ_test() {}
void DACQ_format(const char*) {}
void DefineConfig(const char*) {}
void ApplAction1(const char*) {}
void ApplAction2(const char*) {}
void ApplAction3(const char*) {}
void ZeroEvNum() {}

void ClearConfig() {
  if (DACQ_NetRead(dacq_PollTicks) < kConfigTicksFloor) DACQ_NetWrite(dacq_PollTicks, kClearedPollTicks);
  if (DACQ_NetRead(dacq_DelayTicks) < kConfigTicksFloor) DACQ_NetWrite(dacq_DelayTicks, kClearedDelayTicks);
  say("Hardware configuration cleared\n");
}

void PrintConfig() { say("End of configuration\n"); }

void Merge_setup() {
  if (Merge_initialise() != 0) {
    Merge_HasBeenSetup = 0;
    std::fprintf(stderr, "%s\n", kNotSetUp);
  } else {
    Merge_HasBeenSetup = 1;
    Merge_zero_counters(global_numAsps);
    data_State = 0;
    say("%s Merge setup complete\n", MERGE_DISPLAY_NAME);
  }
  assignNetInt("Merge_HasBeenSetup", 0, 1, Merge_HasBeenSetup);
}

void Merge_reset() {
  if (Merge_HasBeenSetup == 0) {
    std::fprintf(stderr, "%s\n", kNotSetUp);
    return;
  }
  Merge_resetQueues(global_numAsps);
  Merge_zero_counters(global_numAsps);
  data_State = 0;
  say("%s Merge reset complete\n", MERGE_DISPLAY_NAME);
}

void Merge_go() {
  readNetInt("Verbose1", 0, 1, &Verbose1);
  readNetInt("Verbose2", 0, 1, &Verbose2);
  readNetInt("Verbose3", 0, 1, &Verbose3);
  readNetInt("DACQ_PileupRate", 0, 1, &PileupRate);
  ZeroEvNum();
  if (Merge_HasBeenSetup == 0) std::fprintf(stderr, "%s\n", kNotSetUp);
  say("Merge state now Going\n");
}

void Merge_stop() {
  merge_pass();
  say("Merge state now Stopped\n");
}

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
    say("User event full at %d words: %d more words refused\n", DACQ_USER_EVENT_WORDS, dropped);
  }
  return dropped;
}

void DACQ_handle_signal() {
  int s = DACQ_State;
  switch (Signal) {
    case SIGINT:
      interrupt_pass();
      break;
    case SIGUSR1:
      action_signal(1, s);
      break;
    case SIGUSR2:
      action_signal(2, s);
      break;
    default:
      say("Unexpected signal received (%d)\n", Signal);
      break;
  }
}

void DACQ_poll_step() {
  if (DACQ_NetRead(dacq_PollTicks) <= kPollThreshold) return;
  if (DACQ_NetRead(dacq_State) != DACQ_STATE_GOING || signal_occurred != 0) return;
  for (int i = 0; i < DACQ_NetRead(dacq_PollTicks); ++i) {
  }
  if (DACQ_NetRead(dacq_State) == DACQ_STATE_GOING && signal_occurred == 0 && DACQ_NetRead(exec_Action) == 0) {
    sigint_received(SIGINT);
  }
}

void DACQ_loop_pass() {
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (tracing()) say("waiting for signal\n");
  DACQ_poll_step();
  cond_wait_for_signal();
  DACQ_handle_signal();
  if (tracing()) say("received signal %d.\n", Signal);
}

void DACQ_loop_fault(int code) {
  int& counter = code == 1 ? sigbuscounter : sigsegvcounter;
  message_format("%s ERROR - %s: location=%d\n%s", sigtrap_kind(code), sigtrapreason, Location, "");
  counter += 1;
  report();
  if (counter <= kFaultsTolerated) return;
  message_format("too many errors are occurring; you must find and fix the cause");
  reportandquit();
}

void DACQ_exec(const char* program, const char* banner) {
  std::fprintf(stderr, "%s: %s %d\n", program, banner, static_cast<int>(getpid()));
  signal_setup();

  DACQ_TRAP_STRICT(kPhaseSetup);
  Merge_setup();
  DACQ_zero();

  DACQ_TRAP_STRICT(kPhaseStartup);
  DACQ_State = DACQ_STATE_START;
  set_published_state(DACQ_STATE_START);

  DACQ_TRAP_STRICT(kPhaseTapeServer);
  open_streams_at_startup();

  message_format("%s now ready to be initialised and started", MERGE_DISPLAY_NAME);
  say("%s\n", message);
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);

  // Blocked before the arming saves the mask, so a fault recovery leaves
  // them blocked and they keep arriving only inside the wait.
  signal_block();
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  for (;;) DACQ_loop_pass();
}
