// The simulated VME node: the VME address spaces, the board's RAM, the PCI bus
// address table and the interrupt registrations, shared by every process of
// the node. This is the bus the emulators (X2VB bridge, ASP producers) attach
// to; the simulated devices of simDevice.h stand on the same state.
//
// Shared-memory objects (core/shmobj.h, so VXDAQ_SHM_DIR keeps a node
// private), created on first use by whichever process comes first:
//   "SimVME_A16"  64 KiB     A16 space, byte image of the bus (big-endian data)
//   "SimVME_A24"  16 MiB     A24 space
//   "SimVME_A32"  4 GiB      A32 space, sparse: pages exist once touched
//   "SimRAM"      1 GiB      the board's RAM (DMA buffers), sparse
//   "SimNode"     record     lock, interrupt registrations, bus address table
//
// Emulator API: map a range of a space (sim_vme_map) and read/write it with
// core/byteorder.h, or use the checked word accessors; raise an interrupt
// (sim_raise_interrupt); reach memory published by bus address (sim_bus_map).
//
// DESIGN: the spaces and RAM are plain shared mappings with no lock: like the
// real bus, concurrent writers synchronise by their own protocol (status
// words, counters, interrupts). The SimNode record is guarded by a robust
// process-shared mutex, held only for table look-ups and updates, so a process
// killed at any point leaves the node usable. Each process maps every object
// once, lazily, and keeps the mapping for its life.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Space codes: the VMEbus address-modifier values vlib uses.
constexpr int SIM_A16 = 0x29;
constexpr int SIM_A24 = 0x39;
constexpr int SIM_A32 = 0x09;

// Size of the board's simulated RAM; physical addresses below it are RAM.
constexpr std::uint64_t SIM_RAM_SIZE = 0x40000000;

// Bytes in a space (0 for an unknown code).
std::uint64_t sim_space_size(int space);

// --- Emulator API ----------------------------------------------------------
// Pointer to VME address `address` of `space`, valid for `length` bytes and
// for the life of the process. Null with errno: EINVAL unknown space, ERANGE
// range beyond the space, or the error of creating/mapping the space.
void* sim_vme_map(int space, std::uint32_t address, std::uint32_t length);

// Big-endian word access to a space; 0, or -1 with errno as sim_vme_map.
int sim_vme_read16(int space, std::uint32_t address, std::uint16_t* value);
int sim_vme_read32(int space, std::uint32_t address, std::uint32_t* value);
int sim_vme_write16(int space, std::uint32_t address, std::uint16_t value);
int sim_vme_write32(int space, std::uint32_t address, std::uint32_t value);

// Raises a VME interrupt with vector (0-255): every registered process that
// enabled the vector receives its registered signal. Result: the number of
// processes signalled (0 when nobody enabled it), or -1 with errno (EINVAL for
// a vector out of range).
int sim_raise_interrupt(int vector);

// Memory behind a bus address (a DMA buffer, or a range another process
// published with the buffer bus address request), valid for length bytes and
// the life of the process. Null with errno: ENXIO nothing there, or the error
// of mapping it.
void* sim_bus_map(std::uint32_t bus_address, std::uint32_t length);

// --- Node services used by the simulated devices ---------------------------
// A fresh read-write descriptor of a space object, or of the RAM (space 0),
// created and sized on first use; -1 with errno.
int sim_backing_open(int space);

// Interrupt registrations. sim_int_register claims (or refreshes) the slot of
// pid, clearing its signal and vectors; slot index or -1 (ENOSPC when every
// slot is held by a live process). The others act on that slot and fail with
// ESRCH when the slot is no longer pid's, EINVAL for a bad signal or vector.
int sim_int_register(pid_t pid);
int sim_int_set_signal(int slot, pid_t pid, int signal);
int sim_int_enable_vector(int slot, pid_t pid, int vector);
void sim_int_unregister(int slot, pid_t pid);

// Allocates a contiguous DMA buffer in RAM: its bus and physical address.
// 0, or -1 with errno (EINVAL size 0, ENOMEM RAM exhausted).
int sim_bus_alloc_ram(std::uint32_t size, std::uint32_t* bus, std::uint32_t* physical);

// Binds a bus address to a shared mapping of this process (a file or
// shared-memory object mapped MAP_SHARED), so that other processes reach it
// through sim_bus_map. Asking again for the same object range gives the same
// address. 0, or -1 with errno (EFAULT not mapped, EINVAL not a shared object
// mapping, ENOSPC table full, ENOMEM bus addresses exhausted).
int sim_bus_bind(const void* address, std::uint32_t size, std::uint32_t* bus);

// What lies at a physical/bus range: a path and file offset to map (a bound
// object, or the RAM object). 0, or -1 with ENXIO when the range is not
// inside RAM or crosses the end of a bound range.
struct SimBusTarget {
  bool ram;                 // true: the RAM object at offset
  std::uint64_t offset;     // file offset of the range start
  char path[512];           // bound object (when !ram)
};
int sim_bus_target(std::uint64_t address, std::uint64_t length, SimBusTarget* target);
