// Every tool's command line. The first byte picks the tool (or the shared
// number parsers of tools/cli), the rest is split at zero bytes into the
// arguments after the program name.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <vector>

#include "fuzz/fuzzkit.h"
#include "fuzz/tool_args/toolArgs.h"
#include "tools/cli/cli.h"

namespace {

struct Tool {
  const char* name;
  int (*parse)(int argc, char** argv);
};

// The shared parsers must refuse what does not fit and leave the value alone.
int cli_numbers(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (int base : {0, 10, 16}) {
      long value = -7;
      if (cli_parse_long(argv[i], -1000, 1000, &value, base) ? (value < -1000 || value > 1000) : value != -7) {
        std::fprintf(stderr, "cli_parse_long(\"%s\", base %d) gave %ld\n", argv[i], base, value);
        std::abort();
      }
      std::uint64_t big = 7;
      if (cli_parse_uint64(argv[i], 0xFFFF, &big, base) ? big > 0xFFFF : big != 7) {
        std::fprintf(stderr, "cli_parse_uint64(\"%s\", base %d) gave %llu\n", argv[i], base,
                     static_cast<unsigned long long>(big));
        std::abort();
      }
    }
    double real = 0.5;
    if (cli_parse_double(argv[i], &real) ? !std::isfinite(real) : real != 0.5) {
      std::fprintf(stderr, "cli_parse_double(\"%s\") gave %g\n", argv[i], real);
      std::abort();
    }
  }
  return 0;
}

constexpr Tool kTools[] = {
    {"cli", cli_numbers},
    {"asp-emu", fuzz_args_asp_emu},
    {"blockdump", fuzz_args_blockdump},
    {"blockgen", fuzz_args_blockgen},
    {"ganil-feed", fuzz_args_ganil_feed},
    {"ganil-peer", fuzz_args_ganil_peer},
    {"logread", fuzz_args_logread},
    {"nvctl", fuzz_args_nvctl},
    {"sasctl", fuzz_args_sasctl},
    {"simctl", fuzz_args_simctl},
    {"x2vb-emu", fuzz_args_x2vb_emu},
    {"xfer-replay", fuzz_args_xfer_replay},
    {"xfer-sink", fuzz_args_xfer_sink},
    {"runctl", fuzz_args_runctl},
    {"dacqweb", fuzz_args_dacqweb},
};
constexpr std::size_t kToolCount = sizeof kTools / sizeof kTools[0];
constexpr std::size_t kMaxArgs = 24;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const Tool& tool = kTools[in.u8() % kToolCount];
  std::vector<std::string> args{tool.name};
  while (in.left() > 0 && args.size() < kMaxArgs) args.push_back(in.text(256));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // getopt keeps its place between calls; 0 starts it afresh.
  optind = 0;
  tool.parse(static_cast<int>(args.size()), argv.data());
  fuzzkit_remove_objects("NetVar_");
  return 0;
}
