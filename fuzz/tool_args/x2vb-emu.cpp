// x2vb-emu's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main x2vb_emu_main
#include "tools/x2vb-emu/x2vb-emu.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

// The option loop of the tool's main, without the emulation it starts.
int fuzz_args_x2vb_emu(int argc, char** argv) {
  X2vbEmuOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--titris") continue;
    int status = 0;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!x2vb_emu_option(argv[i], value, options, &status)) return status;
    ++i;
  }
  return 0;
}
