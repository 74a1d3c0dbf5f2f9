// Requests made of the two VME drivers of the board: "/dev/vmeint" (VME
// interrupts and the DMA engine) and "/dev/uvme0" (the Universe PCI/VME
// bridge). Each request is an ioctl with one of the codes below and a pointer
// to a record of 32-bit words; every request returns -1 with errno on failure.
//
// Records are arrays of 32-bit words in the machine's own order (the calling
// code fills them with plain stores, as it does on the board). The simulated
// node (sim/) honours exactly these codes and records, so the code that issues
// them is the code that runs on the board.
#pragma once

#include <cstdint>

// --- "/dev/vmeint" -------------------------------------------------------
// {0, process id}: interrupts are reported to that process.
constexpr unsigned long VMEINT_REGISTER_PID = 0xC0087063;
// {0, signal}: interrupts arrive as that signal.
constexpr unsigned long VMEINT_REGISTER_SIG = 0xC0087064;
// {0, vector}: interrupts with that vector are delivered.
constexpr unsigned long VMEINT_ENABLE_VECTOR = 0xC0087060;
// in {size in bytes, 0}; out {bus address, physical address} of a
// contiguous buffer. The bus address is the DMA target, the physical address
// the offset at which a process maps the buffer through "/dev/mem".
constexpr unsigned long VMEINT_ALLOC_DMA_BUFFER = 0xC008707D;
// the DMA record below: sets a transfer up.
constexpr unsigned long DMA_PGM = 0xC008706E;
// no record (null pointer): starts the transfer set up last.
constexpr unsigned long DMA_GO = 0xC0087069;
// the DMA record: returns once the transfer has finished and the data is in memory.
constexpr unsigned long DMA_WAIT = 0xC008706C;
// in {size, user address of a locked range}; out word 0 = its bus address.
constexpr unsigned long VMEINT_BUS_ADDRESS = 0xC008707A;
// {byte count, user address}: the processor cache holds no stale copy of the range.
constexpr unsigned long VMEINT_INVALIDATE_CACHE = 0xC008707C;

// --- "/dev/uvme0" --------------------------------------------------------
// {image number (1), new VME start address (64 KB aligned)}: moves the
// sliding A32 window.
constexpr unsigned long PCI_SLAVE_VME_START = 0xC00466D7;
// the 12-word slave record below: enables a VME slave window; word 1 comes
// back as the window's VME base.
constexpr unsigned long VME_SLAVE_PGM = 0xC00466D5;

// DMA record (10 words). The words marked fixed carry the values shown.
struct vme_dma_flags {
  std::uint32_t destination;    // 0  destination bus address
  std::uint32_t vme_address;    // 1  VME source address
  std::uint32_t byte_count;     // 2  bytes to transfer
  std::uint32_t fixed3;         // 3  0
  std::uint32_t data_width;     // 4  VME_DMA_D16 / D32 / D64
  std::uint32_t address_space;  // 5  VME_DMA_A24 / A32
  std::uint32_t fixed6;         // 6  0
  std::uint32_t fixed7;         // 7  0
  std::uint32_t cycle_type;     // 8  VME_DMA_SC / BLT
  std::uint32_t fixed9;         // 9  1
};
static_assert(sizeof(vme_dma_flags) == 40);

constexpr std::uint32_t VME_DMA_D16 = 1;
constexpr std::uint32_t VME_DMA_D32 = 2;
constexpr std::uint32_t VME_DMA_D64 = 3;
constexpr std::uint32_t VME_DMA_A24 = 1;
constexpr std::uint32_t VME_DMA_A32 = 2;
constexpr std::uint32_t VME_DMA_SC = 0;
constexpr std::uint32_t VME_DMA_BLT = 1;

// The program defaults: 32-bit data, A32, single cycles.
constexpr vme_dma_flags VME_DMA_FLAGS_INITIAL = {0, 0, 0, 0, VME_DMA_D32, VME_DMA_A32, 0, 0, VME_DMA_SC, 1};

// Record of the two requests on a user range (buffer bus address,
// invalidate cache): word 0 the size or byte count (the bus address on return
// from VMEINT_BUS_ADDRESS), then the user address. The address is a machine
// word: 32 bits on the board, 64 on a 64-bit host, so it has a field of its own
// wide enough for both.
struct vme_range_record {
  std::uint32_t word0;
  std::uint32_t reserved;
  std::uint64_t address;
};
static_assert(sizeof(vme_range_record) == 16);

// Slave window record (12 words) as the merger programs it: VME base 0,
// 64 MB, and the Universe control words of the board set-up.
constexpr int VME_SLAVE_RECORD_WORDS = 12;
constexpr std::uint32_t VME_SLAVE_RECORD_INITIAL[VME_SLAVE_RECORD_WORDS] = {
    0, 0, 0x4000000, 0x80000000, 0, 0, 0x00C00000, 0x00300000, 0x00020000, 0x00000080, 0, 0};
