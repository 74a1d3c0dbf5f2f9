// The readout's block check on a bridge buffer of any content, with any
// switches (crates, crate map, titris words, time filter, test, debug and
// histogram modes, run mode) and any valid-length word, handing its events
// to the event output in any of the four formats. The input buffer is
// exactly as large as the bytes given, so a read past it is a fault; every
// block the output ships must parse as a block of its format.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exec/dacqGlobals.h"
#include "fuzz/fuzzOutput.h"
#include "fuzz/fuzzkit.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"

namespace {

// The readout's switches, as plain words in place of their NetVars.
int hist_enable, hist_mode, rd_out_enable, test_mode, debug1, debug2;
int num_crates, crate_map, titris_present, time_filter;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  fuzz_output_setup(XferProfile::Readout);
  dacq_HistEnable = &hist_enable;
  dacq_HistMode = &hist_mode;
  dacq_RdOutEnable = &rd_out_enable;
  dacq_TestMode = &test_mode;
  dacq_DebugMode1 = &debug1;
  dacq_DebugMode2 = &debug2;
  dacq_NumVXICrates = &num_crates;
  dacq_CrateMap = &crate_map;
  dacq_TitrisPresent = &titris_present;
  dacq_TimeFilter = &time_filter;
  VXI_Init_spectra();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  hist_mode = flags & 1;
  titris_present = (flags >> 1) & 1;
  time_filter = (flags >> 2) & 1;
  test_mode = (flags >> 3) & 1;
  debug1 = (flags >> 4) & 1;
  debug2 = (flags >> 5) & 1;
  X2VB_RunMode = (flags >> 6) & 1;
  const bool length_given = flags >> 7;
  num_crates = in.u8() % 17;
  crate_map = static_cast<int>(in.u16());
  Format_Option = 1 + in.u8() % 4;
  Output_BufferSize = 256 << (in.u8() % 7);  // 256 bytes to 16 KiB
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  const int length = static_cast<int>(in.u16());

  std::vector<std::uint8_t> bytes = in.rest();
  bytes.resize(bytes.size() & ~std::size_t{3});
  DACQ_InputBuffer = reinterpret_cast<std::uint32_t*>(bytes.data());
  DACQ_InputBufferSize = static_cast<int>(bytes.size());
  DACQ_InputBufferLen = length_given ? length : static_cast<int>(bytes.size() / 4);
  DACQ_BufferSize = DACQ_InputBufferSize;
  X2VB_last_count = DACQ_InputBufferLen * 4;

  fuzz_output_go();
  X2VB_event_reset();
  qx4t_readblock();
  fuzz_output_stop();
  DACQ_InputBuffer = nullptr;
  DACQ_InputBufferSize = DACQ_InputBufferLen = 0;
  return 0;
}
