// Device layer: the one seam between the programs and the VME board. Every
// request the platform library and the acquisition programs make of
// "/dev/mem", "/dev/vmeint" and "/dev/uvme0" goes through these calls, which
// reach the real device files on a VME board and the simulated node (sim/)
// anywhere else, so the code above them is the code that runs on the board.
//
// A device is simulated when VXDAQ_SIM=1, or when its path does not exist.
// "/dev/mem" exists on every Linux host but holds VME windows only on a board
// with the VME drivers, so it is real only where "/dev/vmeint" exists too.
// Other paths are plain files and pass straight through.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "sim/simDevice.h"

// True when path is served by the simulated node in this process.
bool vxdev_simulated(const char* path);

// The system calls, routed to the real or the simulated device.
int vxdev_open(const char* path, int flags);
int vxdev_ioctl(int fd, unsigned long request, void* record);
void* vxdev_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset);
int vxdev_munmap(void* address, std::size_t length);
int vxdev_close(int fd);

// Tells the simulated "/dev/mem" which PCI-to-VME windows the CPU board has
// (the real board's bridge is set up by its own firmware: nothing to do there).
void vxdev_set_windows(const SimWindow* windows, int count);
