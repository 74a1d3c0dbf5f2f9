// The argument parsers of the tools, one per tool, each in a file of its own
// (every tool keeps its parser in an unnamed namespace of its main source).
// Each returns what the parser returned; none exits the process.
#pragma once

int fuzz_args_asp_emu(int argc, char** argv);
int fuzz_args_blockdump(int argc, char** argv);
int fuzz_args_blockgen(int argc, char** argv);
int fuzz_args_dacqweb(int argc, char** argv);
int fuzz_args_ganil_feed(int argc, char** argv);
int fuzz_args_ganil_peer(int argc, char** argv);
int fuzz_args_logread(int argc, char** argv);
int fuzz_args_nvctl(int argc, char** argv);
int fuzz_args_runctl(int argc, char** argv);
int fuzz_args_sasctl(int argc, char** argv);
int fuzz_args_simctl(int argc, char** argv);
int fuzz_args_x2vb_emu(int argc, char** argv);
int fuzz_args_xfer_replay(int argc, char** argv);
int fuzz_args_xfer_sink(int argc, char** argv);
