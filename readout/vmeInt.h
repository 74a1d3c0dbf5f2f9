// VME interrupts and DMA of the readout: the VME windows of the exec task,
// its registration with "/dev/vmeint" for the bridge's interrupts (which then
// arrive as SIGINT), and the one locked input buffer into which every X2VB
// hardware buffer is copied, by the DMA engine or by a program loop.
//
// Start-up order in the exec task: VME_int_setup, the bridge set-up
// (x2vb.h, which sets DACQ_BufferSize), then VME_dma_setup. VME_xfer is the
// readout's only call during a run.
//
// DESIGN: only the exec task's main thread touches anything here; the windows,
// vfd and the input buffer are taken once and kept for the life of the
// process. Set-up and driver failures end the process through reportandquit.
#pragma once

#include <cstdint>

#include "core/vmeDriver.h"

// The VME windows: size and VME start of each mapping (from the NetVars
// VMEA32Size/VMEA32Base, ...), and the process pointer to that VME start
// (null when the space was not mapped or could not be).
extern std::uint32_t VMEA32Size, VMEA32VMEBase;
extern std::uint32_t VMEA24Size, VMEA24VMEBase;
extern std::uint32_t VMEA16Size, VMEA16VMEBase;
extern unsigned char* VMEA32Base;
extern unsigned char* VMEA24Base;
extern unsigned char* VMEA16Base;

// Descriptor of "/dev/vmeint", open for the life of the process (-1 before).
extern int vfd;
// Non-zero: VME_xfer copies by program loop instead of DMA.
extern int DMAInhibit;
// Bytes of one X2VB buffer: set by the bridge set-up before VME_dma_setup.
extern int DACQ_BufferSize;
// The input buffer: process address, its bytes as allocated at start-up
// (0 until VME_dma_setup), and its bus address (the DMA destination).
extern std::uint32_t* DACQ_InputBuffer;
extern int DACQ_InputBufferSize;
extern std::uint32_t DACQ_Kernel_InputBuffer;
// Words of valid data in the input buffer (written by the readout after each
// transfer).
extern int DACQ_InputBufferLen;
// Added to the destination bus address of every transfer (0).
extern std::uint32_t PCIAddressOffset;
// The DMA record; its code words are fixed by VME_dma_setup.
extern vme_dma_flags dma_flags_struct;

// Maps the VME windows, opens "/dev/vmeint" and registers this process for
// vectors 0xF0-0xF7 as signal 2. Ends the process on failure.
void VME_int_setup();
// Allocates, maps, locks and zeroes the input buffer of DACQ_BufferSize
// bytes and fixes the DMA options. Ends the process on failure.
void VME_dma_setup();
// Copies byte_count bytes (whole 32-bit words) from VME address
// vme_address to the start of DACQ_InputBuffer, never more than the input
// buffer holds. Ends the process on a driver failure.
void VME_xfer(std::uint32_t vme_address, std::uint32_t byte_count);
