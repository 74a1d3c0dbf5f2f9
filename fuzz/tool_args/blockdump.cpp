// blockdump's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main blockdump_main
#include "tools/blockdump/blockdump.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_blockdump(int argc, char** argv) {
  Options options;
  return parseArgs(argc, argv, &options);
}
