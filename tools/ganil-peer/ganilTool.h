// ganilTool: the command-line frame ganil-peer and ganil-feed share, the two
// ends of the GANIL link played from the shell: how their option loops end,
// the one operand after the options, and the exit status of a parse. Header
// only, so that whatever compiles a tool's source takes its frame with it.
#pragma once

#include <cstdio>
#include <getopt.h>
#include <string>

#include "tools/cli/cli.h"

// For getopt_long's 'h' and for an option it refused: the usage on
// standard output and -1 (nothing left to do), or on standard error and 2.
inline int ganil_tool_help(int c, const char* usage) {
  if (c == 'h') {
    std::fputs(usage, stdout);
    return -1;
  }
  std::fputs(usage, stderr);
  return CLI_USAGE;
}

// The one operand after the options (operand keeps its default when there
// is none); 0, or 2 after a usage error.
inline int ganil_tool_operand(int argc, char** argv, std::string* operand) {
  if (optind < argc) *operand = argv[optind++];
  if (optind < argc) return cli_usage_error("unexpected argument \"%s\"", argv[optind]);
  return 0;
}

// main's exit status for a parse result that is not 0 (to run).
inline int ganil_tool_status(int parsed) { return parsed < 0 ? 0 : parsed; }
