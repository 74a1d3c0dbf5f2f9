// sasctl's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main sasctl_main
#include "tools/sasctl/sasctl.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

// The options after a command's positional arguments and the size option,
// without running the command.
int fuzz_args_sasctl(int argc, char** argv) {
  Options options;
  int good = parse_options(argc - 1, argv + 1, &options);
  for (int i = 1; i < argc; ++i) {
    int width = 0, height = 0;
    good += parse_size(argv[i], &width, &height);
  }
  return good;
}
