// Main of a harness in the normal build: runs every file named on the command
// line (a directory: every file in it, in name order) through the harness
// once. ctest runs each harness over its seed corpus and its regression
// inputs this way; a crash or sanitizer report fails the test.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzzkit.h"

namespace {

int replay_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  // Held in a buffer of exactly its size, so a read past the input is a
  // sanitizer fault here as in the fuzzer.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const std::filesystem::path arg(argv[i]);
    std::vector<std::filesystem::path> files;
    // A harness without regression inputs has no folder for them yet.
    if (!std::filesystem::exists(arg, ec)) continue;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      failures += replay_file(file);
      ++inputs;
    }
  }
  std::fprintf(stderr, "replay: %d inputs, %d unreadable\n", inputs, failures);
  // No input at all means a corpus went missing, not that all is well.
  return failures == 0 && inputs > 0 ? 0 : 1;
}
