// VME interrupts and DMA of the readout; see vmeInt.h.
//
// The driver records are filled with plain stores in the machine's order, as
// on the board; every device call goes through support/vxdev.h, so the
// simulated node serves them where there is no VME board.
#include "readout/vmeInt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "exec/dacqGlobals.h"
#include "exec/dacqTraps.h"
#include "netvar/netVar.h"
#include "support/taskMan.h"
#include "support/vlib.h"
#include "support/vxdev.h"

// --- Module state (written by the exec task's start-up only) ----------------
std::uint32_t VMEA32Size = 0, VMEA32VMEBase = 0;
std::uint32_t VMEA24Size = 0, VMEA24VMEBase = 0;
std::uint32_t VMEA16Size = 0, VMEA16VMEBase = 0;
unsigned char* VMEA32Base = nullptr;
unsigned char* VMEA24Base = nullptr;
unsigned char* VMEA16Base = nullptr;
int vfd = -1;
int DMAInhibit = 0;
int DACQ_BufferSize = 0;
std::uint32_t* DACQ_InputBuffer = nullptr;
int DACQ_InputBufferSize = 0;
std::uint32_t DACQ_Kernel_InputBuffer = 0;
int DACQ_InputBufferLen = 0;
std::uint32_t PCIAddressOffset = 0;
vme_dma_flags dma_flags_struct = VME_DMA_FLAGS_INITIAL;

namespace {

constexpr int VME_INT_SIGNAL = SIGINT;
constexpr int VME_FIRST_VECTOR = 0xF0;
constexpr int VME_LAST_VECTOR = 0xF7;
constexpr int DMA_DEFAULT_BITS = 32;
constexpr const char* DMA_DEFAULT_CYCLE = "SC";

int vme_read_int(const char* name) {
  int value = 0;
  readNetInt(name, 0, 1, &value);
  return value;
}

// One address space of the start-up mapping.
struct VmeWindowSetup {
  const char* label;  // "A32", ...
  const char* size_var;
  const char* base_var;
  std::uint32_t default_size;
  void* (*map)(std::uint32_t address, std::uint32_t size);
  std::uint32_t* size;
  std::uint32_t* vme_base;
  unsigned char** base;
};

void vme_map_window(const VmeWindowSetup& w) {
  int size = vme_read_int(w.size_var);
  int base = vme_read_int(w.base_var);
  if (size < 0 || base < 0) return;  // a negative value switches this space off
  if (size == 0) size = static_cast<int>(w.default_size);
  *w.size = static_cast<std::uint32_t>(size);
  *w.vme_base = static_cast<std::uint32_t>(base);
  *w.base = static_cast<unsigned char*>(w.map(*w.vme_base, *w.size));
  std::printf("Mapped VME %s address 0x%x to virtual address 0x%lx for 0x%x bytes\n", w.label, *w.vme_base,
              reinterpret_cast<unsigned long>(*w.base), *w.size);
}

// The driver failed: close the interrupt device and end with the text.
[[noreturn]] void vme_int_fail(const char* text) {
  message_format("%s", text);
  vxdev_close(vfd);
  vfd = -1;
  reportandquit();
}

int vme_int_request(unsigned long request, std::uint32_t value) {
  std::uint32_t record[2] = {0, value};
  return vxdev_ioctl(vfd, request, record);
}

// A system or driver call failed: "<text>. (Errno <n> - <system text>)".
[[noreturn]] void vme_errno_fail(const char* text) {
  int e = errno;
  message_format("%s. (Errno %d - %s)", text, e, std::strerror(e));
  reportandquit();
}

void vme_dma_width_option() {
  int v = vme_read_int("DMAFlags_vdw");
  switch (v) {
    case 16: dma_flags_struct.data_width = VME_DMA_D16; break;
    case 32: dma_flags_struct.data_width = VME_DMA_D32; break;
    case 64: dma_flags_struct.data_width = VME_DMA_D64; break;
    case 0: v = DMA_DEFAULT_BITS; break;
    default:
      std::printf("Unknown VDW option (%d) - using program default = %d bits\n", v, DMA_DEFAULT_BITS);
      return;
  }
  std::printf("VMEbus maximum datawidth (vdw) = %d bits\n", v);
}

void vme_dma_space_option() {
  int v = vme_read_int("DMAFlags_vas");
  switch (v) {
    case 24: dma_flags_struct.address_space = VME_DMA_A24; break;
    case 32: dma_flags_struct.address_space = VME_DMA_A32; break;
    case 0: v = DMA_DEFAULT_BITS; break;
    default:
      std::printf("Unknown VAS option (%d) - using program default = %d bits\n", v, DMA_DEFAULT_BITS);
      return;
  }
  std::printf("VMEbus address space (vas) = %d bits\n", v);
}

void vme_dma_cycle_option() {
  int v = vme_read_int("DMAFlags_vct");
  switch (v) {
    case 1:
      dma_flags_struct.cycle_type = VME_DMA_SC;
      std::printf("VMEbus cycle type (vct) = SC\n");
      break;
    case 2:
      dma_flags_struct.cycle_type = VME_DMA_BLT;
      std::printf("VMEbus cycle type (vct) = BLT\n");
      break;
    case 0: std::printf("VMEbus cycle type (vct) = %s\n", DMA_DEFAULT_CYCLE); break;
    default: std::printf("Unknown VCT option (%d) - using program default = %s\n", v, DMA_DEFAULT_CYCLE); break;
  }
}

void vme_xfer_dma(std::uint32_t vme_address, std::uint32_t byte_count) {
  std::uint32_t destination = DACQ_Kernel_InputBuffer + PCIAddressOffset;
  dma_flags_struct.destination = destination;
  dma_flags_struct.vme_address = vme_address;
  dma_flags_struct.byte_count = byte_count;
  if (vxdev_ioctl(vfd, DMA_PGM, &dma_flags_struct) == -1) vme_errno_fail("ioctl DMA_PGM failed");
  if (DACQ_NetRead(dacq_Trace) == 1)
    std::printf("Setting DMA GO for %u bytes from 0x%08x (VME) to 0x%08x (RAM)\n", byte_count, vme_address,
                destination);
  if (vxdev_ioctl(vfd, DMA_GO, nullptr) == -1) vme_errno_fail("ioctl DMA_GO failed");
  dma_flags_struct.destination = destination;
  dma_flags_struct.byte_count = byte_count;
  if (vxdev_ioctl(vfd, DMA_WAIT, &dma_flags_struct) == -1) vme_errno_fail("ioctl DMA_WAIT failed");
  if (DACQ_NetRead(dacq_Trace) == 1) std::printf("DMA completed\n");
}

// Program loop through the start-up window of the DMA's address space. An
// address outside that window (or a window that was never mapped) has no
// memory behind it: it ends as a bus error, which the fault traps report,
// instead of a read through a wild pointer.
void vme_xfer_loop(std::uint32_t vme_address, std::uint32_t byte_count) {
  bool a24 = dma_flags_struct.address_space == VME_DMA_A24;
  unsigned char* base = a24 ? VMEA24Base : VMEA32Base;
  std::uint64_t offset = std::uint64_t{vme_address} - (a24 ? VMEA24VMEBase : VMEA32VMEBase);
  std::uint32_t words = byte_count / 4;
  if (!base || vme_address < (a24 ? VMEA24VMEBase : VMEA32VMEBase) ||
      offset + std::uint64_t{words} * 4 > (a24 ? VMEA24Size : VMEA32Size)) {
    std::raise(SIGBUS);
    return;
  }
  const volatile std::uint32_t* source = reinterpret_cast<const volatile std::uint32_t*>(base + offset);
  for (std::uint32_t i = 0; i < words; ++i) DACQ_InputBuffer[i] = source[i];
}

}  // namespace

void VME_int_setup() {
  const VmeWindowSetup windows[] = {
      {"A32", "VMEA32Size", "VMEA32Base", 0x5800000, vmeMapA32, &VMEA32Size, &VMEA32VMEBase, &VMEA32Base},
      {"A24", "VMEA24Size", "VMEA24Base", 0x1000000, vmeMapA24, &VMEA24Size, &VMEA24VMEBase, &VMEA24Base},
      {"A16", "VMEA16Size", "VMEA16Base", 0x10000, vmeMapA16, &VMEA16Size, &VMEA16VMEBase, &VMEA16Base},
  };
  for (const VmeWindowSetup& w : windows) vme_map_window(w);
  std::fflush(stdout);
  taskDelay(60);

  vfd = vxdev_open("/dev/vmeint", O_RDWR);
  if (vfd == -1) {
    message_format("Unable to open vme inferface device");
    reportandquit();
  }
  std::printf("Installing VME interrupt handlers\n");
  if (vme_int_request(VMEINT_REGISTER_PID, static_cast<std::uint32_t>(getpid())) == -1)
    vme_int_fail("Unable to send ioctl to vme interrupt device for PID");
  if (vme_int_request(VMEINT_REGISTER_SIG, VME_INT_SIGNAL) == -1)
    vme_int_fail("Unable to send ioctl to vme interrupt device for SIG");
  for (int vector = VME_FIRST_VECTOR; vector <= VME_LAST_VECTOR; ++vector) {
    if (vme_int_request(VMEINT_ENABLE_VECTOR, static_cast<std::uint32_t>(vector)) == -1) {
      message_format("Unable to send ioctl to vme interrupt device for vector %d", vector);
      vxdev_close(vfd);
      vfd = -1;
      reportandquit();
    }
  }
  std::printf("Done\n");
  std::fflush(stdout);
}

void VME_dma_setup() {
  if (DACQ_BufferSize == 0) return;
  DMAInhibit = vme_read_int("DMAInhibit");
  if (DMAInhibit != 0) std::printf("DMA is inhibited - data readout will be via program loop\n");
  std::printf("Setting up DMA access to Hardware Buffer RAM\n");

  std::uint32_t size = static_cast<std::uint32_t>(DACQ_BufferSize);
  std::uint32_t record[2] = {size, 0};
  if (vxdev_ioctl(vfd, VMEINT_ALLOC_DMA_BUFFER, record) == -1)
    vme_errno_fail("Unable to allocate buffer memory");
  int mem = vxdev_open("/dev/mem", O_RDWR);
  if (mem == -1) vme_errno_fail("Unable to open memory device (/dev/mem)");
  void* mapping = vxdev_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem, static_cast<off_t>(record[1]));
  if (mapping == MAP_FAILED) {
    int e = errno;
    vxdev_close(mem);
    errno = e;
    vme_errno_fail("Unable to mmap DMA buffer");
  }
  if (mlock(mapping, size) == -1) {
    int e = errno;
    vxdev_munmap(mapping, size);
    errno = e;
    vme_errno_fail("Merge: Unable to mlock allocated buffer");
  }
  vxdev_close(mem);
  DACQ_Kernel_InputBuffer = record[0];
  PCIAddressOffset = 0;
  DACQ_InputBuffer = static_cast<std::uint32_t*>(mapping);
  DACQ_InputBufferSize = DACQ_BufferSize;

  std::printf("DMA buffer of size %d allocated at 0x%08lx\n", DACQ_BufferSize, reinterpret_cast<unsigned long>(mapping));
  std::printf("Zeroing DMA buffer\n");
  std::memset(mapping, 0, size);
  std::printf("Done\n");

  vme_dma_width_option();
  vme_dma_space_option();
  vme_dma_cycle_option();
  std::fflush(stdout);
}

void VME_xfer(std::uint32_t vme_address, std::uint32_t byte_count) {
  // The input buffer holds one X2VB buffer as allocated at start-up; the
  // readout asks for a count plus one word, and a count from the module is
  // not to be trusted with the memory behind the buffer.
  std::uint32_t room = static_cast<std::uint32_t>(DACQ_InputBufferSize);
  if (byte_count > room) byte_count = room;
  byte_count &= ~3u;
  if (byte_count == 0) return;
  if (DMAInhibit == 0)
    vme_xfer_dma(vme_address, byte_count);
  else
    vme_xfer_loop(vme_address, byte_count);
}
