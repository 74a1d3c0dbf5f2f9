// The merger's Exec task: start-up of the merge and the output streams, the
// control loop, its hooks of the shared action tables, and the merge's
// set-up, reset, go and stop; see mergeExec.h.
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
#include "exec/dacqLife.h"
#include "exec/dacqRecord.h"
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
void reopen_transfer(int user, const char* server, int port, int mode, int* enable, const char* peer) {
  dacq_say("Initialising communication with %s %s on port %d\n", peer, server, port);
  dacq_stream_start(user, port, mode);
  transferUseOverlap(Xfer_Overlap);
  transferNice(Xfer_Priority);
  transferInit(server);
  if (mode == kModeNoTransfer && transferStatus() == 0) DACQ_NetWrite(enable, 0);
}


// --- The merger's part of the shared actions (exec/dacqActions.h). ---------

// A stream in mode 4 is switched off once closed.
void close_stream(int user) {
  dacq_stream_close(user);
  const bool ts = user == kUserTapeServer;
  if ((ts ? XferMode : EBXferMode) == kModeNoTransfer) DACQ_NetWrite(ts ? dacq_TxEnable : dacq_EBTxEnable, 0);
}

void reopen_stream(int user) {
  dacq_reread_server(user);
  if (user == kUserTapeServer) {
    reopen_transfer(kUserTapeServer, TS_Server, TS_Port, XferMode, dacq_TxEnable, "tape server");
  } else {
    reopen_transfer(kUserEventBuilder, EB_Server, EB_Port, EBXferMode, dacq_EBTxEnable, "event builder");
  }
}

// Histograms the user event itself: its words in item layout, each
// data word at an even place (a last odd word counts as one).
void histogram_user_event() { Merge_histogramItems(EventBufferAddr, (UserEventBufferlen + 1) / MERGE_ITEM_WORDS); }

// The user event is written where merged items wait to fill their event:
// those items are put aside and put back afterwards, so that the user event
// does not overwrite them; they are histogrammed once, when their own event
// ships.
void user_event() {
  std::array<std::uint32_t, MERGE_EVENT_ITEMS * MERGE_ITEM_WORDS> pending;
  const std::size_t pending_words =
      std::min<std::size_t>(static_cast<std::size_t>(ItemBufferLen) * MERGE_ITEM_WORDS, pending.size());
  std::memcpy(pending.data(), EventBufferAddr, pending_words * 4);
  Event_Loss_Units = (UserEventBufferlen + 1) / MERGE_ITEM_WORDS;
  dacq_user_event_send(histogram_user_event);
  std::memcpy(EventBufferAddr, pending.data(), pending_words * 4);
  EventBufferLen = 0;
}

void get_spectrum(const char* name) { Merge_Get_spectrum(name); }

// --- The merger's own code. --------------------------------------------------

void action_read_pair(const DacqExecProfile&, int s) {
  if (s != DACQ_STATE_GOING) return;
  int first = 0;
  int second = 0;
  std::sscanf(dacq_parameter().text, "%d %d", &first, &second);
}

constexpr DacqOwnAction kOwn2[] = {{19, action_read_pair}};

constexpr DacqExecProfile kProfile{
    .pass = merge_pass,
    .update_stats = DACQ_UpdateStats,
    .stop = Merge_stop,
    .can_go = Merge_canGo,
    .go = Merge_go,
    .setup = Merge_setup,
    .init_spectra = Merge_Init_spectra,
    .format = DACQ_format,
    .zero = DACQ_zero,
    .clear_stats = DACQ_ClearStats,
    .release_spectra = Merge_UnGet_spectra,
    .reset = Merge_reset,
    .get_spectrum = get_spectrum,
    .release_spectrum = Merge_UnGet_spectrum,
    .clear_config = ClearConfig,
    .define_config = DefineConfig,
    .close_stream = close_stream,
    .reopen_stream = reopen_stream,
    .print_config = PrintConfig,
    .test_child = DACQ_test,
    .user_event = user_event,
    .appl1 = ApplAction1,
    .appl2 = ApplAction2,
    .appl3 = ApplAction3,
    .own1 = {},
    .own2 = kOwn2,
};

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

// A failed set-up is refused to the run control with its reason; the
// merger is then not set up, and go refuses until a set-up succeeds.
void Merge_setup() {
  if (Merge_initialise() != 0) {
    Merge_HasBeenSetup = 0;
    global_numAsps = 0;
    std::fprintf(stderr, "%s\n", kNotSetUp);
    dacq_refuse("set-up refused: %s", Merge_SetupFailure[0] ? Merge_SetupFailure : "the inputs could not be set up");
  } else {
    Merge_HasBeenSetup = 1;
    Merge_zero_counters(global_numAsps);
    Merge_restartSync();
    dacq_say("%s Merge setup complete\n", MERGE_DISPLAY_NAME);
  }
  assignNetInt("Merge_HasBeenSetup", 0, 1, Merge_HasBeenSetup);
}

void Merge_reset() {
  if (Merge_HasBeenSetup == 0) {
    std::fprintf(stderr, "%s\n", kNotSetUp);
    return;
  }
  // The counters are zeroed with the queues' last intake: zeroing them again
  // would wipe out a unit a producer announced since.
  Merge_dropQueued();
  Merge_resetQueues(global_numAsps);
  readNetInt("Merge_Debug", 0, 1, &debugit);
  Merge_restartSync();
  dacq_say("%s Merge reset complete\n", MERGE_DISPLAY_NAME);
}

// Going without inputs would report a run that merges nothing.
bool Merge_canGo() {
  if (Merge_HasBeenSetup != 0) return true;
  std::fprintf(stderr, "%s\n", kNotSetUp);
  dacq_refuse("go refused: the merge inputs are not set up (%s)",
              Merge_SetupFailure[0] ? Merge_SetupFailure : "no successful set-up");
  return false;
}

void Merge_go() {
  readNetInt("Verbose1", 0, 1, &Verbose1);
  readNetInt("Verbose2", 0, 1, &Verbose2);
  readNetInt("Verbose3", 0, 1, &Verbose3);
  readNetInt("DACQ_PileupRate", 0, 1, &PileupRate);
  ZeroEvNum();
  // Every run starts on a Sync Pulse common to all streams: what the ASPs
  // wrote between runs, or a stream restarted meanwhile, never joins the
  // new run out of step.
  Merge_restartSync();
  dacq_say("Merge state now Going\n");
}

// Everything the run took in is merged, discarded (counted) or shipped
// before the stop marker: a partial event left waiting would otherwise
// lead the next run's first block.
void Merge_stop() {
  if (Merge_HasBeenSetup) {
    Merge_interrupt();
    Merge_endRun();
  }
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
  dacq_publish_state(DACQ_STATE_START);

  DACQ_TRAP_STRICT(kPhaseTapeServer);
  open_streams_at_startup();

  message_format("%s now ready to be initialised and started", MERGE_DISPLAY_NAME);
  dacq_say("%s\n", message);
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);

  // Blocked before the arming saves the mask, so a fault recovery leaves
  // them blocked and they keep arriving only inside the wait.
  signal_block();
  dacq_record_start();
  DACQ_TRAP_ARM(kPhaseLoop, DACQ_loop_fault);
  for (;;) DACQ_loop_pass();
}
