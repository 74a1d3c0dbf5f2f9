// ganil-peer's command line, reached by compiling the tool's own source here with
// its main renamed, so the tool keeps its parser where it is.
#define main ganil_peer_main
#include "tools/ganil-peer/ganil-peer.cpp"
#undef main

#include "fuzz/tool_args/toolArgs.h"

int fuzz_args_ganil_peer(int argc, char** argv) {
  Options options;
  return peer_parse(argc, argv, &options);
}
