// X2VB bridge control; see x2vb.h for the module layout.
//
// Registers and the list RAM are 16-bit big-endian words reached through the
// A24 window of vmeInt.h, the buffer RAM through its A32 window. Every access
// is volatile: the initialise and stop sequences write the control register
// three times in a row, and each write means something to the module.
#include "readout/x2vb.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "exec/dacqGlobals.h"
#include "netvar/netVar.h"
#include "readout/vmeInt.h"
#include "readout/x2vbReadout.h"
#include "core/byteorder.h"

// --- Module state -----------------------------------------------------------
// Configuration and mapped addresses: written by set-up in the exec task.
std::uint32_t X2VB_RegBase = 0;
std::uint32_t X2VB_RamBase = 0;
int X2VB_BufferSize = 0;
int X2VB_Buffers = 0;
int X2VB_Hwm = 0;
int X2VB_RunMode = 0;
int InterruptInhibit = 0;
std::atomic<std::uint32_t> X2VB_EnableFlags{0};
int* dacq_NumVXICrates = nullptr;
int* dacq_CrateMap = nullptr;
int* dacq_TitrisPresent = nullptr;
int* dacq_TimeFilter = nullptr;
// The register window is also read by the heartbeat thread's push.
std::atomic<unsigned char*> X2VB_MappedRegBase{nullptr};
unsigned char* X2VB_MappedListRamBase = nullptr;
unsigned char* x2vb_list_ram = nullptr;
unsigned char* X2VB_MappedRamBase = nullptr;
// Ring state: reset here, advanced by the readout.
int X2VB_active_buffer = 0;
int X2VB_last_buffer = 0;
// Test pattern: built word by word by X2VB_format.
std::uint32_t TestBuffer[X2VB_TEST_BUFFER_WORDS];
int TestBufferIndex = 0;

namespace {

constexpr std::uint32_t X2VB_DEFAULT_REG_BASE = 0xE00000;
constexpr std::uint32_t X2VB_DEFAULT_RAM_BASE = 0x4000000;
constexpr int X2VB_DEFAULT_BUFFER_SIZE = 0x4000;
constexpr int X2VB_DEFAULT_MAX_BUFFERS = 128;
constexpr int X2VB_DEFAULT_HWM = 0x400;
// A link word holds a byte offset in 15 bits: 2048 entries at most.
constexpr int X2VB_LIST_ENTRIES = 0x8000 / X2VB_LIST_ENTRY_BYTES;
constexpr int X2VB_POLL_TICKS_NO_INTERRUPTS = 35;
constexpr int X2VB_STATE_GOING = 2;
constexpr int X2VB_TEST_DEFAULT_SIZE = 4;
constexpr int X2VB_TEST_MAX_SIZE = 16;
constexpr int X2VB_TEST_UNPRINTED = 777;
// PID_EXEC of an exec that ended through reportandquit.
constexpr int X2VB_PID_ENDED = 255;

int x2vb_read_int(const char* name) {
  int value = 0;
  readNetInt(name, 0, 1, &value);
  return value;
}

// X2VB_BufferSize: 0 the default, 1 to 64 kilobytes, above that bytes. The
// RAM holds at least one buffer; a negative value is taken as the default.
int x2vb_buffer_size(int value) {
  if (value <= 0) return X2VB_DEFAULT_BUFFER_SIZE;
  if (value <= 64) return value * 1024;
  return std::min(value, static_cast<int>(X2VB_RAM_SIZE));
}

// Pointer to [vme_address, vme_address + length) through a start-up window,
// or null when the window does not cover it.
unsigned char* x2vb_window(unsigned char* base, std::uint32_t vme_base, std::uint32_t size, std::uint32_t vme_address,
                           std::uint32_t length) {
  if (!base || vme_address < vme_base) return nullptr;
  std::uint64_t offset = vme_address - vme_base;
  if (offset + length > size) return nullptr;
  return base + offset;
}

// The module is not where the windows reach: a bus error, as on the board,
// so that the fault trap armed around the set-up reports it, rather than an
// access through a wild pointer.
unsigned char* x2vb_require(unsigned char* p) {
  if (!p) std::raise(SIGBUS);
  return p;
}

unsigned char* x2vb_map_ram() {
  return x2vb_require(x2vb_window(VMEA32Base, VMEA32VMEBase, VMEA32Size, X2VB_RamBase, X2VB_RAM_SIZE));
}

void x2vb_store16(unsigned char* p, std::uint16_t value) {
  *reinterpret_cast<volatile std::uint16_t*>(p) = be::to16(value);
}
std::uint16_t x2vb_load16(const unsigned char* p) {
  return be::from16(*reinterpret_cast<const volatile std::uint16_t*>(p));
}

unsigned char* x2vb_entry(int entry, int word) {
  return x2vb_list_ram + static_cast<std::uint32_t>(entry) * X2VB_LIST_ENTRY_BYTES + static_cast<std::uint32_t>(word) * 2;
}

std::uint16_t x2vb_link_of(int entry) { return static_cast<std::uint16_t>((entry + 1) * X2VB_LIST_ENTRY_BYTES); }

void x2vb_write_entry(int entry) {
  std::uint32_t size = static_cast<std::uint32_t>(X2VB_BufferSize);
  X2VB_write_list(entry, X2VB_ENTRY_START, static_cast<std::uint16_t>(entry * size / 32));
  X2VB_write_list(entry, X2VB_ENTRY_HWM, static_cast<std::uint16_t>((X2VB_BufferSize - X2VB_Hwm) / 4));
  X2VB_write_list(entry, X2VB_ENTRY_LIMIT, static_cast<std::uint16_t>(X2VB_BufferSize / 4 - 16));
  X2VB_write_list(entry, X2VB_ENTRY_STATUS, 0);
  X2VB_write_list(entry, X2VB_ENTRY_COUNT, 0);
  X2VB_write_list(entry, X2VB_ENTRY_LINK, x2vb_link_of(entry));
  X2VB_write_list(entry, 6, 0);
  X2VB_write_list(entry, 7, 0);
}

// The quiet sequence of initialise and stop: reset pulse, RAM base, idle.
void x2vb_quiet_sequence() {
  X2VB_write_register(X2VB_REG_CONTROL, X2VB_CONTROL_RESET);
  X2VB_write_register(X2VB_REG_CONTROL, 0);
  X2VB_write_register(X2VB_REG_RAMBASE, static_cast<std::uint16_t>(X2VB_RamBase >> 16));
  X2VB_write_register(X2VB_REG_CONTROL, X2VB_CONTROL_IDLE);
  X2VB_write_register(X2VB_REG_STATUS, 0);
}

bool x2vb_going() { return DACQ_State.load(std::memory_order_relaxed) == X2VB_STATE_GOING; }

// Buffers in the ring for the buffer size and the MaxBuffers limit.
int x2vb_buffer_count(int max_buffers) {
  int buffers = static_cast<int>(X2VB_RAM_SIZE) / X2VB_BufferSize;
  if (max_buffers <= 0) max_buffers = X2VB_DEFAULT_MAX_BUFFERS;
  buffers = std::min(buffers, max_buffers);
  if (buffers > X2VB_LIST_ENTRIES) {
    std::printf("X2VB list RAM holds at most %d buffers - using %d\n", X2VB_LIST_ENTRIES, X2VB_LIST_ENTRIES);
    buffers = X2VB_LIST_ENTRIES;
  }
  return buffers;
}

void x2vb_read_crate_settings() {
  int crates = x2vb_read_int("NumVXICrates");
  dacq_NumVXICrates = getNetIntMem("NumVXICrates");
  assignNetInt("NumVXICrates", 0, 1, crates == 0 ? 1 : crates);
  int map = x2vb_read_int("CrateMap");
  dacq_CrateMap = getNetIntMem("CrateMap");
  assignNetInt("CrateMap", 0, 1, map == 0 ? 0x8000 : (map & 0xFFFF));
  x2vb_read_int("TitrisPresent");
  dacq_TitrisPresent = getNetIntMem("TitrisPresent");
  x2vb_read_int("TimeFilter");
  dacq_TimeFilter = getNetIntMem("TimeFilter");
}

void x2vb_sleep_ms(int ms) {
  if (ms < 0) ms = 0;
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace

std::uint16_t X2VB_read_register(std::uint32_t offset) {
  return x2vb_load16(X2VB_MappedRegBase.load(std::memory_order_relaxed) + offset);
}

void X2VB_write_register(std::uint32_t offset, std::uint16_t value) {
  x2vb_store16(X2VB_MappedRegBase.load(std::memory_order_relaxed) + offset, value);
}

std::uint16_t X2VB_read_list(int entry, int word) { return x2vb_load16(x2vb_entry(entry, word)); }

void X2VB_write_list(int entry, int word, std::uint16_t value) { x2vb_store16(x2vb_entry(entry, word), value); }

void X2VB_rearm(std::uint16_t status_on_entry) {
  X2VB_write_register(X2VB_REG_STATUS, 0);
  if ((status_on_entry & 0x0010) == 0)
    X2VB_write_register(X2VB_REG_CONTROL, static_cast<std::uint16_t>(X2VB_EnableFlags.load() & 0xFFFF));
  if (InterruptInhibit == 0) X2VB_write_register(X2VB_REG_INTENABLE, X2VB_interrupts_enabled);
}

char X2VB_SetupFailure[X2VB_FAILURE_BYTES];
bool X2VB_SetUp = false;

int X2VB_least_buffer_size(int crates, bool titris) {
  const int crate_words = 4;
  const int titris_words = 3;
  const int reserved_words = 16;  // the entry's limit is the buffer's words - 16
  if (crates < 1) crates = 1;
  return 4 * (reserved_words + crate_words * crates + (titris ? titris_words : 0));
}

bool X2VB_setup() {
  std::printf("Setting up X2VB module\n");
  int reg_base = x2vb_read_int("X2VB_RegBase");
  X2VB_RegBase = reg_base == 0 ? X2VB_DEFAULT_REG_BASE : static_cast<std::uint32_t>(reg_base);
  std::printf("X2VB register base at 0x%x\n", X2VB_RegBase);
  int ram_base = x2vb_read_int("X2VB_RamBase");
  X2VB_RamBase = ram_base == 0 ? X2VB_DEFAULT_RAM_BASE : static_cast<std::uint32_t>(ram_base);
  std::printf("X2VB data base at 0x%x\n", X2VB_RamBase);
  // A buffer that cannot take one event makes the module refuse every event
  // without a trace: refused here, where the run control hears it.
  const int size = x2vb_buffer_size(x2vb_read_int("X2VB_BufferSize"));
  const int crates = x2vb_read_int("NumVXICrates");
  const int least = X2VB_least_buffer_size(crates, x2vb_read_int("TitrisPresent") != 0);
  const bool refused = size < least;
  X2VB_SetUp = false;
  X2VB_SetupFailure[0] = '\0';
  if (refused) {
    std::snprintf(X2VB_SetupFailure, sizeof X2VB_SetupFailure,
                  "X2VB buffer size %d bytes is too small for one event: %d crate%s need%s at least %d bytes", size,
                  crates < 1 ? 1 : crates, crates > 1 ? "s" : "", crates > 1 ? "" : "s", least);
    std::printf("%s - set-up refused\n", X2VB_SetupFailure);
    std::fflush(stdout);
    if (X2VB_Buffers > 0) return false;  // the last good set-up stays in the module
  }
  X2VB_BufferSize = refused ? X2VB_DEFAULT_BUFFER_SIZE : size;
  // The input buffer was allocated once, at start-up; a later set-up must not
  // announce buffers that the readout would copy past its end.
  if (DACQ_InputBufferSize > 0 && X2VB_BufferSize > DACQ_InputBufferSize) {
    std::printf("X2VB buffer size %d bytes exceeds the input buffer of %d bytes - using %d bytes\n", X2VB_BufferSize,
                DACQ_InputBufferSize, DACQ_InputBufferSize);
    X2VB_BufferSize = DACQ_InputBufferSize;
  }

  x2vb_read_crate_settings();

  InterruptInhibit = x2vb_read_int("InterruptInhibit");
  if (InterruptInhibit != 0) assignNetInt("DACQ_PollTicks", 0, 1, X2VB_POLL_TICKS_NO_INTERRUPTS);

  X2VB_RunMode = x2vb_read_int("X2VB_RunMode");
  int max_buffers = x2vb_read_int("X2VB_MaxBuffers");
  DACQ_BufferSize = X2VB_BufferSize;
  X2VB_Buffers = x2vb_buffer_count(max_buffers);
  int hwm = x2vb_read_int("X2VB_HWM");
  X2VB_Hwm = hwm == 0 ? X2VB_DEFAULT_HWM : hwm;

  std::printf("X2VB RAM size = %d bytes => %d buffers of %d bytes; HWM = %d bytes\n", static_cast<int>(X2VB_RAM_SIZE),
              X2VB_Buffers, X2VB_BufferSize, X2VB_Hwm);
  if (InterruptInhibit != 0) std::printf("Running without VME Interrupts\n");

  DMAInhibit = x2vb_read_int("DMAInhibit");
  if (DMAInhibit != 0) std::printf("DMA is inhibited - data readout will be via program loop\n");

  int flags = x2vb_read_int("X2VB_EnableFlags");
  X2VB_EnableFlags.store(flags == 0 ? X2VB_ENABLE_DEFAULT : static_cast<std::uint32_t>(flags));

  x2vb_initialise();
  std::printf("Done\n");
  std::fflush(stdout);
  X2VB_SetUp = !refused;
  return X2VB_SetUp;
}

void x2vb_initialise() {
  std::uint32_t list_bytes = static_cast<std::uint32_t>(X2VB_Buffers) * X2VB_LIST_ENTRY_BYTES;
  unsigned char* regs = x2vb_require(
      x2vb_window(VMEA24Base, VMEA24VMEBase, VMEA24Size, X2VB_RegBase, X2VB_LIST_RAM_OFFSET + list_bytes));
  X2VB_MappedRegBase.store(regs);
  X2VB_MappedListRamBase = regs + X2VB_LIST_RAM_OFFSET;
  x2vb_list_ram = X2VB_MappedListRamBase;
  X2VB_MappedRamBase = x2vb_map_ram();

  x2vb_quiet_sequence();
  X2VB_write_register(X2VB_REG_VECTOR, X2VB_VECTOR);
  X2VB_write_register(X2VB_REG_LISTPTR, 0);

  for (int i = 0; i < X2VB_Buffers; ++i) x2vb_write_entry(i);
  if (X2VB_Buffers > 0) X2VB_write_list(X2VB_Buffers - 1, X2VB_ENTRY_LINK, X2VB_LINK_END);

  X2VB_active_buffer = 0;
  X2VB_last_buffer = X2VB_Buffers - 1;
}

void X2VB_reset() {
  x2vb_initialise();
  std::printf("X2VB now Reset\n");
  std::fflush(stdout);
}

void X2VB_go() {
  X2VB_write_register(X2VB_REG_CONTROL, static_cast<std::uint16_t>(X2VB_EnableFlags.load() & 0xFFFF));
  if (InterruptInhibit == 0) X2VB_write_register(X2VB_REG_INTENABLE, X2VB_interrupts_enabled);
  X2VB_event_reset();
  EventNumber = 0xFFFFFFFFu;
  std::printf("X2VB now Going\n");
  std::fflush(stdout);
}

namespace {

// How long stop gives the module to close the buffer it was filling.
constexpr int X2VB_STOP_WAIT_MS = 200;

// The module closes the buffer it was filling once it is stopped and then
// shows itself halted (status bit 0x0001): only from then on can no event
// land behind the reader's back. Wait for that (the module works on its own
// clock), then close a buffer it left open ourselves, so that its events are
// read in this run and not handed to the next one.
void x2vb_wait_closed() {
  auto open_entry = [] {
    const int entry = (X2VB_read_register(X2VB_REG_LISTPTR) & 0xFFF0) / static_cast<int>(X2VB_LIST_ENTRY_BYTES);
    if (entry >= X2VB_Buffers) return -1;
    if (X2VB_read_list(entry, X2VB_ENTRY_STATUS) != 0 || (X2VB_read_list(entry, X2VB_ENTRY_COUNT) & 0x7FFF) == 0)
      return -1;
    return entry;
  };
  for (int waited = 0; waited < X2VB_STOP_WAIT_MS; ++waited) {
    if ((X2VB_read_register(X2VB_REG_STATUS) & 1) != 0 && open_entry() < 0) return;
    x2vb_sleep_ms(1);
  }
  const int entry = open_entry();
  if (entry < 0) return;
  std::printf("X2VB did not close buffer %d at stop - taking its %d words as they are\n", entry,
              X2VB_read_list(entry, X2VB_ENTRY_COUNT) & 0x7FFF);
  X2VB_write_list(entry, X2VB_ENTRY_STATUS, 1);
}

}  // namespace

void X2VB_stop() {
  x2vb_quiet_sequence();
  x2vb_wait_closed();
  // The module goes on, at the next go, where the readout reads next: with
  // the pointer at 0 and the readout further on, the next run's first
  // buffers would be read only after the ring wrapped (or in a later run).
  X2VB_write_register(X2VB_REG_LISTPTR,
                      static_cast<std::uint16_t>(X2VB_active_buffer * static_cast<int>(X2VB_LIST_ENTRY_BYTES)));
  std::printf("X2VB now Stopped\n");
  std::fflush(stdout);
}

void X2VB_push_nudge() {
  unsigned char* regs = X2VB_MappedRegBase.load();
  if (regs == nullptr) return;
  be::store16(regs + X2VB_REG_CONTROL, static_cast<std::uint16_t>(X2VB_EnableFlags.load() & 0xF000));
}

void X2VB_flush() { X2VB_write_register(X2VB_REG_CONTROL, X2VB_CONTROL_FLUSH); }

void X2VB_zero() {
  if (x2vb_going()) return;
  std::printf("Zeroing X2VB RAM\n");
  X2VB_MappedRamBase = x2vb_map_ram();
  volatile std::uint32_t* ram = reinterpret_cast<volatile std::uint32_t*>(X2VB_MappedRamBase);
  for (std::uint32_t i = 0; i < X2VB_RAM_SIZE / 4; ++i) ram[i] = 0;
  std::printf("X2VB RAM now zeroed\n");
  std::fflush(stdout);
}

void X2VB_format(const char* parameter) {
  if (x2vb_going()) return;
  int command = 0;
  unsigned long word = 0;
  // Without a leading number there is no command at all.
  if (!parameter || std::sscanf(parameter, "%d %lx", &command, &word) < 1) return;
  if (TestBufferIndex < X2VB_TEST_BUFFER_WORDS) {
    TestBuffer[TestBufferIndex] = static_cast<std::uint32_t>(word);
  } else if (command == 0) {
    std::printf("X2VB test pattern is full (%d words) - word 0x%lx ignored\n", X2VB_TEST_BUFFER_WORDS, word);
  }
  if (command < 0) {
    TestBufferIndex = 0;
  } else if (command == 0) {
    if (TestBufferIndex < X2VB_TEST_BUFFER_WORDS) ++TestBufferIndex;
  } else if (TestBufferIndex != 0) {
    std::printf("Formatting X2VB RAM\n");
    X2VB_MappedRamBase = x2vb_map_ram();
    unsigned char* ram = X2VB_MappedRamBase;
    std::uint32_t copies = (X2VB_RAM_SIZE / 4) / static_cast<std::uint32_t>(TestBufferIndex);
    std::uint32_t at = 0;
    for (std::uint32_t c = 0; c < copies; ++c)
      for (int w = 0; w < TestBufferIndex; ++w, at += 4)
        *reinterpret_cast<volatile std::uint32_t*>(ram + at) = be::to32(TestBuffer[w]);
    std::printf("X2VB RAM now formatted\n");
  }
  std::fflush(stdout);
}

void X2VB_test() {
  int exec_pid = 0;
  readNetInt("PID_EXEC", 0, 1, &exec_pid);
  int* pid_exec = getNetIntMem("PID_EXEC");
  int* delay_ticks = getNetIntMem("DACQ_DelayTicks");
  int* poll_ticks = getNetIntMem("DACQ_PollTicks");
  int* state = getNetIntMem("DACQ_State");
  int* test_mode = getNetIntMem("DACQ_TestMode");
  int printed_delay = X2VB_TEST_UNPRINTED;
  int printed_size = X2VB_TEST_UNPRINTED;

  for (;;) {
    int delay = DACQ_NetRead(delay_ticks);
    if (delay != printed_delay) {
      std::printf("Test data generator tick rate now %d msecs\n", delay);
      printed_delay = delay;
    }
    int size = DACQ_NetRead(poll_ticks);
    if (size != printed_size) {
      if (size < 1 || size > X2VB_TEST_MAX_SIZE) {
        size = X2VB_TEST_DEFAULT_SIZE;
        DACQ_NetWrite(poll_ticks, size);
      }
      std::printf("Test data generator size now %d buffers\n", size);
      printed_size = size;
    }
    std::fflush(stdout);
    x2vb_sleep_ms(delay);
    // The child shares the exec's address space image: leave without the
    // exec's exit handlers.
    if (DACQ_NetRead(test_mode) == 0 || DACQ_NetRead(state) != X2VB_STATE_GOING) _exit(0);
    // An exec that has ended (255 in PID_EXEC) or was never published has no
    // process to signal; a stale or zero id would signal someone else.
    if (exec_pid <= 0 || exec_pid == X2VB_PID_ENDED || DACQ_NetRead(pid_exec) != exec_pid) _exit(0);

    // Entries past the ring are not the module's: never mark them.
    int marked = std::min(printed_size, X2VB_Buffers);
    X2VB_write_register(X2VB_REG_STATUS, 1);
    for (int i = 0; i < marked; ++i) {
      X2VB_write_list(i, X2VB_ENTRY_STATUS, 1);
      X2VB_write_list(i, X2VB_ENTRY_COUNT, static_cast<std::uint16_t>((X2VB_BufferSize - 32) / 4));
    }
    if (marked < X2VB_Buffers) X2VB_write_list(marked, X2VB_ENTRY_STATUS, 0);
    kill(exec_pid, SIGINT);
  }
}
