// The readout's exec task: start-up of the hardware and the output streams,
// the control loop, and its hooks of the shared action tables; see dacqExec.h.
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
#include "exec/dacqLife.h"
#include "exec/dacqRecord.h"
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

// --- The readout's part of the shared actions (exec/dacqActions.h). --------

// A module whose set-up was refused would take no event: the run control
// hears why instead.
bool can_go() {
  if (X2VB_SetUp) return true;
  dacq_refuse("go refused: the X2VB module is not set up (%s)",
              X2VB_SetupFailure[0] ? X2VB_SetupFailure : "no set-up succeeded");
  return false;
}

// A fault count starts afresh with each run.
void go() {
  sigbuscounter = sigsegvcounter = 0;
  X2VB_go();
}

void setup_bridge() {
  if (!X2VB_setup()) dacq_refuse("set-up refused: %s", X2VB_SetupFailure);
}

void close_stream(int user) {
  if ((user == kUserTapeServer ? XferMode : EBXferMode) == kModeGanil) {
    GANILtransferClose();
    return;
  }
  dacq_stream_close(user);
}

// The tape server is read again; the event builder opens as it was.
void reopen_stream(int user) {
  if (user == kUserTapeServer) {
    dacq_reread_server(kUserTapeServer);
    DACQ_open_ts_stream();
  } else {
    DACQ_open_eb_stream();
  }
}

void user_event() { dacq_user_event_send(VXIhistogram_event); }

// --- The readout's own codes. ------------------------------------------------

void action_flush(const DacqExecProfile&, int s) {
  if (s != DACQ_STATE_GOING) return;
  X2VB_flush();
  DACQ_State = DACQ_STATE_FLUSHING;
}

void action_none(const DacqExecProfile&, int s) { dacq_action_none(s); }

void action_acknowledge(const DacqExecProfile&, int) {
  if (exec_Response) be::store32(exec_Response, kAcknowledge);
}

// Stop the module, then read what it holds into this run's block.
void stop_bridge() {
  X2VB_stop();
  X2VB_take_in();
}

// A reset rebuilds the ring: what the module took while going would be
// wiped out unread, so a going (or flushing) module is stopped and read into
// the run's block first.
void reset_bridge() {
  if (DACQ_State >= DACQ_STATE_GOING) stop_bridge();
  X2VB_reset();
}

constexpr DacqOwnAction kOwn1[] = {{14, action_none}, {15, action_flush}};
constexpr DacqOwnAction kOwn2[] = {{19, action_acknowledge}};

constexpr DacqExecProfile kProfile{
    .pass = X2VB_interrupt,
    .update_stats = DACQ_UpdateStats,
    .stop = stop_bridge,
    .can_go = can_go,
    .go = go,
    .setup = setup_bridge,
    .init_spectra = VXI_Init_spectra,
    .format = X2VB_format,
    .zero = X2VB_zero,
    .clear_stats = DACQ_ClearStats,
    .release_spectra = VXI_UnGet_spectra,
    .reset = reset_bridge,
    .get_spectrum = VXI_Get_spectrum,
    .release_spectrum = VXI_UnGet_spectrum,
    .clear_config = ClearConfig,
    .define_config = DefineConfig,
    .close_stream = close_stream,
    .reopen_stream = reopen_stream,
    .print_config = PrintConfig,
    .test_child = X2VB_test,
    .user_event = user_event,
    .appl1 = ApplAction1,
    .appl2 = ApplAction2,
    .appl3 = ApplAction3,
    .own1 = kOwn1,
    .own2 = kOwn2,
};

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
  dacq_publish_state(DACQ_STATE_STOPPED);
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

  dacq_publish_state(DACQ_STATE_START);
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
  dacq_record_start();
  message_format("SIGBUS and SIGSEGV traps setup");
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  report();
  for (;;) DACQ_loop_pass();
}
