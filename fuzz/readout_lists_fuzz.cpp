// The readout pass over the bridge's list RAM as the module may leave it:
// every entry of the ring with any status, byte count, start address and
// link, the buffers under them with any words, any status and list-pointer
// register, going or stopped, test mode or not. The bridge is the simulated
// node's; the input buffer is exactly one buffer long, so a count or start
// that made the readout copy past it would be a fault, and every block the
// output ships must parse.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exec/dacqGlobals.h"
#include "fuzz/fuzzOutput.h"
#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"
#include "sim/simNode.h"
#include "support/vlib.h"

namespace {

constexpr int kBuffers = 4;
constexpr int kBufferKb = 4;
int hist_enable, hist_mode, rd_out_enable = 1, test_mode, debug;
std::vector<std::uint32_t> input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  fuzz_output_setup(XferProfile::Readout);
  dacq_HistEnable = &hist_enable;
  dacq_HistMode = &hist_mode;
  dacq_RdOutEnable = &rd_out_enable;
  dacq_TestMode = &test_mode;
  dacq_DebugMode1 = &debug;
  dacq_DebugMode2 = &debug;
  VMEA32Size = 0x5800000;
  VMEA32VMEBase = 0;
  VMEA32Base = static_cast<unsigned char*>(vmeMapA32(0, VMEA32Size));
  VMEA24Size = 0x1000000;
  VMEA24VMEBase = 0;
  VMEA24Base = static_cast<unsigned char*>(vmeMapA24(0));
  assignNetInt("X2VB_MaxBuffers", 0, 1, kBuffers);
  assignNetInt("X2VB_BufferSize", 0, 1, kBufferKb);
  input.assign(kBufferKb * 1024 / 4, 0);
  DACQ_InputBuffer = input.data();
  DACQ_InputBufferSize = kBufferKb * 1024;
  X2VB_setup();
  DMAInhibit = 1;
  VXI_Init_spectra();
  return VMEA32Base && VMEA24Base && DACQ_BufferSize == kBufferKb * 1024 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  test_mode = flags & 1;
  rd_out_enable = (flags >> 1) & 1;
  hist_enable = (flags >> 2) & 1;
  X2VB_RunMode = (flags >> 3) & 1;
  const bool going = (flags >> 4) & 1;
  Format_Option = 1 + (flags >> 5) % 4;
  if (dacq_NumVXICrates) *dacq_NumVXICrates = 1 + in.u8() % 3;
  if (dacq_CrateMap) *dacq_CrateMap = 0x8000 | in.u16();

  // The ring as set-up leaves it, then the module's side from the input.
  x2vb_initialise();
  for (int i = 0; i < kBuffers; ++i) {
    for (int w = 0; w < 8; ++w)
      if (in.flag()) X2VB_write_list(i, w, in.u16());
  }
  X2VB_write_register(X2VB_REG_LISTPTR, in.u16());
  const std::uint16_t status = in.u16();
  // Buffer words at the starts the entries now name (within the RAM window).
  for (int i = 0; i < kBuffers && in.left() > 0; ++i) {
    const std::uint32_t start = X2VB_read_list(i, X2VB_ENTRY_START) * 32u;
    const std::size_t words = in.u8();
    for (std::size_t k = 0; k < words && start + 4 * k + 4 <= X2VB_RAM_SIZE; ++k) {
      const std::uint32_t word = in.u32();
      sim_vme_write32(SIM_A32, X2VB_RamBase + start + 4 * static_cast<std::uint32_t>(k), word);
    }
  }
  X2VB_write_register(X2VB_REG_STATUS, status);

  fuzz_output_go();
  X2VB_event_reset();
  DACQ_State.store(going ? 2 : 1);
  X2VB_interrupt();
  fuzz_output_stop();
  if (X2VB_active_buffer < 0 || X2VB_active_buffer >= kBuffers || X2VB_last_buffer < 0 || X2VB_last_buffer >= kBuffers) {
    std::fprintf(stderr, "readout_lists: ring position outside the ring (%d, %d)\n", X2VB_active_buffer,
                 X2VB_last_buffer);
    std::abort();
  }
  return 0;
}
