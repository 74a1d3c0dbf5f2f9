// The spectrum name index on any name. The family bases are read once per
// process, so they are set at start: most at 0, two high enough that a
// detector number pushes the group past its 8 bits.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"
#include "spectra/histindex.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  assignNetInt("CloverBase", 0, 1, 250);
  assignNetInt("NAMBase", 0, 1, 0x7FFFFFF0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The name as a C string ends at the first zero byte, as the parameter
  // text of the run control does.
  const std::string name(reinterpret_cast<const char*>(data), size);
  const int index = sasHistIndex(name.c_str());
  if (index < -1 || index > 0xFFFF) {
    std::fprintf(stderr, "hist_index: index %d outside 16 bits\n", index);
    std::abort();
  }
  return 0;
}
