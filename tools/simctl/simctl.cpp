// simctl: the simulated node from the shell. Peeks and pokes big-endian words
// on the simulated VME bus and raises interrupts, so an operator (or a demo
// script) can play the part of a VME module without writing an emulator.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "sim/simNode.h"
#include "tools/cli/cli.h"

namespace {

// Help text printed by --help or -h; the exit statuses it lists are those the tests see: 2 from
// cli_usage_error and 1 from an access that fails through simctl_fail.
constexpr const char* SIMCTL_USAGE =
    "NAME\n"
    "    simctl - read, write and interrupt on the simulated VME node\n"
    "\n"
    "SYNOPSIS\n"
    "    simctl read [-16] SPACE ADDRESS [COUNT]\n"
    "    simctl write [-16] SPACE ADDRESS VALUE...\n"
    "    simctl irq VECTOR\n"
    "\n"
    "DESCRIPTION\n"
    "    Works on the node of VXDAQ_SHM_DIR (the system's shared memory when\n"
    "    unset), the same node the programs and emulators use. SPACE is A16,\n"
    "    A24 or A32. Words are 32 bits (16 with -16) and big-endian on the bus,\n"
    "    as on the real VMEbus. Numbers are C literals (0x... hex).\n"
    "\n"
    "    read   prints COUNT words (default 1) from ADDRESS on, one per line:\n"
    "           \"0x<address>: 0x<value>\".\n"
    "    write  writes the VALUEs at ADDRESS, ADDRESS+4 (or +2), ...\n"
    "    irq    raises the VME interrupt VECTOR (0-255) and prints how many\n"
    "           processes received their registered signal.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 a failed access, 2 a usage error.\n";

// A C literal that fits limit, in a word.
bool simctl_number(const char* text, std::uint32_t limit, std::uint32_t* value) {
  // The parse goes into 64 bits, so a limit as large as 0xFFFFFFFF can still be checked. Every
  // caller passes a limit of at most 0xFFFFFFFF, so the narrowing below keeps the value whole.
  std::uint64_t parsed = 0;
  if (!cli_parse_uint64(text, limit, &parsed, 0)) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Gives the SIM_ space constant for an all upper-case or all lower-case name. Anything else, for
// example "A64" or "A32x", gives -1, which simctl_access reports as a usage error.
int simctl_space(const char* text) {
  std::string_view name(text);
  if (name == "A16" || name == "a16") return SIM_A16;
  if (name == "A24" || name == "a24") return SIM_A24;
  if (name == "A32" || name == "a32") return SIM_A32;
  return -1;
}

// errno is read here, so this must be called straight after the sim_ call that failed, before
// anything else can change errno. simctl_irq passes the vector in the address slot.
int simctl_fail(const char* what, std::uint32_t address) {
  return cli_fail("%s at 0x%08x failed: %s", what, address, std::strerror(errno));
}

// count arrives from simctl_access as 1 to 1048576. The address moves by one word size per step,
// so "read A32 0x4000000 2" reads 0x4000000 and then 0x4000004.
int simctl_read(int space, std::uint32_t address, std::uint32_t count, bool narrow) {
  std::uint32_t step = narrow ? 2 : 4;
  for (std::uint32_t k = 0; k < count; k++, address += step) {
    std::uint32_t value = 0;
    std::uint16_t half = 0;
    // Only the variable that matches the width is filled; the other stays 0 and is not printed.
    int rc = narrow ? sim_vme_read16(space, address, &half) : sim_vme_read32(space, address, &value);
    // A failing word ends the loop with status 1, but the lines already printed for the earlier
    // words stay on stdout.
    if (rc != 0) return simctl_fail("read", address);
    if (narrow)
      std::printf("0x%08x: 0x%04x\n", address, half);
    else
      std::printf("0x%08x: 0x%08x\n", address, value);
  }
  return 0;
}

// Every value is checked before the first is written: a bad one half way
// would otherwise leave the words before it written and report a failure.
// Values that would run past the end of the space are refused the same way.
int simctl_write(int space, std::uint32_t address, char** values, int nvalues, bool narrow) {
  const std::uint32_t step = narrow ? 2 : 4;
  // All VALUEs are parsed into this buffer first, so the parse and the bounds check finish before
  // the first bus access.
  std::vector<std::uint32_t> words(static_cast<std::size_t>(nvalues));
  for (int k = 0; k < nvalues; k++) {
    // With -16 the limit is 0xFFFF, so "0x10000" is refused. VALUE numbers count from 1, as in the
    // message.
    if (!simctl_number(values[k], narrow ? 0xFFFF : 0xFFFFFFFF, &words[static_cast<std::size_t>(k)]))
      return cli_usage_error("VALUE %d (%s) is not a number that fits a %d-bit word; nothing was written", k + 1,
                             values[k], narrow ? 16 : 32);
  }
  // The end is summed in 64 bits, so an address near 2^32 cannot wrap below the space size.
  // Example: A24 from 0xFFFFFC with 2 words gives 0x1000004, which is past 0x1000000, so the write
  // is refused.
  const std::uint64_t end = static_cast<std::uint64_t>(address) + static_cast<std::uint64_t>(nvalues) * step;
  if (end > sim_space_size(space))
    return cli_fail("%d values from 0x%08x run past the end of the space at 0x%llx; nothing was written", nvalues,
                    address, static_cast<unsigned long long>(sim_space_size(space)));
  for (std::uint32_t word : words) {
    // The cast to 16 bits loses nothing, because each value was already checked against 0xFFFF.
    int rc = narrow ? sim_vme_write16(space, address, static_cast<std::uint16_t>(word))
                    : sim_vme_write32(space, address, word);
    // The checks above are the only all-or-nothing part. A bus failure here stops the loop and
    // leaves the earlier words written.
    if (rc != 0) return simctl_fail("write", address);
    address += step;
  }
  return 0;
}

int simctl_irq(const char* text) {
  std::uint32_t vector = 0;
  if (!simctl_number(text, 255, &vector)) return cli_usage_error("the vector must be 0 to 255");
  // A negative result is a failure; any other result is the number of processes signalled, printed
  // below with "process" for exactly 1 and "processes" for 0 or more than 1.
  int signalled = sim_raise_interrupt(static_cast<int>(vector));
  if (signalled < 0) return simctl_fail("interrupt", vector);
  std::printf("vector 0x%02x: %d process%s signalled\n", vector, signalled, signalled == 1 ? "" : "es");
  return 0;
}

// read/write: [-16] SPACE ADDRESS rest...
int simctl_access(bool write, int argc, char** argv) {
  // -16 counts only as the first word after the command; it is consumed here, so SPACE is always
  // argv[0] below.
  bool narrow = argc > 0 && std::strcmp(argv[0], "-16") == 0;
  if (narrow) {
    argc--;
    argv++;
  }
  // Without -16, a read takes SPACE ADDRESS and an optional COUNT (2 or 3 words). A write takes
  // SPACE ADDRESS and at least one VALUE (3 or more).
  if (argc < 2 || (write && argc < 3) || (!write && argc > 3)) return cli_usage_error("wrong number of arguments");
  int space = simctl_space(argv[0]);
  if (space < 0) return cli_usage_error("SPACE must be A16, A24 or A32");
  std::uint32_t address = 0;
  if (!simctl_number(argv[1], 0xFFFFFFFF, &address)) return cli_usage_error("bad ADDRESS");
  // argv + 2 and argc - 2 are the VALUEs; the check above guarantees at least one.
  if (write) return simctl_write(space, address, argv + 2, argc - 2, narrow);
  std::uint32_t count = 1;
  // 0x100000 is 1048576, the upper bound in the message. Zero passes the parse, so it is refused
  // separately.
  if (argc == 3 && (!simctl_number(argv[2], 0x100000, &count) || count == 0))
    return cli_usage_error("COUNT must be 1 to 1048576");
  return simctl_read(space, address, count, narrow);
}

}  // namespace

int main(int argc, char** argv) {
  // Names the program for the cli_ messages, which the tests see as a "simctl: " prefix.
  cli_program("simctl");
  if (argc < 2) return cli_usage_error("no command");
  std::string_view command(argv[1]);
  if (command == "--help" || command == "-h") {
    std::fputs(SIMCTL_USAGE, stdout);
    return 0;
  }
  if (command == "read") return simctl_access(false, argc - 2, argv + 2);
  if (command == "write") return simctl_access(true, argc - 2, argv + 2);
  // irq needs exactly one argument; any other count falls through to the generic usage error.
  if (command == "irq" && argc == 3) return simctl_irq(argv[2]);
  return cli_usage_error("unknown command or wrong arguments");
}
