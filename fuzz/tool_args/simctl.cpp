// simctl's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main simctl_main
#include "tools/simctl/simctl.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

// The address space and number parsers every command goes through, on each
// argument; the bus accesses themselves are not parsing.
int fuzz_args_simctl(int argc, char** argv) {
  int good = 0;
  for (int i = 1; i < argc; ++i) {
    std::uint32_t value = 0;
    good += simctl_space(argv[i]) >= 0;
    good += simctl_number(argv[i], 0xFFFFFFFF, &value);
    good += simctl_number(argv[i], 0x100000, &value);
  }
  return good;
}
