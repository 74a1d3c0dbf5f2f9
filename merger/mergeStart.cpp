// Start-up of tsmerger and the initialisation of the merge inputs; see
// mergeStart.h.
#include "merger/mergeStart.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "exec/dacqGlobals.h"
#include "exec/dacqRecord.h"
#include "exec/dacqTraps.h"
#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStats.h"
#include "netvar/netVar.h"
#include "output/outputBlock.h"
#include "support/msgDefineMessage.h"
#include "support/vxdev.h"

const char* Merge_ProgramPath = "tsmerger";
// Each set-up starts from an empty output: decode_output points EventBufferAddr at this array, and
// Merge_initialise points Output and pOutput at its start.
std::uint32_t EventBuffer[MERGE_EVENT_BUFFER_WORDS];

int global_numAsps = 0;
// Slot i serves ASP aspNums[i]. count_asps fills the slots in rising ASP number order, because it
// scans the numbers from 0 to 7.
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
// Merge_initialise clears this text at its start, and Merge_setupFailed fills it. vsnprintf cuts
// the text off at the array's size.
char Merge_SetupFailure[MERGE_FAILURE_BYTES];

namespace {

constexpr int kDefaultFormat = 4;  // RAW
constexpr int kDefaultDelayTicks = 200;
constexpr int kDefaultPollTicks = 100;
constexpr int kLoggerSource = 9;
constexpr int kLevelInformation = 3;
// This is the offset of a buffer's last byte. It is added to the mapped start so that init_slots
// can print the end of the range.
constexpr unsigned kInputLastByte = MERGE_INPUT_BYTES - 1;
// Tape server mode and event builder option pairs the streams can share.
constexpr DacqXferCombination kEbAllowed[] = {{1, 3}, {3, 1}, {3, 5}, {5, 3}};

// Output_BufferSize, Format_Option and the two transfer options.
int decode_output() {
  // A refused output set-up returns before the transfer buffers are initialised and before
  // EventBufferAddr is set.
  if (dacq_decode_output(kDefaultFormat, kEbAllowed) != 0) return -1;
  dacq_print_output();
  xfer_initBuffers();
  EventBufferAddr = EventBuffer;
  return 0;
}

int take_run_switches() {
  if (dacq_take_alive_state() != 0) return -1;
  if (dacq_take_stats_views(MERGE_STATS_COUNT) != 0) return -1;
  return dacq_take_run_switches(kDefaultDelayTicks, kDefaultPollTicks);
}

// Slots for the non-zero elements of Merge_AspsInUse. More ASPs than slots
// are refused as a whole: merging only some of them would silently drop the
// data of the others.
int count_asps() {
  // The count is zeroed first, so a refused count leaves no slots in use.
  global_numAsps = 0;
  int wanted = 0;
  for (int n = 0; n < MERGE_ASP_NUMBERS; ++n) {
    int in_use = 0;
    readNetInt("Merge_AspsInUse", n, 1, &in_use);
    if (in_use == 0) continue;
    // Only the first MERGE_MAX_SLOTS numbers are stored, but counting goes on so that the message
    // reports the full number. With seven ASPs in use, aspNums holds the first six, wanted is 7,
    // and the set-up is refused.
    if (wanted < MERGE_MAX_SLOTS) aspNums[wanted] = n;
    ++wanted;
  }
  if (wanted > MERGE_MAX_SLOTS) {
    message_format("Merge: %d asps in use, at most %d can be merged", wanted, MERGE_MAX_SLOTS);
    std::printf("%s\n", message);
    msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
    Merge_setupFailed("%s", message);
    return -1;
  }
  global_numAsps = wanted;
  return 0;
}

void announce_asps() {
  // With ASPs 0 and 3, the message ends as "Merge: initialising for 2 asps: 0 3 ".
  message_format("Merge: initialising for %d asp%s: ", global_numAsps, global_numAsps == 1 ? "" : "s");
  for (int i = 0; i < global_numAsps; ++i) {
    std::size_t used = std::strlen(message);
    // Each number is appended after the text already in message. The bound is the space left, so a
    // long list is cut off at the array's end.
    std::snprintf(message + used, sizeof message - used, "%d ", aspNums[i]);
  }
  msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
  std::printf("%s\n", message);
  std::fflush(stdout);
}

// Input buffers by ASP number, each created at the first set-up that uses
// its ASP and kept for the program's life. A slot takes the buffer of the
// ASP it serves now: keeping a slot's first buffer would read one ASP's
// items with another ASP's counters once the ASPs in use change.
std::uint8_t* aspBuffers[MERGE_ASP_NUMBERS];

// Counters and input buffer of every slot.
int init_slots() {
  // The counters come before the buffer, so a slot whose counter pair fails never gets a buffer.
  for (int i = 0; i < global_numAsps; ++i) {
    const int n = aspNums[i];
    if (Merge_initDataCounters(aspDevice, n, i) != 0) {
      std::fprintf(stderr, "%s: could not get ASP Data Counters (%s%d)\n", Merge_ProgramPath, aspDevice, n);
      Merge_setupFailed("could not get ASP Data Counters (%s%d)", aspDevice, n);
      return -1;
    }
    // A buffer is created only while its ASP has none. A failed creation leaves null, and the next
    // set-up tries again.
    if (!aspBuffers[n]) aspBuffers[n] = Merge_initInput_Buffer(aspDevice, n);
    aspData[i] = aspBuffers[n];
    if (!aspData[i]) {
      std::fprintf(stderr, "%s: could not get ASP Data buffer (%s%d)\n", Merge_ProgramPath, aspDevice, n);
      Merge_setupFailed("could not get ASP Data buffer (%s%d)", aspDevice, n);
      return -1;
    }
    std::fprintf(stderr, "Using ASP Data buffer mapped at: 0x%8p - 0x%08x\n", static_cast<void*>(aspData[i]),
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(aspData[i]) + kInputLastByte));
  }
  return 0;
}

}  // namespace

// This passes the same kEbAllowed list that decode_output uses, so both accept the same pairs.
int DACQ_eb_xfer_mode(int mode, int eb_option) {
  return dacq_eb_xfer_mode(mode, eb_option, kEbAllowed);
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
  dacq_set_identity(MERGE_DISPLAY_NAME, MERGE_RELEASE);
  std::fflush(stdout);
}

int DACQ_startup() {
  DACQ_ProgramName = MERGE_DISPLAY_NAME;
  // A name already set, for example by Merge_banner, is kept.
  if (ID[0] == '\0') dacq_set_identity(MERGE_DISPLAY_NAME, MERGE_RELEASE);
  if (dacq_take_run_control() != 0) return -1;
  dacq_record_startup("merger");  // before the counters the last exec left are cleared
  // The steps run in this order, and the first failure stops the rest.
  if (dacq_take_switches() != 0 || decode_output() != 0 || take_run_switches() != 0) {
    return -1;
  }
  std::fflush(stdout);
  return 0;
}

void Merge_setupFailed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(Merge_SetupFailure, sizeof Merge_SetupFailure, format, args);
  va_end(args);
}

int Merge_initialise() {
  Merge_SetupFailure[0] = '\0';
  readNetInt("Merge_Debug", 0, 1, &debugit);
  pDebugIt = getNetIntMem("Merge_Debug");
  // Debugging is on when either the read value or the NetVar's memory is non-zero, and both are
  // then set to 1.
  if (debugit != 0 || DACQ_NetRead(pDebugIt) != 0) {
    debugit = 1;
    DACQ_NetWrite(pDebugIt, 1);
  }
  readNetInt("Merge_OutputAll", 0, 1, &ScratchNetInt);
  // The value read is thrown away. The flag is kept as a pointer into the NetVar's memory for
  // later reads.
  merge_OutputAll = getNetIntMem("Merge_OutputAll");

  ItemBufferLen = 0;
  ItemBufferMarkers = 0;
  EventBufferLen = 0;
  Output = EventBufferAddr;
  pOutput = EventBufferAddr;

  if (count_asps() != 0) return -1;
  if (global_numAsps == 0) {
    message_format("No asps to initialise");
    std::printf("%s\n", message);
    msgDefineMessage(0, kLoggerSource, kLevelInformation, 0, message);
    Merge_setupFailed("%s", message);
    return -1;
  }
  announce_asps();
  // The device is opened once and kept across set-ups.
  if (fd_vmeint == -1) {
    fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
    if (fd_vmeint < 0) {
      // This resets the descriptor to -1 so that the next set-up tries the open again.
      fd_vmeint = -1;
      message_format("Failed to open vmeint driver (%s)", "/dev/vmeint");
      // errno is taken before perror, which may change it.
      const int error = errno;
      std::perror(message);
      Merge_setupFailed("%s: %s", message, std::strerror(error));
      return -1;
    }
  }
  if (init_slots() != 0) return -1;
  // The queues lie over the slots' buffers at full capacity, so they need init_slots to have
  // succeeded first.
  if (Merge_initialiseQueues(aspData, global_numAsps, MERGE_QUEUE_CAPACITY) != 0) {
    std::fprintf(stderr, "%s: could not initialise Queues\n", Merge_ProgramPath);
    Merge_setupFailed("could not initialise Queues");
    return -1;
  }
  return 0;
}

void Merge_zero_counters(int count) {
  for (int i = 0; i < count && i < MERGE_MAX_SLOTS; ++i) {
    // Slots without a counter pair are skipped. A zero needs no byte swap, so the big-endian words
    // take it as it is. Zeroing aspRegistered and aspDrained as well keeps the local counts
    // matching the device words.
    if (!aspProduced[i] || !aspConsumed[i]) continue;
    std::atomic_ref<std::uint32_t>(*aspProduced[i]).store(0, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(*aspConsumed[i]).store(0, std::memory_order_relaxed);
    aspRegistered[i] = 0;
    aspDrained[i] = 0;
  }
  // Merge_Debug is read again into debugit.
  readNetInt("Merge_Debug", 0, 1, &debugit);
}
