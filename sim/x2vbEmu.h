// X2VB module emulator: the VXI-to-VME bridge as the readout sees it on the
// simulated VME bus. Its registers and list RAM sit in A24 at reg_base, its
// 2 MB buffer RAM in A32 at ram_base (simNode.h spaces); the readout's bridge
// control writes the registers and list RAM there, and the emulator reacts
// to what it finds, filling buffers with VXI crate blocks (vxiCrateData.h),
// marking their list entries and raising vector 0xF0.
//
// How the emulated module behaves (the bits are this module's own):
//   - control bit 0x0100 (in X2VB_EnableFlags 0x2100) enables acquisition
//     and starts a run (event numbers from 0); the module then marks its RAM
//     base register (the complement of the RAM base) until the readout's
//     initialise or stop sequence rewrites it. A flush (0x0800), a reset
//     (0x0200), 0, or any control word once the mark is gone stops it:
//     events are refused, and the buffer being filled is closed if it holds
//     any data, so partly filled buffers reach the readout. Once stopped
//     (the mark gone), the module also sets status bit 0x0001 (halted): no
//     event follows; the next enable clears it.
//   - The periodic push writes a control word without 0x0100 (and without
//     flush and reset) while the module runs: it closes the buffer being
//     filled if it holds any data, and acquisition goes on.
//   - The entry being filled is the one at the list pointer register (0xA).
//     Events go to its buffer at start * 32 + count * 4; the entry's count
//     word grows as they land, never past its 15 bits (so buffers of
//     256 KiB and more are filled to 0x7FFF words). An event that does not fit under the limit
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
//   - Ready and halted are levels: while a buffer completed in the current
//     run is still marked complete (or the module is held at an entry not
//     yet free) and the status register has shown no ready (halted) bit for
//     relevel_us, the module sets the bits again and raises the vector
//     again, so a re-arm that cleared the register just after a buffer
//     completed loses nothing. Checked at every poll.
//   - A list pointer rewritten behind the module's back (initialise, stop)
//     moves the module to that entry.
//   - With tag_runs, the first item of every event carries the run number
//     (its low 16 bits), so that events of different runs stay apart even
//     though their numbers restart at 0.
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
#include <vector>

struct X2vbEmuConfig {
  std::uint32_t reg_base = 0xE00000;   // A24 address of the registers
  std::uint32_t ram_base = 0x4000000;  // A32 address of the buffer RAM
  std::uint32_t crate_map = 0x8000;    // crates of each event (bit n = crate n; 15 is added)
  int items_per_crate = 4;             // item words in each crate block
  int events_per_buffer = 0;           // close a buffer after this many events; 0: by high-water mark
  bool titris = false;                 // events carry titris time stamps
  std::uint64_t time_step = 100;       // titris ticks between events
  bool tag_runs = false;               // first item of each event = run number
  std::uint32_t first_run = 0;         // number of the first run
  // How long the status register may hide a completed buffer (or a halt)
  // before the module sets the bits and raises its vector again; 0: at the
  // next poll.
  std::uint32_t relevel_us = 1000;
};

struct X2vbEmuRun {
  std::uint32_t run;
  std::uint64_t events;  // events taken in this run: numbers 0 to events - 1
};

struct X2vbEmuStats {
  std::uint64_t events;      // events written into buffers
  std::uint64_t refused;     // events offered while disabled, halted or too large
  std::uint64_t buffers;     // buffers closed
  std::uint64_t interrupts;  // interrupts raised (relevels included)
  std::uint64_t relevels;    // ready/halted bits set again after a re-arm hid them
  std::uint32_t next_event;  // number of the next event
  std::uint32_t run;         // number of the current (or last) run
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
// True while the control word enables acquisition (the readout started it).
bool x2vbemu_started();
// Every run since attach with the events it took, the current one last.
const std::vector<X2vbEmuRun>& x2vbemu_runs();

// Free-running: offers `rate` events per second (events offered while the
// module cannot take them are lost, as at a detector; 0: as fast as the
// module takes them, nothing lost, waiting 50 microseconds at a time for a
// buffer to come back), polling the control word every millisecond (free-
// running: after every 1000 events or wait), until max_buffers
// buffers have been closed (0: no limit) or *stop becomes non-zero. After the
// last buffer it keeps polling (every millisecond) until the readout has
// given back every completed buffer, stops or sets up the module, disables
// its interrupts, or takes nothing for 10 seconds. 0, or -1 when not
// attached.
int x2vbemu_run(double rate, std::uint64_t max_buffers, const volatile std::sig_atomic_t* stop);
