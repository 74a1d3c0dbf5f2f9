// logread's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main logread_main
#include "tools/logread/logread.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_logread(int argc, char** argv) {
  LogreadOptions options;
  return logread_parse(argc, argv, options);
}
