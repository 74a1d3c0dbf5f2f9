// Start-up of vxreadout; see dacqStartup.h.
#include "readout/dacqStartup.h"

#include <cstdio>

#include "exec/dacqGlobals.h"
#include "exec/dacqRecord.h"
#include "exec/dacqTraps.h"
#include "ganil/GANILxferLink.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"

namespace {

constexpr int kDefaultFormat = 3;
constexpr int kDefaultDelayTicks = 200;
constexpr int kDefaultPollTicks = 10;
// A DACQ_StatsTime of 0 found at start-up is replaced by this period of 1 second; the statistics
// thread also counts any later value below 1 as 1.
constexpr int kDefaultStatsTime = 1;
// Tape server mode and event builder option pairs the streams can share.
constexpr DacqXferCombination kEbAllowed[] = {{1, 3}, {3, 1}, {5, 3}, {5, 5}, {6, 6}, {3, 5}};

// Output_BufferSize, Format_Option and the two transfer options.
int decode_output() {
  if (dacq_decode_output(kDefaultFormat, kEbAllowed) != 0) return -1;
  xfer_initBuffers();
  // The index and the address are set together, so both name buffer 0 once xfer_initBuffers has
  // rebuilt the buffers.
  CurrentEventBufferNum = 0;
  EventBufferAddr = EventBuffer[0];
  dacq_print_output();
  return 0;
}

int take_run_switches() {
  if (dacq_take_alive_state() != 0) return -1;
  if (dacq_take_run_switches(kDefaultDelayTicks, kDefaultPollTicks) != 0) return -1;
  if (dacq_read_int("DACQ_StatsTime", &ScratchNetInt) != 0) return -1;
  // Only an exact 0 is replaced; a negative value is left for the statistics thread to clamp.
  if (ScratchNetInt == 0) assignNetInt("DACQ_StatsTime", 0, 1, kDefaultStatsTime);
  return dacq_take_stats_views(DACQ_STATS_COUNT);
}

}  // namespace

// The readout's own pair table goes to the shared decoder: mode 1 with option 3 is listed and
// gives 3, while mode 1 with option 5 is not listed and keeps mode 1.
int DACQ_eb_xfer_mode(int mode, int eb_option) {
  return dacq_eb_xfer_mode(mode, eb_option, kEbAllowed);
}

int DACQ_startup() {
  DACQ_ProgramName = DACQ_DISPLAY_NAME;
  std::printf("\n");
  std::printf("%s Data Acquisition Program Release %s\n", DACQ_DISPLAY_NAME, DACQ_RELEASE);
  dacq_set_identity(DACQ_DISPLAY_NAME, DACQ_RELEASE);
  std::printf("Creating NetVars\n");
  std::fflush(stdout);

  if (dacq_take_run_control() != 0) return -1;
  dacq_record_startup("readout");  // before the counters the last exec left are cleared
  // The || chain runs the steps in this order and stops at the first that fails, so later NetVars
  // are never created after an earlier failure.
  if (dacq_take_switches() != 0 || decode_output() != 0 || take_run_switches() != 0) {
    return -1;
  }
  // The link and the nudge are installed last, after the output buffers exist; the nudge is what
  // the heartbeat's push writes to the bridge.
  xfer_setLink(XferLinkKind::Ganil, GANILtransferXferLink());
  xfer_setPushNudge(X2VB_push_nudge);
  std::printf("NetVars created and initialised\n");
  std::fflush(stdout);
  return 0;
}
