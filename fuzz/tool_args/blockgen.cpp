// blockgen's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main blockgen_main
#include "tools/blockgen/blockgen.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_blockgen(int argc, char** argv) {
  Settings settings;
  return parseArgs(argc, argv, &settings);
}
