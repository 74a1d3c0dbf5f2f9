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
#include <cstdio>
#include <cstring>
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
#include "core/byteorder.h"
#include "support/msgDefineMessage.h"
#include "transfer/transfer.h"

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

void set_published_state(int state) { DACQ_NetWrite(dacq_State, state); }


void open_stream(int user, const char* server, int port, int mode, const char* peer) {
  if (mode == kModeGanil) {
    dacq_say("Data Acquisition using GANIL server with data source %s\n", server);
    dacq_say("Initialising communication with GANIL server\n");
    GANILtransferUseOverlap(Xfer_Overlap);
    GANILtransferNice(Xfer_Priority);
    GANILtransferInit(server);
    return;
  }
  dacq_say("Data Acquisition using %s %s on port %d\n", peer, server, port);
  dacq_say("Initialising communication with %s\n", peer);
  dacq_stream_start(user, port, mode);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
  transferInit(server);
}

void close_stream(int user, int mode) {
  if (mode == kModeGanil) {
    GANILtransferClose();
    return;
  }
  dacq_stream_close(user);
}


// --- First table (SIGUSR1): run states, bridge and spectra. s is the internal
// state when the signal was taken.

void action_stop(int s) {
  DACQ_State = DACQ_STATE_STOPPED;
  set_published_state(DACQ_STATE_STOPPED);
  PauseState = 0;
  if (s != DACQ_STATE_GOING) return;
  X2VB_stop();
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

void action_format(int) { X2VB_format(dacq_parameter().text); }
void action_zero(int) { X2VB_zero(); }
void action_clear_stats(int) { DACQ_ClearStats(); }
void action_release_spectra(int) { VXI_UnGet_spectra(); }

void action_reset(int) {
  set_published_state(DACQ_STATE_STOPPED);
  X2VB_reset();
  dacq_reap_child();
}

void action_get_spectrum(int) { VXI_Get_spectrum(dacq_parameter().text); }
void action_release_spectrum(int) { VXI_UnGet_spectrum(dacq_parameter().text); }
void action_clear_config(int) { ClearConfig(); }
void action_define_config(int) { DefineConfig(dacq_parameter().text); }

void action_flush(int s) {
  if (s != DACQ_STATE_GOING) return;
  X2VB_flush();
  DACQ_State = DACQ_STATE_FLUSHING;
}

// Null entries are undefined codes.
constexpr std::array<DacqAction, 16> kActions1 = {
    dacq_action_none,         action_stop,          action_go,           action_setup,
    nullptr,             action_format,        action_zero,         action_clear_stats,
    action_release_spectra, action_reset,      action_get_spectrum, action_release_spectrum,
    action_clear_config, action_define_config, dacq_action_none,         action_flush,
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

void action_user_inject(int s) {
  if (s != DACQ_STATE_GOING) return;
  dacq_user_event_place();
  VXIhistogram_event();
  xfer_event(0);
}

void action_appl1(int) { ApplAction1(dacq_parameter().text); }
void action_appl2(int) { ApplAction2(dacq_parameter().text); }
void action_appl3(int) { ApplAction3(dacq_parameter().text); }

void action_acknowledge(int) {
  if (exec_Response) be::store32(exec_Response, kAcknowledge);
}

void action_ts_status(int) { dacq_stream_status(kUserTapeServer, XferMode, dacq_TxEnable); }
void action_eb_status(int) { dacq_stream_status(kUserEventBuilder, EBXferMode, dacq_EBTxEnable); }

constexpr std::array<DacqAction, 22> kActions2 = {
    dacq_action_none,          action_close_ts,      action_close_eb,    action_reopen_ts,
    action_print_config,  action_start_generator, action_reopen_eb, dacq_action_pause,
    dacq_action_open_raw,      dacq_action_close_raw,     dacq_action_user_clear,  dacq_action_user_add,
    action_user_inject,   dacq_action_verbose_on,    dacq_action_verbose_off, nullptr,
    action_appl1,         action_appl2,         action_appl3,       action_acknowledge,
    action_ts_status,     action_eb_status,
};


constexpr DacqExecProfile kProfile{X2VB_interrupt, DACQ_UpdateStats, kActions1, kActions2};


// Start-up: the tape server stream (not in mode 4) and the event builder
// stream. Their fault trap is armed by DACQ_exec, in its own frame.
void open_ts_at_startup() {
  if (TS_Server[0] == '\0') {
    dacq_say("Data Acquisition without tape server\n");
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

void DACQ_handle_signal() { dacq_handle_signal(kProfile); }
void DACQ_poll_step() { dacq_poll_step(); }
void DACQ_loop_pass() { dacq_loop_pass(DACQ_handle_signal); }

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
  dacq_say("%s\n", message);
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);

  // Blocked before the arming saves the mask, so a fault recovery leaves
  // them blocked and they keep arriving only inside the wait.
  signal_block();
  message_format("SIGBUS and SIGSEGV traps setup");
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  report();
  for (;;) DACQ_loop_pass();
}
