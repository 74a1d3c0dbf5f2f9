// x2vb-emu: runs the X2VB module emulator (sim/x2vbEmu.h) on the simulated
// node, so that vxreadout can read VXI events without a VME crate. It plays
// the module only: the readout sets it up, starts and stops it through its
// registers, as it would the board.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/x2vbEmu.h"
#include "tools/cli/cli.h"

namespace {

// The text --help prints; the option names the help test looks for must stay in it.
constexpr const char* X2VB_EMU_USAGE =
    "NAME\n"
    "    x2vb-emu - emulate an X2VB VXI-to-VME bridge on the simulated VME node\n"
    "\n"
    "SYNOPSIS\n"
    "    x2vb-emu [--rate EVENTS] [--events-per-buffer N] [--crates N | --crate-map MASK]\n"
    "             [--items N] [--titris] [--buffers N] [--reg-base ADDRESS]\n"
    "             [--ram-base ADDRESS] [--wait SECONDS] [--tag-runs] [--first-run N]\n"
    "             [--report FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Attaches to the node of VXDAQ_SHM_DIR (give vxreadout the same one) and\n"
    "    behaves as the module: its registers and list RAM in A24 at the register\n"
    "    base, its 2 MB buffer RAM in A32 at the RAM base. Once the readout has\n"
    "    set the module up and started it (control word with bit 0x0100, as\n"
    "    X2VB_EnableFlags 0x2100 has it), events of VXI crate blocks fill the\n"
    "    buffers the list RAM describes; each full buffer is marked in its list\n"
    "    entry and raises VME interrupt vector 0xF0. A flush, a stop or the\n"
    "    readout's periodic push closes a partly filled buffer. Events offered\n"
    "    while the module is stopped, or halted because every buffer is waiting\n"
    "    to be read, are lost, as at a detector.\n"
    "\n"
    "    Every event carries one crate block per crate, crate 15 last, with\n"
    "    event numbers from 0 (again from 0 after each set-up or stop) and\n"
    "    distinct items (group = crate number); the readout's NumVXICrates and\n"
    "    CrateMap must match the crates emulated.\n"
    "\n"
    "OPTIONS\n"
    "    --rate EVENTS          events offered per second (default 1000); 0 offers\n"
    "                           them as fast as the module takes them\n"
    "    --events-per-buffer N  close a buffer after N events (default 0: when it\n"
    "                           reaches the high-water mark)\n"
    "    --crates N             N crate blocks per event: crates 1 to N-1 and 15\n"
    "                           (1 to 15; default 1)\n"
    "    --crate-map MASK       the crates as a bit mask (bit n = crate n; crate\n"
    "                           15 is always present, crate 0 never)\n"
    "    --items N              items in each crate block (0 to 64, default 4)\n"
    "    --titris               events carry titris time stamps (TitrisPresent)\n"
    "    --buffers N            stop after N buffers, once the readout has taken\n"
    "                           them (at most 10 s without it taking one;\n"
    "                           default 0: run until interrupted)\n"
    "    --reg-base ADDRESS     A24 address of the registers (default 0xE00000,\n"
    "                           as X2VB_RegBase 0)\n"
    "    --ram-base ADDRESS     A32 address of the buffer RAM (default 0x4000000,\n"
    "                           as X2VB_RamBase 0)\n"
    "    --wait SECONDS         give up (exit 1) when the readout has not started\n"
    "                           the module within SECONDS (default: wait for\n"
    "                           ever); the wait is announced on one line\n"
    "    --tag-runs             the first item of every event carries the run\n"
    "                           number (low 16 bits), runs counted from\n"
    "                           --first-run N (default 0); a run starts when the\n"
    "                           readout enables the module after a set-up or stop\n"
    "    --report FILE          at the end, write one line \"run R events N\" per\n"
    "                           run (events numbered 0 to N-1) into FILE\n"
    "    --help                 this text\n"
    "\n"
    "    Numbers are decimal or C literals (0x... hex).\n"
    "\n"
    "OUTPUT\n"
    "    One line at start, and at the end:\n"
    "    \"x2vb-emu: <e> events in <b> buffers, <r> refused, <i> interrupts\".\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after --buffers buffers or SIGINT/SIGTERM, 1 when the node cannot be\n"
    "    reached, the readout does not start the module within --wait seconds or\n"
    "    the report cannot be written, 2 a usage error.\n";

// config goes to x2vbemu_attach; rate and buffers go to x2vbemu_run, wait_s to the start wait and
// report to the end-of-run report.
struct X2vbEmuOptions {
  X2vbEmuConfig config;
  double rate = 1000;
  std::uint64_t buffers = 0;
  double wait_s = -1;  // for ever
  const char* report = nullptr;
};

// Adapts x2vbemu_started to the void* callback form cli_wait_for takes.
bool x2vb_emu_started(void*) { return x2vbemu_started(); }

// Written at the end only: the accounting reads it after the emulator ended.
bool x2vb_emu_report(const char* path) {
  // One line per run in x2vbemu_runs(); false when cli_write_report fails, and main then reports
  // errno.
  std::string text;
  for (const X2vbEmuRun& r : x2vbemu_runs())
    text += "run " + std::to_string(r.run) + " events " + std::to_string(r.events) + "\n";
  return cli_write_report(path, text);
}

// A null text means the option was last on the command line with no value, and counts as a bad
// value.
bool x2vb_emu_number(const char* text, long low, long high, long* value) {
  return text && cli_parse_long(text, low, high, value, 0);
}

// One option with its value; false after a usage error was printed.
bool x2vb_emu_option(std::string_view name, const char* value, X2vbEmuOptions& o, int* status) {
  long n = 0;
  // Prints "<option> needs <what>" as a usage error and stores its status for main to return (the
  // tests expect 2).
  auto bad = [&](const char* what) {
    *status = cli_usage_error("%.*s needs %s", static_cast<int>(name.size()), name.data(), what);
    return false;
  };
  if (name == "--rate") {
    double rate = 0;
    // Out-of-range, negative and non-numeric rates are refused alike; 0 is allowed.
    if (!value || !cli_parse_double(value, &rate) || rate < 0 || rate > 1e8)
      return bad("a rate from 0 to 100000000 events per second");
    o.rate = rate;
  } else if (name == "--events-per-buffer") {
    if (!x2vb_emu_number(value, 0, 100000, &n)) return bad("a count from 0 to 100000");
    o.config.events_per_buffer = static_cast<int>(n);
  } else if (name == "--crates") {
    if (!x2vb_emu_number(value, 1, 15, &n)) return bad("a number of crates from 1 to 15");
    // N crates set bits 1 to N−1 plus bit 15: N = 1 gives 0x8000, N = 2 gives 0x8002, N = 15 gives
    // 0xFFFE.
    o.config.crate_map = 0x8000u | ((1u << n) - 2u);
  } else if (name == "--crate-map") {
    // Bit 0 (crate 0) is refused, so 0x8001 fails; bit 15 is always added, so 0x0006 becomes
    // 0x8006.
    if (!x2vb_emu_number(value, 0, 0xFFFF, &n) || (n & 1) != 0) return bad("a mask of crates 1 to 15");
    o.config.crate_map = static_cast<std::uint32_t>(n) | 0x8000u;
  } else if (name == "--items") {
    if (!x2vb_emu_number(value, 0, 64, &n)) return bad("a count from 0 to 64");
    o.config.items_per_crate = static_cast<int>(n);
  } else if (name == "--buffers") {
    if (!x2vb_emu_number(value, 0, 0x7FFFFFFF, &n)) return bad("a count of buffers");
    o.buffers = static_cast<std::uint64_t>(n);
  } else if (name == "--reg-base") {
    if (!x2vb_emu_number(value, 0, 0xFF0000, &n)) return bad("an A24 address up to 0xFF0000");
    o.config.reg_base = static_cast<std::uint32_t>(n);
  } else if (name == "--wait") {
    double wait = 0;
    // Any time from 0 to 1e6 s; without --wait, wait_s stays at −1.
    if (!value || !cli_parse_double(value, &wait) || wait < 0 || wait > 1e6) return bad("a time in seconds");
    o.wait_s = wait;
  } else if (name == "--first-run") {
    if (!x2vb_emu_number(value, 0, 0x7FFFFFFF, &n)) return bad("a run number");
    o.config.first_run = static_cast<std::uint32_t>(n);
  } else if (name == "--report") {
    // An empty name is refused as well as a missing one.
    if (!value || !*value) return bad("a file name");
    o.report = value;
  } else if (name == "--ram-base") {
    // 0xFFE00000 is the highest base at which the 2 MB RAM still fits in A32: 0xFFE00000 +
    // 0x200000 = 0x100000000.
    if (!x2vb_emu_number(value, 0, 0xFFE00000L, &n)) return bad("an A32 address up to 0xFFE00000");
    o.config.ram_base = static_cast<std::uint32_t>(n);
  } else {
    *status = cli_usage_error("unknown option %.*s", static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("x2vb-emu");
  X2vbEmuOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::fputs(X2VB_EMU_USAGE, stdout);
      return 0;
    }
    // --titris and --tag-runs take no value and so are handled before the value-taking options.
    if (arg == "--titris") {
      options.config.titris = true;
      continue;
    }
    if (arg == "--tag-runs") {
      options.config.tag_runs = true;
      continue;
    }
    int status = 0;
    // Every other option takes the next argument as its value, or null if there is none.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!x2vb_emu_option(arg, value, options, &status)) return status;
    // Skips the value consumed by the option just parsed.
    ++i;
  }

  // Fails when the node of VXDAQ_SHM_DIR cannot be reached; errno from the attach goes into the
  // message.
  if (x2vbemu_attach(options.config) != 0)
    return cli_fail("cannot reach the module's registers at A24 0x%06x and RAM at A32 0x%08x: %s",
                    options.config.reg_base, options.config.ram_base, std::strerror(errno));

  // Handlers go in before the start line is printed, so anything that waits for that line can
  // already signal the process.
  cli_stop_on_signals();
  std::printf("x2vb-emu: X2VB module at A24 0x%06x, buffer RAM at A32 0x%08x, crates 0x%04x, %d items per crate\n",
              options.config.reg_base, options.config.ram_base, options.config.crate_map,
              options.config.items_per_crate);
  // Flushed so that a reader of redirected stdout sees the start line at once, not at exit.
  std::fflush(stdout);
  // A wait cut short by SIGINT or SIGTERM is not a failure: the summary still follows with status
  // 0.
  if (!cli_wait_for(x2vb_emu_started, nullptr, options.wait_s,
                    "the readout to start the module (control word with bit 0x0100)") &&
      !cli_stop)
    return cli_fail("the readout did not start the module within %g s", options.wait_s);
  // Returns after the requested number of buffers (0 means no limit) or once cli_stop is set.
  x2vbemu_run(options.rate, options.buffers, &cli_stop);
  X2vbEmuStats s = x2vbemu_stats();
  std::printf("x2vb-emu: %llu events in %llu buffers, %llu refused, %llu interrupts\n",
              static_cast<unsigned long long>(s.events), static_cast<unsigned long long>(s.buffers),
              static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.interrupts));
  // The report is written only when asked for, after the run, so it covers every run of this
  // process.
  if (options.report && !x2vb_emu_report(options.report))
    return cli_fail("cannot write the report %s: %s", options.report, std::strerror(errno));
  return 0;
}
