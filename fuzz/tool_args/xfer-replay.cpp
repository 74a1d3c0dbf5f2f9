// xfer-replay's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main xfer_replay_main
#include "tools/xfer-replay/xfer-replay.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_xfer_replay(int argc, char** argv) {
  Settings settings;
  bool help = false;
  return parseArgs(argc, argv, settings, help);
}
