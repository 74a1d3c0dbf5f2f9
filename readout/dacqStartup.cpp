// Start-up of vxreadout; see dacqStartup.h.
#include "readout/dacqStartup.h"

#include <cstdio>
#include <cstring>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "ganil/GANILxferLink.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "readout/x2vbReadout.h"

int ScratchNetInt = 0;
char ScratchNetString[DACQ_ID_SIZE];
char ID[DACQ_ID_SIZE];
char* EXEC_ID = nullptr;

namespace {

constexpr int kModeDefault = 3;
constexpr int kHeaderBytes = 32;
constexpr int kDefaultFormat = 3;
constexpr int kDefaultDelayTicks = 200;
constexpr int kDefaultPollTicks = 10;
constexpr int kDefaultStatsTime = 1;
constexpr int kSlotBytes = 64;  // one NetVar string slot

int missing(const char* name) {
  message_format("Unable to create or map the NetVar %s - This must be fixed", name);
  return -1;
}

// Reads element 0 (creating the variable if absent) and takes its view.
int take_int_view(const char* name, int** view) {
  readNetInt(name, 0, 1, &ScratchNetInt);
  *view = getNetIntMem(name);
  return *view ? 0 : missing(name);
}

int read_int(const char* name, int* value) {
  *value = 0;
  return readNetInt(name, 0, 1, value) == 0 ? 0 : missing(name);
}

// A host text longer than its 31-character global is cut, never overflowed.

// Views kept for the switches read as they are.
struct Switch {
  const char* name;
  int** view;
};

int take_first_switches() {
  const Switch switches[] = {
      {"DACQ_TxEnable", &dacq_TxEnable},       {"DACQ_EBTxEnable", &dacq_EBTxEnable},
      {"DACQ_IgnoreNullEvents", &dacq_IgnoreNullEvents}, {"DACQ_HistEnable", &dacq_HistEnable},
      {"DACQ_HistMode", &dacq_HistMode},       {"DACQ_SpectraMapped", &dacq_SpectraMapped},
      {"DACQ_Trace", &dacq_Trace},             {"DACQ_Swop", &dacq_Swop},
      {"DACQ_RdOutEnable", &dacq_RdOutEnable},
  };
  for (const Switch& s : switches) {
    if (take_int_view(s.name, s.view) != 0) return -1;
  }
  DACQ_NetWrite(dacq_SpectraMapped, 0);
  return 0;
}

int take_run_control() {
  if (read_int("PID_EXEC", &ScratchNetInt) != 0) return -1;
  readNetString("EXEC_ID", 0, 1, ScratchNetString);
  EXEC_ID = getNetStringMem("EXEC_ID");
  if (!EXEC_ID || assignNetString("EXEC_ID", 0, 1, ID) != 0) return missing("EXEC_ID");
  if (DACQ_read_server("TS_Server", TS_Server) != 0 || read_int("TS_Port", &TS_Port) != 0) return -1;
  if (DACQ_read_server("EB_Server", EB_Server) != 0 || read_int("EB_Port", &EB_Port) != 0) return -1;
  if (take_int_view("EXEC_Action", &exec_Action) != 0) return -1;
  DACQ_NetWrite(exec_Action, 0);
  readNetString("EXEC_Parameter", 0, 1, ScratchNetString);
  exec_Parameter = getNetStringMem("EXEC_Parameter");
  if (!exec_Parameter) return missing("EXEC_Parameter");
  if (assignNetBlock("EXEC_Response", 0, EXEC_RESPONSE_SIZE, 0) != 0) return missing("EXEC_Response");
  exec_Response = getNetBlockMem("EXEC_Response");
  return exec_Response ? 0 : missing("EXEC_Response");
}

// Output_BufferSize, Format_Option and the two transfer options.
int decode_output() {
  int size_value = 0;
  if (read_int("Output_BufferSize", &size_value) != 0) return -1;
  if (xfer_checkBufferSize(size_value, message, sizeof message) != 0) return -1;
  Output_BufferSize = xfer_decodeBufferSize(size_value);
  if (read_int("Format_Option", &Format_Option) != 0) return -1;
  if (Format_Option == 0) Format_Option = kDefaultFormat;
  if (read_int("Xfer_Option", &Xfer_Option) != 0) return -1;
  if (Xfer_Option == 0) Xfer_Option = kModeDefault;
  if (read_int("EBXfer_Option", &ScratchNetInt) != 0) return -1;

  DACQ_XferChoice choice = DACQ_decode_xfer_option(Xfer_Option);
  XferMode = choice.mode;
  Buffer_Offset = choice.offset;
  EBXferMode = DACQ_eb_xfer_mode(XferMode, ScratchNetInt);
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;

  xfer_initBuffers();
  CurrentEventBufferNum = 0;
  EventBufferAddr = EventBuffer[0];

  std::printf("Output buffer length = %d; format option = %d; transfer option = %d\n", Output_Buffer_Length,
              Format_Option, XferMode);
  if (EBXferMode != XferMode) std::printf("EB transfer option = %d\n", EBXferMode);
  return 0;
}

// A switch whose 0 selects a default that the run control should see.
int take_defaulted(const char* name, int** view, int fallback) {
  if (take_int_view(name, view) != 0) return -1;
  if (DACQ_NetRead(*view) == 0) DACQ_NetWrite(*view, fallback);
  return 0;
}

int take_run_switches() {
  if (take_int_view("DACQ_Alive", &dacq_Alive) != 0) return -1;
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (take_int_view("DACQ_State", &dacq_State) != 0) return -1;
  DACQ_NetWrite(dacq_State, 0);
  if (take_int_view("DACQ_TestMode", &dacq_TestMode) != 0) return -1;
  if (take_int_view("DACQ_DebugMode1", &dacq_DebugMode1) != 0) return -1;
  if (take_int_view("DACQ_DebugMode2", &dacq_DebugMode2) != 0) return -1;
  if (take_defaulted("DACQ_DelayTicks", &dacq_DelayTicks, kDefaultDelayTicks) != 0) return -1;
  if (take_defaulted("DACQ_PollTicks", &dacq_PollTicks, kDefaultPollTicks) != 0) return -1;
  if (read_int("DACQ_PushEnable", &PushEnable) != 0) return -1;
  if (read_int("Xfer_Priority", &Xfer_Priority) != 0) return -1;
  if (read_int("Xfer_Overlap", &Xfer_Overlap) != 0) return -1;
  if (read_int("DACQ_StatsTime", &ScratchNetInt) != 0) return -1;
  if (ScratchNetInt == 0) assignNetInt("DACQ_StatsTime", 0, 1, kDefaultStatsTime);
  for (int i = 0; i < DACQ_STATS_COUNT; ++i) {
    Stats[i].store(0, std::memory_order_relaxed);
    StatsMem[i] = getNetIntArrayMem("DACQ_Stats", i);
    if (!StatsMem[i]) return missing("DACQ_Stats");
    DACQ_NetWrite(StatsMem[i], 0);
  }
  return 0;
}

}  // namespace

DACQ_XferChoice DACQ_decode_xfer_option(int option) {
  switch (option) {
    case 0:
    case 3:
      return {3, kHeaderBytes};
    case 4:
      return {4, 0};
    case 5:
      return {5, kHeaderBytes};
    case 6:
      return {6, kHeaderBytes};
    default:
      return {1, kHeaderBytes};
  }
}

int DACQ_eb_xfer_mode(int mode, int eb_option) {
  struct Combination {
    int mode;
    int option;
  };
  constexpr Combination allowed[] = {{1, 3}, {3, 1}, {5, 3}, {5, 5}, {6, 6}, {3, 5}};
  for (const Combination& c : allowed) {
    if (c.mode == mode && c.option == eb_option) return eb_option;
  }
  return mode;
}

int DACQ_read_server(const char* name, char* server) {
  char slot[kSlotBytes + 1] = {};
  if (readNetString(name, 0, 1, slot) != 0) return missing(name);
  slot[DACQ_SERVER_SIZE - 1] = '\0';
  std::memcpy(server, slot, DACQ_SERVER_SIZE);
  return 0;
}

int DACQ_startup() {
  DACQ_ProgramName = DACQ_DISPLAY_NAME;
  std::printf("\n");
  std::printf("%s Data Acquisition Program Release %s\n", DACQ_DISPLAY_NAME, DACQ_RELEASE);
  std::snprintf(ID, sizeof ID, "%s %s %s ", "LynxOS", DACQ_DISPLAY_NAME, DACQ_RELEASE);
  std::printf("Creating NetVars\n");
  std::fflush(stdout);

  if (take_run_control() != 0 || take_first_switches() != 0 || decode_output() != 0 ||
      take_run_switches() != 0) {
    return -1;
  }
  xfer_setLink(XferLinkKind::Ganil, GANILtransferXferLink());
  std::printf("NetVars created and initialised\n");
  std::fflush(stdout);
  return 0;
}
