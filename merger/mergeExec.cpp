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
#include <cstdio>
#include <cstring>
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
constexpr int kClearedPollTicks = 20000;
constexpr int kClearedDelayTicks = 2000;
constexpr int kConfigTicksFloor = 100;
constexpr int kTestExitStatus = 16;

void set_published_state(int state) { DACQ_NetWrite(dacq_State, state); }


// Merge passes run only over inputs that a set-up completed: after a failed
// set-up the queues may not lie over any buffer.
void merge_pass() {
  if (Merge_HasBeenSetup) Merge_interrupt();
}

void open_stream_at_startup(int user, const char* server, int port, int mode, const char* peer) {
  dacq_say("Data Acquisition using %s %s on port %d\n", peer, server, port);
  dacq_say("Initialising communication with %s\n", peer);
  dacq_stream_start(user, port, mode);
  transferInit(server);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
}

// A stream in mode 4 that reports no connection is switched off.
void reopen_stream(int user, const char* server, int port, int mode, int* enable, const char* peer) {
  dacq_say("Initialising communication with %s %s on port %d\n", peer, server, port);
  dacq_stream_start(user, port, mode);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
  transferInit(server);
  if (mode == kModeNoTransfer && transferStatus() == 0) DACQ_NetWrite(enable, 0);
}

void close_stream(int user, int mode, int* enable) {
  dacq_stream_close(user);
  if (mode == kModeNoTransfer) DACQ_NetWrite(enable, 0);
}


// --- First table (SIGUSR1): run states, merge and spectra. s is the internal
// state when the signal was taken.

void action_stop(int s) {
  DACQ_State = DACQ_STATE_STOPPED;
  set_published_state(DACQ_STATE_STOPPED);
  PauseState = 0;
  if (s != DACQ_STATE_GOING) return;
  Merge_stop();
  xfer_event(1);
  xfer_block();
  dacq_reap_child();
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

void action_format(int) { DACQ_format(dacq_parameter().text); }
void action_zero(int) { DACQ_zero(); }
void action_clear_stats(int) { DACQ_ClearStats(); }
void action_release_spectra(int) { Merge_UnGet_spectra(); }

void action_reset(int) {
  set_published_state(DACQ_STATE_STOPPED);
  Merge_reset();
  dacq_reap_child();
}

void action_get_spectrum(int) { Merge_Get_spectrum(dacq_parameter().text); }
void action_release_spectrum(int) { Merge_UnGet_spectrum(dacq_parameter().text); }
void action_clear_config(int) { ClearConfig(); }
void action_define_config(int) { DefineConfig(dacq_parameter().text); }

// Null entries are undefined codes.
constexpr std::array<DacqAction, 14> kActions1 = {
    dacq_action_none,         action_stop,          action_go,           action_setup,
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


// The user event is written where merged items wait to fill their event:
// those items are put aside and put back afterwards, so that the user event
// does not overwrite them.
void action_user_inject(int s) {
  if (s != DACQ_STATE_GOING) return;
  std::array<std::uint32_t, MERGE_EVENT_ITEMS * MERGE_ITEM_WORDS> pending;
  const std::size_t pending_words =
      std::min<std::size_t>(static_cast<std::size_t>(ItemBufferLen) * MERGE_ITEM_WORDS, pending.size());
  std::memcpy(pending.data(), EventBufferAddr, pending_words * 4);
  dacq_user_event_place();
  Mergehistogram_data();
  xfer_event(0);
  std::memcpy(EventBufferAddr, pending.data(), pending_words * 4);
}

void action_appl1(int) { ApplAction1(dacq_parameter().text); }
void action_appl2(int) { ApplAction2(dacq_parameter().text); }
void action_appl3(int) { ApplAction3(dacq_parameter().text); }

void action_read_pair(int s) {
  if (s != DACQ_STATE_GOING) return;
  int first = 0;
  int second = 0;
  std::sscanf(dacq_parameter().text, "%d %d", &first, &second);
}

void action_ts_status(int) { dacq_stream_status(kUserTapeServer, XferMode, dacq_TxEnable); }
void action_eb_status(int) { dacq_stream_status(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

constexpr std::array<DacqAction, 22> kActions2 = {
    dacq_action_none,          action_close_ts,   action_close_eb,    action_reopen_ts,
    action_print_config,  action_start_test, action_reopen_eb,   dacq_action_pause,
    dacq_action_open_raw,      dacq_action_close_raw,  dacq_action_user_clear,  dacq_action_user_add,
    action_user_inject,   dacq_action_verbose_on, dacq_action_verbose_off, nullptr,
    action_appl1,         action_appl2,      action_appl3,       action_read_pair,
    action_ts_status,     action_eb_status,
};


constexpr DacqExecProfile kProfile{merge_pass, DACQ_UpdateStats, kActions1, kActions2};


void open_streams_at_startup() {
  if (TS_Server[0] == '\0') {
    dacq_say("Data Acquisition without tape server\n");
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
  dacq_say("Hardware configuration cleared\n");
}

void PrintConfig() { dacq_say("End of configuration\n"); }

void Merge_setup() {
  if (Merge_initialise() != 0) {
    Merge_HasBeenSetup = 0;
    std::fprintf(stderr, "%s\n", kNotSetUp);
  } else {
    Merge_HasBeenSetup = 1;
    Merge_zero_counters(global_numAsps);
    data_State = 0;
    dacq_say("%s Merge setup complete\n", MERGE_DISPLAY_NAME);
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
  dacq_say("%s Merge reset complete\n", MERGE_DISPLAY_NAME);
}

void Merge_go() {
  readNetInt("Verbose1", 0, 1, &Verbose1);
  readNetInt("Verbose2", 0, 1, &Verbose2);
  readNetInt("Verbose3", 0, 1, &Verbose3);
  readNetInt("DACQ_PileupRate", 0, 1, &PileupRate);
  ZeroEvNum();
  if (Merge_HasBeenSetup == 0) std::fprintf(stderr, "%s\n", kNotSetUp);
  dacq_say("Merge state now Going\n");
}

void Merge_stop() {
  merge_pass();
  dacq_say("Merge state now Stopped\n");
}

void DACQ_handle_signal() { dacq_handle_signal(kProfile); }
void DACQ_poll_step() { dacq_poll_step(); }
void DACQ_loop_pass() { dacq_loop_pass(DACQ_handle_signal); }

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
  dacq_say("%s\n", message);
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);

  // Blocked before the arming saves the mask, so a fault recovery leaves
  // them blocked and they keep arriving only inside the wait.
  signal_block();
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  for (;;) DACQ_loop_pass();
}
