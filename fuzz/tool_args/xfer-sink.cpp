// xfer-sink's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main xfer_sink_main
#include "tools/xfer-sink/xfer-sink.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_xfer_sink(int argc, char** argv) {
  bool help = false;
  return parseArgs(argc, argv, help);
}
