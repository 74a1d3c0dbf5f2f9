// runctl's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main runctl_tool_main
#include "tools/runctl/runctl.cpp"
#undef main

#include <string_view>
#include <vector>

#include "fuzz/tool_args/toolArgs.h"

// The options, then the command on the harness's private node, where no exec
// runs: every request fails at once, and the wait of one that looks for an
// exec is cut to a millisecond whatever --timeout said. watch is left out: it
// shows pages until interrupted; so is config, which writes and reads files
// the input names (and standard input for "-").
int fuzz_args_runctl(int argc, char** argv) {
  int status = 0;
  const int at = runctl_options(argc, argv, &status);
  if (at < 0) return status;
  if (std::string_view(argv[at]) == "watch" || std::string_view(argv[at]) == "config") return 0;
  Timeout = 0.001;
  std::vector<char*> command{argv[0]};
  command.insert(command.end(), argv + at, argv + argc);
  command.push_back(nullptr);
  return runctl_main(static_cast<int>(command.size()) - 1, command.data());
}
