// Simulated device files of the VME board: "/dev/mem", "/dev/vmeint" and
// "/dev/uvme0", behind the same open/ioctl/mmap/munmap/close calls the
// programs make on the board. support/vxdev.h routes a program's calls here
// when the node is simulated; nothing else calls these directly.
//
// "/dev/mem": physical addresses inside one of the CPU board's PCI-to-VME
// windows (sim_set_windows) map onto the VME space objects of simNode.h,
// VME address = window start + (physical - window base); a sliding window's
// start is moved by PCI_SLAVE_VME_START on "/dev/uvme0" and every mapping made
// through it follows at once. Physical addresses below SIM_RAM_SIZE map the
// board's RAM (or the shared object bound to that bus address).
//
// "/dev/vmeint": interrupt registration (kept in the node, so an emulator's
// sim_raise_interrupt reaches the process), DMA buffers in RAM, the DMA engine
// (the copy happens at DMA_GO; DMA_WAIT reports it), bus addresses of shared
// ranges, cache invalidation (a memory barrier). "/dev/uvme0": the window
// slide and the slave window request. Codes and records: core/vmeDriver.h.
//
// DESIGN: each open gives a real descriptor (of an empty per-device object),
// so descriptors behave as usual in the caller; a small per-process table
// records which descriptors are simulated devices and the per-open state
// (registration slot, DMA record and status). The window table, the sliding
// window start and the slid mappings are per process: each process is the
// CPU of its own board, as the readout and merger boards are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One PCI-to-VME window of the CPU board: physical base and length, the VME
// space it opens onto (simNode.h codes), and whether its VME start slides.
struct SimWindow {
  std::uint32_t physical;
  std::uint32_t length;
  int space;
  bool slides;
};

// Installs this process's window table (at most 8 windows; more are ignored).
// A physical address inside several windows belongs to the one with the
// highest base.
void sim_set_windows(const SimWindow* windows, int count);

// The current VME start of the sliding window (0 until moved).
std::uint32_t sim_sliding_start();

// True for the device paths simulated here.
bool sim_device_path(const char* path);

// open(2)-like: a descriptor, or -1 with errno (ENOENT for another path,
// EMFILE when the table of simulated descriptors is full).
int sim_open(const char* path, int flags);
// True when fd is an open simulated device of this process.
bool sim_owns(int fd);
// ioctl(2)-like on a simulated descriptor; ENOTTY for an unknown request,
// EFAULT for a missing record.
int sim_ioctl(int fd, unsigned long request, void* record);
// mmap(2)-like on a simulated "/dev/mem" descriptor (offset = physical address).
void* sim_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
// munmap(2) that also forgets slid mappings in the range. Unmap "/dev/mem"
// mappings through this call: a sliding window mapping removed behind its back
// would be re-mapped at the next slide.
int sim_munmap(void* address, std::size_t length);
// close(2) on a simulated descriptor; drops the interrupt registration made
// through it.
int sim_close(int fd);

// Number of opens of a simulated device path in this process (diagnostics).
int sim_device_opens(const char* path);
