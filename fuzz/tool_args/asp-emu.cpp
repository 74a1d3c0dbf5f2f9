// asp-emu's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main asp_emu_main
#include "tools/asp-emu/asp-emu.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

// The option loop of the tool's main, without the emulation it starts.
int fuzz_args_asp_emu(int argc, char** argv) {
  AspEmuOptions options;
  for (int i = 1; i < argc; i += 2) {
    int status = 0;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!asp_emu_option(argv[i], value, options, &status)) return status;
  }
  return 0;
}
