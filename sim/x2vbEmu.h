// X2VB module emulator: the VXI-to-VME bridge as the readout sees it on the
// simulated VME bus. Its registers and list RAM sit in A24 at reg_base, its
// 2 MB buffer RAM in A32 at ram_base (simNode.h spaces); the readout's bridge
// control writes the registers and list RAM there, and the emulator reacts
// to what it finds, filling buffers with VXI crate blocks (vxiCrateData.h),
// marking their list entries and raising vector 0xF0.
//
// How the emulated module behaves (the bits are this module's own):
//   - control bit 0x0100 (in X2VB_EnableFlags 0x2100) enables acquisition;
//     without it events are refused. A control word without it (stop, the
//     periodic push, 0x2800 flush) or with 0x0800 (flush) closes the buffer
//     being filled if it holds any data, so partly filled buffers reach the
//     readout.
//   - The entry being filled is the one at the list pointer register (0xA).
//     Events go to its buffer at start * 32 + count * 4; the entry's count
//     word grows as they land. An event that does not fit under the limit
//     closes the buffer and goes to the next; one larger than a whole buffer
//     is refused.
//   - A buffer is closed (status word 1, count word final) when its count
//     reaches the high-water mark, when events_per_buffer events are in it,
//     or on flush/disable. The list pointer then moves to the entry the link
//     word names. The module halts (status register bit 0x0001) after the
//     entry that carries the end mark (0x8000), or when the next entry is not
//     free; the readout clears the status register when it re-arms and the
//     module then goes on at the list pointer.
//   - Each closed buffer sets status register bit 0x0002 and, when the
//     interrupt enable register is not 0, raises the vector register's
//     vector (0xF0 when it reads 0).
//   - A list pointer rewritten behind the module's back (initialise, stop)
//     means a new run: the event numbers start again at 0.
//
// DESIGN: the emulator lives in one process (a test, or the x2vb-emu tool)
// and keeps its state in module statics; the readout runs in another process
// (or the same test) and shares only the bus. Like the real module it
// synchronises with the readout through the list entries' status words and
// the status register: it writes a buffer's data and count before its status
// word, and touches only the entry at the list pointer. Not thread-safe:
// one thread drives it.
#pragma once

#include <csignal>
#include <cstdint>

struct X2vbEmuConfig {
  std::uint32_t reg_base = 0xE00000;   // A24 address of the registers
  std::uint32_t ram_base = 0x4000000;  // A32 address of the buffer RAM
  std::uint32_t crate_map = 0x8000;    // crates of each event (bit n = crate n; 15 is added)
  int items_per_crate = 4;             // item words in each crate block
  int events_per_buffer = 0;           // close a buffer after this many events; 0: by high-water mark
  bool titris = false;                 // events carry titris time stamps
  std::uint64_t time_step = 100;       // titris ticks between events
};

struct X2vbEmuStats {
  std::uint64_t events;      // events written into buffers
  std::uint64_t refused;     // events offered while disabled, halted or too large
  std::uint64_t buffers;     // buffers closed
  std::uint64_t interrupts;  // interrupts raised
  std::uint32_t next_event;  // number of the next event
};

// Maps the module's registers and RAM on the node and takes the configuration.
// 0, or -1 with errno (a bad crate map: EINVAL; the bus: as sim_vme_map).
int x2vbemu_attach(const X2vbEmuConfig& config);
// Offers events to the module, one after another; returns the number it
// took (events are refused while it is disabled or halted), or -1 when not
// attached.
int x2vbemu_fill(int events);
// Reacts to the control word as it stands (flush/disable closes the buffer
// being filled). Buffers closed (0 or 1), or -1 when not attached.
int x2vbemu_poll();
// Counters since attach.
X2vbEmuStats x2vbemu_stats();
// True while the module is halted (status register bit 0x0001).
bool x2vbemu_halted();

// Free-running: offers `rate` events per second (events offered while the
// module cannot take them are lost, as at a detector; 0: as fast as the
// module takes them, nothing lost), polling the control word every millisecond, until max_buffers
// buffers have been closed (0: no limit) or *stop becomes non-zero. 0, or -1
// when not attached.
int x2vbemu_run(double rate, std::uint64_t max_buffers, const volatile std::sig_atomic_t* stop);
