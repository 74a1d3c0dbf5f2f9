// The readout's exec task: start-up of the hardware and the output streams,
// the control loop, and the two action tables; see dacqExec.h.
//
// DESIGN: the recovery point of the loop's fault trap is armed in the frame
// of DACQ_exec, which never returns, and DACQ_exec keeps no local variables.
// A fault abandons the action or readout pass in progress (EXEC_Action then
// keeps its code) and resumes right after the arming with the control
// signals still blocked, because they were blocked before the arming saved
// the mask: from then on they arrive only inside cond_wait_for_signal. The
// actions below keep only trivially destructible locals, so the frames a
// fault jumps over need no clean-up.
#include "readout/dacqExec.h"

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
#include "ganil/GANILtransfer.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "readout/dacqStartup.h"
#include "readout/dacqStats.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"
#include "support/byteorder.h"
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

constexpr int kModeNoTransfer = 4;
constexpr int kModeGanil = 5;
constexpr int kUserTapeServer = 0;
constexpr int kUserEventBuilder = 1;
constexpr int kFaultsTolerated = 4;   // per kind before the pause
constexpr int kFaultsBeforeExit = 7;  // both kinds together
constexpr std::uint32_t kAcknowledge = 0xAA5555AA;
constexpr int kLoggerSource = 9;
constexpr int kLevelInformation = 3;
constexpr int kPollThreshold = 32;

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

// Reaps one finished child (test data generator) without waiting.
void reap_child() { waitpid(-1, nullptr, WNOHANG); }

void open_stream(int user, const char* server, int port, int mode, const char* peer) {
  if (mode == kModeGanil) {
    say("Data Acquisition using GANIL server with data source %s\n", server);
    say("Initialising communication with GANIL server\n");
    GANILtransferUseOverlap(Xfer_Overlap);
    GANILtransferNice(Xfer_Priority);
    GANILtransferInit(server);
    return;
  }
  say("Data Acquisition using %s %s on port %d\n", peer, server, port);
  say("Initialising communication with %s\n", peer);
  transferSetUser(user);
  transferBlockSize(Output_BufferSize);
  transferMode(mode);
  if (port != 0) transferPort(port);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
  transferInit(server);
}

void close_stream(int user, int mode) {
  if (mode == kModeGanil) {
    GANILtransferClose();
    return;
  }
  transferSetUser(user);
  transferClose();
}

// Status of a stream as decimal text in EXEC_Parameter; a stream in mode 4
// that reports no connection is switched off.
void stream_status(int user, int mode, int* enable) {
  transferSetUser(user);
  int status = transferStatus();
  if (mode == kModeNoTransfer && status == 0) DACQ_NetWrite(enable, 0);
  if (exec_Parameter) std::snprintf(exec_Parameter, EXEC_PARAMETER_SIZE, "%d", status);
}

// --- First table (SIGUSR1): run states, bridge and spectra. s is the internal
// state when the signal was taken.

void action_none(int) {}

void action_stop(int s) {
  DACQ_State = DACQ_STATE_STOPPED;
  set_published_state(DACQ_STATE_STOPPED);
  PauseState = 0;
  if (s != DACQ_STATE_GOING) return;
  X2VB_stop();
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
  sigbuscounter = sigsegvcounter = 0;
  X2VB_go();
  set_published_state(DACQ_STATE_GOING);
  DACQ_State = DACQ_STATE_GOING;
  insert_block_header();
  xfer_event(2);
}

void action_setup(int s) {
  if (s == DACQ_STATE_GOING) return;
  X2VB_setup();
  VXI_Init_spectra();
  set_published_state(DACQ_STATE_STOPPED);
}

void action_format(int) { X2VB_format(parameter().text); }
void action_zero(int) { X2VB_zero(); }
void action_clear_stats(int) { DACQ_ClearStats(); }
void action_release_spectra(int) { VXI_UnGet_spectra(); }

void action_reset(int) {
  set_published_state(DACQ_STATE_STOPPED);
  X2VB_reset();
  reap_child();
}

void action_get_spectrum(int) { VXI_Get_spectrum(parameter().text); }
void action_release_spectrum(int) { VXI_UnGet_spectrum(parameter().text); }
void action_clear_config(int) { ClearConfig(); }
void action_define_config(int) { DefineConfig(parameter().text); }

void action_flush(int s) {
  if (s != DACQ_STATE_GOING) return;
  X2VB_flush();
  DACQ_State = DACQ_STATE_FLUSHING;
}

using Action = void (*)(int);

// Null entries are undefined codes.
constexpr std::array<Action, 16> kActions1 = {
    action_none,         action_stop,          action_go,           action_setup,
    nullptr,             action_format,        action_zero,         action_clear_stats,
    action_release_spectra, action_reset,      action_get_spectrum, action_release_spectrum,
    action_clear_config, action_define_config, action_none,         action_flush,
};

// --- Second table (SIGUSR2): output streams, raw data file, user events,
// replies.

void action_close_ts(int) { close_stream(kUserTapeServer, XferMode); }
void action_close_eb(int) { close_stream(kUserEventBuilder, EBXferMode); }

void action_reopen_ts(int) {
  DACQ_read_server("TS_Server", TS_Server);
  readNetInt("TS_Port", 0, 1, &TS_Port);
  DACQ_open_ts_stream();
}

void action_print_config(int) { PrintConfig(); }

void action_start_generator(int) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    X2VB_test();
  }
  if (pid < 0) std::perror("Error in fork:");
}

void action_reopen_eb(int) { DACQ_open_eb_stream(); }
void action_pause(int) { PauseState = 1 - PauseState; }

// A file already open is closed first: dropping its handle would lose the
// buffered tail of the previous file and leak the descriptor.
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

void action_user_inject(int s) {
  if (s != DACQ_STATE_GOING) return;
  if (UserEventBufferlen > 0) {
    std::memcpy(EventBufferAddr, UserEventBufferAddr, static_cast<std::size_t>(UserEventBufferlen) * 4);
  }
  EventBufferLen = UserEventBufferlen;
  VXIhistogram_event();
  xfer_event(0);
}

void action_verbose_on(int) { transferSetVerbose(1); }
void action_verbose_off(int) { transferSetVerbose(0); }
void action_appl1(int) { ApplAction1(parameter().text); }
void action_appl2(int) { ApplAction2(parameter().text); }
void action_appl3(int) { ApplAction3(parameter().text); }

void action_acknowledge(int) {
  if (exec_Response) be::store32(exec_Response, kAcknowledge);
}

void action_ts_status(int) { stream_status(kUserTapeServer, XferMode, dacq_TxEnable); }
void action_eb_status(int) { stream_status(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

constexpr std::array<Action, 22> kActions2 = {
    action_none,          action_close_ts,      action_close_eb,    action_reopen_ts,
    action_print_config,  action_start_generator, action_reopen_eb, action_pause,
    action_open_raw,      action_close_raw,     action_user_clear,  action_user_add,
    action_user_inject,   action_verbose_on,    action_verbose_off, nullptr,
    action_appl1,         action_appl2,         action_appl3,       action_acknowledge,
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

void readout_pass() {
  if (tracing()) say("received SIGINT\n");
  if (PauseState == 0) X2VB_interrupt();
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

// Start-up: the tape server stream (not in mode 4) and the event builder
// stream. Their fault trap is armed by DACQ_exec, in its own frame.
void open_ts_at_startup() {
  if (TS_Server[0] == '\0') {
    say("Data Acquisition without tape server\n");
    DACQ_NetWrite(dacq_TxEnable, 0);
  } else {
    DACQ_open_ts_stream();
  }
}

void open_eb_at_startup() {
  if (EBXferMode == kModeNoTransfer || EB_Server[0] == '\0') {
    DACQ_NetWrite(dacq_EBTxEnable, 0);
  } else {
    DACQ_open_eb_stream();
  }
}

}  // namespace

void ApplAction1(const char*) {}
void ApplAction2(const char*) {}
void ApplAction3(const char*) {}
void DefineConfig(const char*) {}
void ClearConfig() {}
void PrintConfig() {}

void DACQ_open_ts_stream() { open_stream(kUserTapeServer, TS_Server, TS_Port, XferMode, "tape server"); }
void DACQ_open_eb_stream() { open_stream(kUserEventBuilder, EB_Server, EB_Port, EBXferMode, "event builder"); }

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
      readout_pass();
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
  message_format("%s ERROR - %s: location=%d", sigtrap_kind(code), sigtrapreason, Location);
  counter += 1;
  if (counter <= kFaultsTolerated) return;
  report();
  message_format("too many errors are occurring - pausing");
  PauseState = 1;
  set_published_state(DACQ_STATE_STOPPED);
  if (sigbuscounter + sigsegvcounter <= kFaultsBeforeExit) return;
  report();
  message_format("too many errors are occurring; you must find and fix the cause - exiting");
  reportandquit();
}

void DACQ_exec() {
  signal_setup();
  VME_int_setup();

  DACQ_TRAP_STRICT(kPhaseSetup);
  X2VB_setup();
  X2VB_zero();

  DACQ_TRAP_STRICT(kPhaseStartup);
  VME_dma_setup();

  set_published_state(DACQ_STATE_START);
  DACQ_State = DACQ_STATE_START;
  if (XferMode == kModeNoTransfer) {
    DACQ_NetWrite(dacq_TxEnable, 0);
  } else {
    DACQ_TRAP_STRICT(kPhaseTapeServer);  // stays armed for the event builder too
    open_ts_at_startup();
  }
  open_eb_at_startup();

  message_format("%s Data Acquisition now all ready to start", DACQ_ProgramName);
  say("%s\n", message);
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);

  // Blocked before the arming saves the mask, so a fault recovery leaves
  // them blocked and they keep arriving only inside the wait.
  signal_block();
  message_format("SIGBUS and SIGSEGV traps setup");
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  report();
  for (;;) DACQ_loop_pass();
}
