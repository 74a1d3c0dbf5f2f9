// VME windows: gives a process a pointer through which it reads and writes
// VMEbus addresses. The CPU board's Universe bridge opens four PCI-to-VME
// windows at fixed physical addresses; vlib maps the window of the wanted
// space through "/dev/mem" (smem_create) and returns window base + address.
// For tests without hardware a space can be replaced, per space, by a
// shared-memory object (a test space), switched on by a NetVar.
//
//   space  code    readout base  merger base   length     test NetVar   test object (size)
//   A16    0x29    0xE2000000    0xEFFF0000    0x10000    TestVMEA16    "A16Space" (0x10000)
//   A24    0x39    0xE1000000    0xE0000000    0x1000000  TestVMEA24    "A24Space" (0x200000)
//   A32    0x09    0xD0000000    0xD0000000    0x6000000  TestVMEA32    "A32Space" (0x200000)
//   A32S   0x1234  0xE0000000    0xE1000000    0x6000000  TestVMEA32S   "A32Space" (0x200000)
//
// A32S is the sliding window: on the readout board it is moved to the 64 KB
// page of the wanted address (modify_vme_start) and serves that page only.
//
// Profiles: the readout and merger programs link the same code; the merger
// sets vlib_profile to VlibProfile::merger before its first call, which
// selects its board's window bases, the exclusive A32 limit, a fixed A32S
// window, and the plainer smem behaviour (see smem.h).
//
// DESIGN: no locking. The cached window bases and the "/dev/uvme0" descriptor
// are process statics used from one thread (the exec task); the first request
// for a space decides for the life of the process whether it is hardware or a
// test space. Nothing is released.
#pragma once

#include <cstdint>

constexpr int VME_A16 = 0x29;
constexpr int VME_A24 = 0x39;
constexpr int VME_A32 = 0x09;
constexpr int VME_A32S = 0x1234;

enum class VlibProfile { readout, merger };

// Which program's build this process is; set once at start-up.
extern VlibProfile vlib_profile;

// Tells the device layer this board's PCI-to-VME windows (a simulated
// "/dev/mem" decodes physical addresses by them); smem_create does it before
// every mapping of physical memory.
void vlib_install_windows();

// Pointer to VME address `address` of `space` (size 0: do not check the
// range), or null.
void* vme_map(std::uint32_t address, std::uint32_t size, int space);
void* vmeMapA16(std::uint32_t address, std::uint32_t size = 0);  // size ignored
void* vmeMapA24(std::uint32_t address, std::uint32_t size = 0);  // size ignored
void* vmeMapA32(std::uint32_t address, std::uint32_t size);
void* vmeMapA32S(std::uint32_t address, std::uint32_t size);
// Releases nothing; always 0.
int vme_rel(void* pointer, std::uint32_t size);
// Unmaps the A32 window at base, removes "VLIB_A32_MEM" and forgets the
// cached base; 0, or -1 (nothing mapped there, or the merger build, which has
// no such call).
int vmeUnmapA32(void* base);
// Moves the A32S window to start (readout build); 0, or -1.
int modify_vme_start(std::uint32_t start);
// Base of the space's test object (created zeroed when missing), or null.
void* VMETestSpace(int space);
// Base of a newly created, zeroed test object, or null.
void* initVMETestSpace(int space);
