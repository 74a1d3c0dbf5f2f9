// X2VB bridge control: configures the VXI-to-VME bridge from NetVars, starts,
// stops, flushes and resets it, clears or fills its buffer RAM, and in test
// mode feeds the readout with a software data generator. Reading the filled
// buffers is the readout's (x2vbReadout.h), which walks the ring kept here.
//
// Module layout as seen from VME (registers and list RAM in A24 at
// X2VB_RegBase, buffer RAM in A32 at X2VB_RamBase; everything big-endian):
//
//   register  offset  use
//   status    0x0     0x0001 halted at a buffer that is not free; 0x0007 any:
//                     buffers ready; 0x0010: re-arming leaves control alone
//   control   0x2     0x0200, 0, 0x2000 initialise/stop; X2VB_EnableFlags go;
//                     0x2800 flush; X2VB_EnableFlags & 0xF000 periodic push
//   int. enable 0x6   0x00C7 (never written when running without interrupts)
//   vector    0x8     0x00F0
//   list ptr  0xA     byte offset in the list RAM of the entry being filled
//   RAM base  0xC     upper 16 bits of X2VB_RamBase
//   list RAM  0x800   one 16-byte entry per buffer, eight 16-bit words:
//       0 start (32-byte units from the RAM start)  1 high-water mark (words)
//       2 limit (words)  3 status (0 free, else complete)  4 count (bits 14-0:
//       words written)  5 link (byte offset of the next entry; 0x8000 = end
//       of list)  6, 7 unused
//
// DESIGN: only the exec task's main thread calls these, except X2VB_test,
// which runs in a forked child and writes the status register and list RAM
// concurrently with the readout; the two synchronise only through signal 2.
// The periodic push (heartbeat thread) writes the control register through
// X2VB_MappedRegBase (X2VB_push_nudge), which is why that one is atomic.
#pragma once

#include <atomic>
#include <cstdint>

// --- Module layout ---------------------------------------------------------
constexpr std::uint32_t X2VB_REG_STATUS = 0x0;
constexpr std::uint32_t X2VB_REG_CONTROL = 0x2;
constexpr std::uint32_t X2VB_REG_INTENABLE = 0x6;
constexpr std::uint32_t X2VB_REG_VECTOR = 0x8;
constexpr std::uint32_t X2VB_REG_LISTPTR = 0xA;
constexpr std::uint32_t X2VB_REG_RAMBASE = 0xC;
constexpr std::uint32_t X2VB_LIST_RAM_OFFSET = 0x800;
constexpr std::uint32_t X2VB_RAM_SIZE = 0x200000;
constexpr std::uint32_t X2VB_LIST_ENTRY_BYTES = 16;
// Words of a list entry.
constexpr int X2VB_ENTRY_START = 0;
constexpr int X2VB_ENTRY_HWM = 1;
constexpr int X2VB_ENTRY_LIMIT = 2;
constexpr int X2VB_ENTRY_STATUS = 3;
constexpr int X2VB_ENTRY_COUNT = 4;
constexpr int X2VB_ENTRY_LINK = 5;
constexpr std::uint16_t X2VB_LINK_END = 0x8000;

constexpr std::uint16_t X2VB_CONTROL_RESET = 0x0200;
constexpr std::uint16_t X2VB_CONTROL_IDLE = 0x2000;
constexpr std::uint16_t X2VB_CONTROL_FLUSH = 0x2800;
constexpr std::uint32_t X2VB_ENABLE_DEFAULT = 0x2100;
constexpr std::uint16_t X2VB_VECTOR = 0x00F0;
constexpr std::uint16_t X2VB_interrupts_enabled = 0x00C7;

// --- Configuration (X2VB_setup) --------------------------------------------
extern std::uint32_t X2VB_RegBase;     // A24 VME address of the registers
extern std::uint32_t X2VB_RamBase;     // A32 VME address of the buffer RAM
extern int X2VB_BufferSize;            // bytes of one buffer
extern int X2VB_Buffers;               // buffers in the ring
extern int X2VB_Hwm;                   // high-water mark in bytes
extern int X2VB_RunMode;               // 0 every event; else the first of each buffer
extern int InterruptInhibit;           // not 0: no interrupts, the exec polls
// Live views of the NetVars NumVXICrates, CrateMap, TitrisPresent and
// TimeFilter (null until the first set-up); read with DACQ_NetRead.
extern int* dacq_NumVXICrates;
extern int* dacq_CrateMap;
extern int* dacq_TitrisPresent;
extern int* dacq_TimeFilter;
// Bridge control word of the run (low 16 bits used).
extern std::atomic<std::uint32_t> X2VB_EnableFlags;

// --- Mapped addresses (x2vb_initialise) -------------------------------------
// The register window (null until mapped).
extern std::atomic<unsigned char*> X2VB_MappedRegBase;
extern unsigned char* X2VB_MappedListRamBase;
extern unsigned char* x2vb_list_ram;  // the same as X2VB_MappedListRamBase
extern unsigned char* X2VB_MappedRamBase;

// --- Ring state (reset by set-up and reset, advanced by the readout) --------
extern int X2VB_active_buffer;  // next list entry to read
extern int X2VB_last_buffer;    // entry carrying the end mark

// --- Test pattern (X2VB_format) ----------------------------------------------
constexpr int X2VB_TEST_BUFFER_WORDS = 250;
extern std::uint32_t TestBuffer[X2VB_TEST_BUFFER_WORDS];
extern int TestBufferIndex;

// --- Register and list RAM access (big-endian through the mapped window) ----
std::uint16_t X2VB_read_register(std::uint32_t offset);
void X2VB_write_register(std::uint32_t offset, std::uint16_t value);
// Word w (0-7) of list entry `entry`.
std::uint16_t X2VB_read_list(int entry, int word);
void X2VB_write_list(int entry, int word, std::uint16_t value);
// Re-arms the module: status := 0; control := X2VB_EnableFlags unless the
// status read on entry to the interrupt handling had bit 0x10; interrupt
// enable := 0x00C7 unless InterruptInhibit.
void X2VB_rearm(std::uint16_t status_on_entry);

// --- Operations --------------------------------------------------------------
// Reads the configuration NetVars, prints it, initialises the module; true
// when set up. A buffer size too small for one event is refused (false, the
// reason printed and kept in X2VB_SetupFailure): a module already set up is
// left as it was, a first set-up lays the ring out with the default buffer
// size. Either way the bridge counts as not set up and go is refused until a
// set-up succeeds (X2VB_SetUp).
bool X2VB_setup();
constexpr int X2VB_FAILURE_BYTES = 192;
extern char X2VB_SetupFailure[X2VB_FAILURE_BYTES];
extern bool X2VB_SetUp;
// Bytes a buffer needs for the smallest event of `crates` crate blocks (4
// words each, 3 titris words more with titris), besides the 16 words of the
// buffer the module leaves free below its limit.
int X2VB_least_buffer_size(int crates, bool titris);
// Mapped addresses, initialise sequence, list RAM, ring state.
void x2vb_initialise();
// x2vb_initialise, then "X2VB now Reset".
void X2VB_reset();
// Arms the module and resets the readout's event state.
void X2VB_go();
// Stop sequence (the list RAM is left as it is).
void X2VB_stop();
// The periodic push's nudge (output/xferBlock.h, installed at start-up):
// control := X2VB_EnableFlags & 0xF000, once the registers are mapped.
void X2VB_push_nudge();
// Control := 0x2800: the module closes its current buffer.
void X2VB_flush();
// Clears the 2 MB buffer RAM, unless going.
void X2VB_zero();
// Builds the test pattern word by word ("%d %lx": command, word) and copies
// it over the buffer RAM, unless going.
void X2VB_format(const char* parameter);
// Test data generator loop of the forked child; never returns.
[[noreturn]] void X2VB_test();
