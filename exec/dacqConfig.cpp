// Shared start-up steps of vxreadout and tsmerger; see dacqConfig.h.
#include "exec/dacqLife.h"
#include "exec/dacqConfig.h"

#include <cstdio>
#include <cstring>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "support/msgDefineMessage.h"

int ScratchNetInt = 0;
char ScratchNetString[DACQ_ID_SIZE];
char ID[DACQ_ID_SIZE];
char* EXEC_ID = nullptr;

namespace {

constexpr int kModeDefault = 3;
constexpr int kHeaderBytes = 32;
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

// A switch whose 0 selects a default that the run control should see.
int take_defaulted(const char* name, int** view, int fallback) {
  if (take_int_view(name, view) != 0) return -1;
  if (DACQ_NetRead(*view) == 0) DACQ_NetWrite(*view, fallback);
  return 0;
}

struct Switch {
  const char* name;
  int** view;
};

}  // namespace

int dacq_read_int(const char* name, int* value) {
  *value = 0;
  return readNetInt(name, 0, 1, value) == 0 ? 0 : missing(name);
}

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

int dacq_eb_xfer_mode(int mode, int eb_option, std::span<const DacqXferCombination> allowed) {
  for (const DacqXferCombination& c : allowed) {
    if (c.mode == mode && c.option == eb_option) return eb_option;
  }
  return mode;
}

// A host text longer than its 31-character global is cut, never overflowed.
int DACQ_read_server(const char* name, char* server) {
  char slot[kSlotBytes + 1] = {};
  if (readNetString(name, 0, 1, slot) != 0) return missing(name);
  slot[DACQ_SERVER_SIZE - 1] = '\0';
  std::memcpy(server, slot, DACQ_SERVER_SIZE);
  return 0;
}

void dacq_set_identity(const char* name, const char* release) {
  std::snprintf(ID, sizeof ID, "%s %s %s ", "LynxOS", name, release);
}

int dacq_take_run_control() {
  // From here until the exec task has published PID_EXEC the node's control
  // lock keeps a clean-up from removing the objects being made, and a
  // second exec from starting beside this one.
  if (dacq_startup_lock() != 0) return -1;
  // One exec per node: a second would take over the run-control words while
  // the first still answers them. An exec that has ended leaves its place.
  if (int other = dacq_running_exec(); other != 0) {
    char id[kSlotBytes + 1] = {};
    readNetString("EXEC_ID", 0, 1, id);
    message_format("Another exec runs on this node: PID %d (%s) - end it first with runctl quit", other, id);
    return -1;
  }
  // What an exec killed while going held is lost: say so before its
  // counters are cleared, and keep them for the status readers.
  DacqPreviousExec previous;
  const bool died = dacq_previous_died_going(&previous);
  if (died) {
    std::printf("%s\n", dacq_previous_text(previous).c_str());
    std::fflush(stdout);
    // The logger's record holds 99 characters: the counters stay in
    // EXEC_Previous (runctl status shows them).
    char line[DACQ_MESSAGE_SIZE];
    std::snprintf(line, sizeof line, "Previous exec PID %d ended while going: its events are lost (EXEC_Previous)",
                  previous.pid);
    msgDefineMessage(0, 9, 4, 0, line);
  }
  if (dacq_publish_previous(died ? &previous : nullptr) != 0) return missing(DACQ_PREVIOUS_NETVAR);
  if (dacq_read_int("PID_EXEC", &ScratchNetInt) != 0) return -1;
  readNetString("EXEC_ID", 0, 1, ScratchNetString);
  EXEC_ID = getNetStringMem("EXEC_ID");
  if (!EXEC_ID || assignNetString("EXEC_ID", 0, 1, ID) != 0) return missing("EXEC_ID");
  if (DACQ_read_server("TS_Server", TS_Server) != 0 || dacq_read_int("TS_Port", &TS_Port) != 0) return -1;
  if (DACQ_read_server("EB_Server", EB_Server) != 0 || dacq_read_int("EB_Port", &EB_Port) != 0) return -1;
  if (take_int_view("EXEC_Action", &exec_Action) != 0) return -1;
  DACQ_NetWrite(exec_Action, 0);
  readNetString("EXEC_Parameter", 0, 1, ScratchNetString);
  exec_Parameter = getNetStringMem("EXEC_Parameter");
  if (!exec_Parameter) return missing("EXEC_Parameter");
  if (assignNetBlock("EXEC_Response", 0, EXEC_RESPONSE_SIZE, 0) != 0) return missing("EXEC_Response");
  exec_Response = getNetBlockMem("EXEC_Response");
  return exec_Response ? 0 : missing("EXEC_Response");
}

int dacq_take_switches() {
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

// A block size larger than an output buffer is refused: the blocks would
// overrun it.
int dacq_decode_output(int default_format, std::span<const DacqXferCombination> eb_allowed) {
  int size_value = 0;
  if (dacq_read_int("Output_BufferSize", &size_value) != 0) return -1;
  if (xfer_checkBufferSize(size_value, message, sizeof message) != 0) return -1;
  Output_BufferSize = xfer_decodeBufferSize(size_value);
  if (dacq_read_int("Format_Option", &Format_Option) != 0) return -1;
  if (Format_Option == 0) Format_Option = default_format;
  if (dacq_read_int("Xfer_Option", &Xfer_Option) != 0) return -1;
  if (Xfer_Option == 0) Xfer_Option = kModeDefault;
  int eb_option = 0;
  if (dacq_read_int("EBXfer_Option", &eb_option) != 0) return -1;

  DACQ_XferChoice choice = DACQ_decode_xfer_option(Xfer_Option);
  XferMode = choice.mode;
  Buffer_Offset = choice.offset;
  EBXferMode = dacq_eb_xfer_mode(XferMode, eb_option, eb_allowed);
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  return 0;
}

void dacq_print_output() {
  std::printf("Output buffer length = %d; format option = %d; transfer option = %d\n", Output_Buffer_Length,
              Format_Option, XferMode);
  if (EBXferMode != XferMode) std::printf("EB transfer option = %d\n", EBXferMode);
}

int dacq_take_alive_state() {
  if (take_int_view("DACQ_Alive", &dacq_Alive) != 0) return -1;
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (take_int_view("DACQ_State", &dacq_State) != 0) return -1;
  DACQ_NetWrite(dacq_State, 0);
  return 0;
}

int dacq_take_run_switches(int delay_default, int poll_default) {
  if (take_int_view("DACQ_TestMode", &dacq_TestMode) != 0) return -1;
  if (take_int_view("DACQ_DebugMode1", &dacq_DebugMode1) != 0) return -1;
  if (take_int_view("DACQ_DebugMode2", &dacq_DebugMode2) != 0) return -1;
  if (take_defaulted("DACQ_DelayTicks", &dacq_DelayTicks, delay_default) != 0) return -1;
  if (take_defaulted("DACQ_PollTicks", &dacq_PollTicks, poll_default) != 0) return -1;
  if (dacq_read_int("DACQ_PushEnable", &PushEnable) != 0) return -1;
  if (dacq_read_int("Xfer_Priority", &Xfer_Priority) != 0) return -1;
  return dacq_read_int("Xfer_Overlap", &Xfer_Overlap);
}

int dacq_take_stats_views(int count) {
  for (int i = 0; i < count; ++i) {
    Stats[i].store(0, std::memory_order_relaxed);
    StatsMem[i] = getNetIntArrayMem("DACQ_Stats", i);
    if (!StatsMem[i]) return missing("DACQ_Stats");
    DACQ_NetWrite(StatsMem[i], 0);
  }
  return 0;
}
