// Start-up of tsmerger and the initialisation of the merge inputs; see
// mergeStart.h.
#include "merger/mergeStart.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStats.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "support/msgDefineMessage.h"
#include "support/vxdev.h"

const char* Merge_ProgramPath = "tsmerger";
std::uint32_t EventBuffer[MERGE_EVENT_BUFFER_WORDS];
char ID[DACQ_ID_SIZE];
char* EXEC_ID = nullptr;

int global_numAsps = 0;
int aspNums[MERGE_MAX_SLOTS];
int Merge_HasBeenSetup = 0;
int debugit = 0;
int* pDebugIt = nullptr;
int* merge_OutputAll = nullptr;
int PileupRate = 0;
int Verbose1 = 0;
int Verbose2 = 0;
int Verbose3 = 0;
int fd_vmeint = -1;

namespace {

constexpr int kModeDefault = 3;
constexpr int kHeaderBytes = 32;
constexpr int kDefaultFormat = 4;  // RAW
constexpr int kDefaultDelayTicks = 200;
constexpr int kDefaultPollTicks = 100;
constexpr int kSlotBytes = 64;  // one NetVar string slot
constexpr int kLoggerSource = 9;
constexpr int kLevelInformation = 3;
constexpr unsigned kInputLastByte = MERGE_INPUT_BYTES - 1;

int ScratchNetInt = 0;
char ScratchNetString[kSlotBytes + 1];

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

// A switch whose 0 selects a default that the run control should see.
int take_defaulted(const char* name, int** view, int fallback) {
  if (take_int_view(name, view) != 0) return -1;
  if (DACQ_NetRead(*view) == 0) DACQ_NetWrite(*view, fallback);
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

struct Switch {
  const char* name;
  int** view;
};

int take_switches() {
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

// Output_BufferSize, Format_Option and the two transfer options. A block
// size larger than an output buffer is refused: the blocks would overrun it.
int decode_output() {
  int size_value = 0;
  if (read_int("Output_BufferSize", &size_value) != 0) return -1;
  if (xfer_checkBufferSize(size_value, message, sizeof message) != 0) return -1;
  Output_BufferSize = xfer_decodeBufferSize(size_value);
  if (read_int("Format_Option", &Format_Option) != 0) return -1;
  if (Format_Option == 0) Format_Option = kDefaultFormat;
  if (read_int("Xfer_Option", &Xfer_Option) != 0) return -1;
  if (Xfer_Option == 0) Xfer_Option = kModeDefault;
  int eb_option = 0;
  if (read_int("EBXfer_Option", &eb_option) != 0) return -1;

  DACQ_XferChoice choice = DACQ_decode_xfer_option(Xfer_Option);
  XferMode = choice.mode;
  Buffer_Offset = choice.offset;
  EBXferMode = DACQ_eb_xfer_mode(XferMode, eb_option);
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  std::printf("Output buffer length = %d; format option = %d; transfer option = %d\n", Output_Buffer_Length,
              Format_Option, XferMode);
  if (EBXferMode != XferMode) std::printf("EB transfer option = %d\n", EBXferMode);

  xfer_initBuffers();
  EventBufferAddr = EventBuffer;
  return 0;
}

int take_run_switches() {
  if (take_int_view("DACQ_Alive", &dacq_Alive) != 0) return -1;
  DACQ_NetWrite(dacq_Alive, DACQ_NetRead(dacq_Alive) + 1);
  if (take_int_view("DACQ_State", &dacq_State) != 0) return -1;
  DACQ_NetWrite(dacq_State, 0);
  for (int i = 0; i < MERGE_STATS_COUNT; ++i) {
    Stats[i].store(0, std::memory_order_relaxed);
    StatsMem[i] = getNetIntArrayMem("DACQ_Stats", i);
    if (!StatsMem[i]) return missing("DACQ_Stats");
    DACQ_NetWrite(StatsMem[i], 0);
  }
  if (take_int_view("DACQ_TestMode", &dacq_TestMode) != 0) return -1;
  if (take_int_view("DACQ_DebugMode1", &dacq_DebugMode1) != 0) return -1;
  if (take_int_view("DACQ_DebugMode2", &dacq_DebugMode2) != 0) return -1;
  if (take_defaulted("DACQ_DelayTicks", &dacq_DelayTicks, kDefaultDelayTicks) != 0) return -1;
  if (take_defaulted("DACQ_PollTicks", &dacq_PollTicks, kDefaultPollTicks) != 0) return -1;
  if (read_int("DACQ_PushEnable", &PushEnable) != 0) return -1;
  if (read_int("Xfer_Priority", &Xfer_Priority) != 0) return -1;
  return read_int("Xfer_Overlap", &Xfer_Overlap);
}

// Slots for the non-zero elements of Merge_AspsInUse. More ASPs than slots
// are refused as a whole: merging only some of them would silently drop the
// data of the others.
int count_asps() {
  global_numAsps = 0;
  int wanted = 0;
  for (int n = 0; n < MERGE_ASP_NUMBERS; ++n) {
    int in_use = 0;
    readNetInt("Merge_AspsInUse", n, 1, &in_use);
    if (in_use == 0) continue;
    if (wanted < MERGE_MAX_SLOTS) aspNums[wanted] = n;
    ++wanted;
  }
  if (wanted > MERGE_MAX_SLOTS) {
    message_format("Merge: %d asps in use, at most %d can be merged", wanted, MERGE_MAX_SLOTS);
    std::printf("%s\n", message);
    msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
    return -1;
  }
  global_numAsps = wanted;
  return 0;
}

void announce_asps() {
  message_format("Merge: initialising for %d asp%s: ", global_numAsps, global_numAsps == 1 ? "" : "s");
  for (int i = 0; i < global_numAsps; ++i) {
    std::size_t used = std::strlen(message);
    std::snprintf(message + used, sizeof message - used, "%d ", aspNums[i]);
  }
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
  std::printf("%s\n", message);
  std::fflush(stdout);
}

// Counters and input buffer of every slot; a slot keeps the buffer of its
// first set-up.
int init_slots() {
  for (int i = 0; i < global_numAsps; ++i) {
    const int n = aspNums[i];
    if (Merge_initDataCounters(aspDevice, n, i) != 0) {
      std::fprintf(stderr, "%s: could not get ASP Data Counters (%s%d)\n", Merge_ProgramPath, aspDevice, n);
      return -1;
    }
    if (!aspData[i]) aspData[i] = Merge_initInput_Buffer(aspDevice, n);
    if (!aspData[i]) {
      std::fprintf(stderr, "%s: could not get ASP Data buffer (%s%d)\n", Merge_ProgramPath, aspDevice, n);
      return -1;
    }
    std::fprintf(stderr, "Using ASP Data buffer mapped at: 0x%8p - 0x%08x\n", static_cast<void*>(aspData[i]),
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(aspData[i]) + kInputLastByte));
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
  constexpr Combination changes[] = {{1, 3}, {3, 1}, {3, 5}, {5, 3}};
  for (const Combination& c : changes) {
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

int Merge_parse_options(int argc, char** argv, MergeOptions* options) {
  *options = MergeOptions{};
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    if (arg[1] == 'f') {
      options->foreground = true;
    } else if (arg[1] == 's') {
      options->stats = true;
    } else {
      std::fprintf(stderr, " Usage : %s [-f] [-s] <device numbers>... \n", argv[0]);
      return -1;
    }
  }
  return 0;
}

void Merge_banner() {
  DACQ_ProgramName = MERGE_DISPLAY_NAME;
  std::printf("\n");
  std::printf("%s Program Release %s\n", MERGE_DISPLAY_NAME, MERGE_RELEASE);
  std::snprintf(ID, sizeof ID, "%s %s %s ", "LynxOS", MERGE_DISPLAY_NAME, MERGE_RELEASE);
  std::fflush(stdout);
}

int DACQ_startup() {
  DACQ_ProgramName = MERGE_DISPLAY_NAME;
  if (ID[0] == '\0') std::snprintf(ID, sizeof ID, "%s %s %s ", "LynxOS", MERGE_DISPLAY_NAME, MERGE_RELEASE);
  if (take_run_control() != 0 || take_switches() != 0 || decode_output() != 0 || take_run_switches() != 0) {
    return -1;
  }
  std::fflush(stdout);
  return 0;
}

int Merge_initialise() {
  readNetInt("Merge_Debug", 0, 1, &debugit);
  pDebugIt = getNetIntMem("Merge_Debug");
  if (debugit != 0 || DACQ_NetRead(pDebugIt) != 0) {
    debugit = 1;
    DACQ_NetWrite(pDebugIt, 1);
  }
  readNetInt("Merge_OutputAll", 0, 1, &ScratchNetInt);
  merge_OutputAll = getNetIntMem("Merge_OutputAll");

  ItemBufferLen = 0;
  EventBufferLen = 0;
  Output = EventBufferAddr;
  pOutput = EventBufferAddr;

  if (count_asps() != 0) return -1;
  if (global_numAsps == 0) {
    message_format("No asps to initialise");
    std::printf("%s\n", message);
    msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
    return -1;
  }
  announce_asps();
  if (fd_vmeint == -1) {
    fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
    if (fd_vmeint < 0) {
      fd_vmeint = -1;
      message_format("Failed to open vmeint driver (%s)", "/dev/vmeint");
      std::perror(message);
      return -1;
    }
  }
  if (init_slots() != 0) return -1;
  if (Merge_initialiseQueues(aspData, global_numAsps, MERGE_QUEUE_CAPACITY) != 0) {
    std::fprintf(stderr, "%s: could not initialise Queues\n", Merge_ProgramPath);
    return -1;
  }
  return 0;
}

void Merge_zero_counters(int count) {
  for (int i = 0; i < count && i < MERGE_MAX_SLOTS; ++i) {
    if (!aspProduced[i] || !aspConsumed[i]) continue;
    std::atomic_ref<std::uint32_t>(*aspProduced[i]).store(0, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(*aspConsumed[i]).store(0, std::memory_order_relaxed);
    aspRegistered[i] = 0;
    aspDrained[i] = 0;
  }
  readNetInt("Merge_Debug", 0, 1, &debugit);
}
