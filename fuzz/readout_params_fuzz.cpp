// The readout's exec actions that take their parameter text from the run
// control, on any text: EXEC_Parameter of any 64 bytes (terminated or not)
// read as the exec reads it, then given to the test-pattern format, the
// spectrum requests, the user event words and the raw data file name. The
// bridge RAM is the simulated node's; two spectra are registered.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exec/dacqActions.h"
#include "exec/dacqGlobals.h"
#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"
#include "readout/dacqExec.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"
#include "support/vlib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzzkit_private_node();
  // The raw data file is opened by its bare name, in the private directory.
  if (chdir(dir.c_str()) != 0) std::abort();
  VMEA32Size = 0x5800000;
  VMEA32VMEBase = 0;
  VMEA32Base = static_cast<unsigned char*>(vmeMapA32(0, VMEA32Size));
  X2VB_RamBase = 0x4000000;
  exec_Parameter = getNetStringMem("EXEC_Parameter");
  fuzzkit_register_spectrum(0, "Ge5.20MeV", 16384);
  fuzzkit_register_spectrum(1, "Group1.Item1.q0", 4);
  VXI_Init_spectra();
  UserEventBufferAddr = UserEventBuffer;
  return VMEA32Base && exec_Parameter ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t action = in.u8();
  const std::vector<std::uint8_t> parameter = in.bytes(EXEC_PARAMETER_SIZE);
  std::memcpy(exec_Parameter, parameter.data(), EXEC_PARAMETER_SIZE);
  const DacqParameterText text = dacq_parameter();
  if (strnlen(text.text, sizeof text.text) > EXEC_PARAMETER_SIZE) std::abort();

  DACQ_State.store(in.flag() ? DACQ_STATE_GOING : DACQ_STATE_STOPPED);
  switch (action % 5) {
    case 0:
      X2VB_format(text.text);
      if (TestBufferIndex < 0 || TestBufferIndex > X2VB_TEST_BUFFER_WORDS) std::abort();
      break;
    case 1:
      VXI_Get_spectrum(text.text);
      break;
    case 2:
      VXI_UnGet_spectrum(text.text);
      break;
    case 3:
      if (in.flag()) UserEventBufferlen = 0;
      DACQ_user_event_add(text.text);
      if (UserEventBufferlen < 0 || UserEventBufferlen > DACQ_USER_EVENT_WORDS) std::abort();
      break;
    default: {
      // A name with a slash could reach outside the private directory, and
      // one that exists there is an object the harness stands on.
      std::string name(text.text);
      for (char& c : name)
        if (c == '/') c = '_';
      if (access(name.c_str(), F_OK) == 0) break;
      assignNetString("RawDataStorage", 0, 1, name.c_str());
      dacq_action_open_raw(DACQ_STATE_STOPPED);
      dacq_action_close_raw(DACQ_STATE_STOPPED);
      if (!name.empty()) std::remove(name.c_str());
      break;
    }
  }
  DefineConfig(text.text);
  ApplAction1(text.text);
  return 0;
}
