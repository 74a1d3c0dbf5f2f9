// nvctl's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main nvctl_main
#include "tools/nvctl/nvctl.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

// The whole tool: its arguments decide which element of which NetVar it
// reads or writes, on the harness's private node.
int fuzz_args_nvctl(int argc, char** argv) { return nvctl_main(argc, argv); }
