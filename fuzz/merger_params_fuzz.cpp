// The merger's exec actions that take their parameter text from the run
// control, on any text: EXEC_Parameter of any 64 bytes read as the exec
// reads it, then given to the spectrum request and release and to the user
// event words; then one event of any items is histogrammed into whatever
// spectra are mapped (spectra of 4 bytes to 64 KiB are registered), so a
// channel written past a spectrum's length is a fault.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "fuzz/fuzzkit.h"
#include "merger/mergeCore.h"
#include "merger/mergeHist.h"
#include "merger/mergeStart.h"
#include "netvar/netVar.h"

namespace {

int hist_enable = 1;
std::vector<std::uint32_t> event(MERGE_EVENT_ITEMS * MERGE_ITEM_WORDS);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  exec_Parameter = getNetStringMem("EXEC_Parameter");
  fuzzkit_register_spectrum(0, "Adc9", 65536);
  fuzzkit_register_spectrum(1, "Stat", 64);
  fuzzkit_register_spectrum(2, "Tiny", 4);
  fuzzkit_register_spectrum(3, "Odd", 6);
  Merge_Init_spectra();
  dacq_HistEnable = &hist_enable;
  UserEventBufferAddr = UserEventBuffer;
  return exec_Parameter ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  for (int step = 0; step < 4 && in.left() > 0; ++step) {
    const std::uint8_t action = in.u8();
    const std::vector<std::uint8_t> parameter = in.bytes(EXEC_PARAMETER_SIZE);
    std::memcpy(exec_Parameter, parameter.data(), EXEC_PARAMETER_SIZE);
    const DacqParameterText text = dacq_parameter();
    switch (action % 4) {
      case 0: Merge_Get_spectrum(text.text); break;
      case 1: Merge_UnGet_spectrum(text.text); break;
      case 2:
        if (action & 0x80) UserEventBufferlen = 0;
        DACQ_user_event_add(text.text);
        if (UserEventBufferlen < 0 || UserEventBufferlen > DACQ_USER_EVENT_WORDS) std::abort();
        break;
      default: Merge_UnGet_spectra(); break;
    }
  }
  // One event of items as the merge leaves them in the event buffer.
  for (std::uint32_t& word : event) word = in.u32();
  EventBufferAddr = event.data();
  ItemBufferLen = static_cast<int>(in.u16() % 300);
  Mergehistogram_data();
  ItemBufferLen = 0;
  EventBufferAddr = nullptr;
  return 0;
}
