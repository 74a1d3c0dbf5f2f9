// nvctl: read or write one integer element of one NetVar from the shell.
//
//   nvctl [index] variable [value] [read after write?]
//
// Exit status 0 after success (and after --help or -h, which print the
// usage line), 1 after a usage error or a reported failure.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netvar/netVar.h"
#include "tools/cli/cli.h"

namespace {

// The first argument is an index when it scans as a non-zero decimal, or is
// exactly "0" (a name never starts with a digit or sign). A number beyond the
// int range stays an index, clamped, so that it fails the range check instead
// of wrapping to some valid element or to 0 (which would make it a name).
bool nvctl_is_index(const char* arg, int* index) {
  long scanned = std::strtol(arg, nullptr, 10);
  *index = static_cast<int>(std::clamp<long>(scanned, INT_MIN, INT_MAX));
  return scanned != 0 || std::strcmp(arg, "0") == 0;
}

// A value must be a whole C integer literal (decimal, 0x hex, 0 octal) that
// fits an int; anything else is refused so that nothing half-parsed is written.
bool nvctl_parse_value(const char* text, int* value) {
  long parsed = 0;
  if (!cli_parse_long(text, INT_MIN, UINT_MAX, &parsed, 0)) return false;
  *value = static_cast<int>(parsed);  // 0xFFFFFFFF is accepted as the bit pattern -1
  return true;
}

int nvctl_read(const char* program, const char* name, int index) {
  int value = 0;
  if (readNetInt(name, index, 1, &value) != 0) {
    std::printf("%s: Error reading \"%s\".\n", program, name);
    return 1;
  }
  std::printf("%d\n", value);
  return 0;
}

int nvctl_write(const char* program, const char* name, int index, const char* text) {
  int value = 0;
  if (!nvctl_parse_value(text, &value) || assignNetInt(name, index, 1, value) != 0) {
    std::printf("%s: Error writing to \"%s\".\n", program, name);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "nvctl";
  if (argc < 2) {
    std::printf("Usage: %s [index] variable [value] [read after write?].\n", program);
    return 1;
  }
  // No NetVar is called --help: asking for help prints the usage and creates
  // nothing.
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::printf("Usage: %s [index] variable [value] [read after write?].\n", program);
    return 0;
  }
  char** args = argv + 1;
  int nargs = argc - 1;
  int index = 0;
  if (nvctl_is_index(args[0], &index)) {
    if (nargs < 2) {
      std::printf("%s: No variable name given.\n", program);
      return 1;
    }
    args++;
    nargs--;
  }
  const char* name = args[0];
  // An empty name would create the variable "NetVar_".
  if (name[0] == '\0') {
    std::printf("%s: No variable name given.\n", program);
    return 1;
  }
  if (nargs == 1) return nvctl_read(program, name, index);

  int status = nvctl_write(program, name, index, args[1]);
  if (nargs >= 3 && args[2][0] != '\0' && std::strchr("yY1", args[2][0]) != nullptr)
    status |= nvctl_read(program, name, index);
  return status;
}
