// dacqweb's command line, reached by compiling the program's own source here
// with its main renamed, so the program keeps its parser where it is.
#define main dacqweb_main
#include "web/dacqweb.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_dacqweb(int argc, char** argv) {
  DacqwebOptions options;
  return dacqweb_parse(argc, argv, &options);
}
