// asp-emu: runs ASP producers (sim/aspEmu.h) on the simulated node, so that
// tsmerger has time-stamped items to merge without ASP front ends. It finds
// each ASP's input buffer and counter pair where the merger publishes their
// bus addresses, in the NetVars asp<n>_Data and asp_DataCounters.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "netvar/netVar.h"
#include "sim/aspEmu.h"
#include "tools/cli/cli.h"

namespace {

// Printed as is for --help or -h, after which main exits 0 without reading or writing any NetVar.
constexpr const char* ASP_EMU_USAGE =
    "NAME\n"
    "    asp-emu - emulate ASP front ends feeding tsmerger on the simulated VME node\n"
    "\n"
    "SYNOPSIS\n"
    "    asp-emu [--asps LIST] [--rate ITEMS] [--items N] [--start TIME]\n"
    "            [--period TICKS] [--per-sync N] [--interleave TICKS]\n"
    "            [--jitter TICKS] [--pileup-every N] [--pause-every N]\n"
    "            [--seed N] [--wait SECONDS] [--tag-runs] [--first-run N]\n"
    "            [--first-item N] [--report FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Attaches to the node of VXDAQ_SHM_DIR (give tsmerger the same one).\n"
    "    Once the merger has been set up, each emulated ASP n finds its input\n"
    "    buffer at the bus address in element 0 of the NetVar asp<n>_Data and\n"
    "    its counter pair at element n of asp_DataCounters, and writes 8-byte\n"
    "    time-stamped items into the buffer, 8 at a time, raising its Produced\n"
    "    count after each 8. It never has more outstanding than the buffer\n"
    "    holds: when the merger falls behind it waits and loses nothing. When\n"
    "    the merger zeroes the counters (set-up, reset) it starts again at the\n"
    "    start of the buffer.\n"
    "\n"
    "    Every ASP emits the same Sync Pulses, at START, START + PERIOD, ...;\n"
    "    between two of them each writes N items (ADC Data, every n-th one a\n"
    "    Pileup item with --pileup-every) at rising times inside the period,\n"
    "    the k-th ASP of the list shifted by k x --interleave ticks and each\n"
    "    item by up to --jitter ticks more (a fixed pseudo-random sequence per\n"
    "    --seed). With --pause-every n, every n-th period ends with a Pause and\n"
    "    a Resume item. ADC Data of ASP n use channels 16n to 16n+15.\n"
    "\n"
    "OPTIONS\n"
    "    --asps LIST            ASP numbers 0-7, comma separated (default: those\n"
    "                           set in the NetVar Merge_AspsInUse)\n"
    "    --rate ITEMS           items per second per ASP (default 10000); 0 writes\n"
    "                           them as fast as the merger frees room\n"
    "    --items N              stop after N items per ASP, rounded up to a\n"
    "                           multiple of 8 (default 0: run until interrupted)\n"
    "    --start TIME           time of the first Sync Pulse (default 0x10000000;\n"
    "                           48 bits)\n"
    "    --period TICKS         ticks between Sync Pulses (2 to 0x10000, the\n"
    "                           default)\n"
    "    --per-sync N           items between two Sync Pulses (default 100; fewer\n"
    "                           than PERIOD)\n"
    "    --interleave TICKS     shift of each further ASP of the list (default 0)\n"
    "    --jitter TICKS         random extra ticks per item (default 0)\n"
    "    --pileup-every N       every N-th item between pulses is Pileup (0 none)\n"
    "    --pause-every N        every N-th period ends with Pause, Resume (0 none)\n"
    "    --seed N               seed of the jitter and ADC values (default 1)\n"
    "    --wait SECONDS         how long to wait for the merger to publish the\n"
    "                           buffers (default 10)\n"
    "    --tag-runs             every ADC Data item names itself: the ASP in\n"
    "                           channel bits 11-9, its number (items of each\n"
    "                           ASP numbered from --first-item N, default 0) in\n"
    "                           channel bits 8-0 and the value; no Pileup items.\n"
    "                           Runs are numbered from --first-run N (default\n"
    "                           0): SIGUSR1 holds the production once the unit\n"
    "                           in hand is written (\"asp-emu: run R held\"),\n"
    "                           SIGUSR2 starts the next run at a Sync Pulse\n"
    "                           common to the ASPs (\"asp-emu: run R\")\n"
    "    --report FILE          at the end, write one line \"run R asp A first F\n"
    "                           items N\" per run and ASP (items F to F+N-1),\n"
    "                           then \"next-item I\" and \"next-start T\" (where a\n"
    "                           following emulator goes on) into FILE\n"
    "    --help                 this text\n"
    "\n"
    "    Numbers are decimal or C literals (0x... hex).\n"
    "\n"
    "OUTPUT\n"
    "    One line per ASP when attached, and at the end one line per ASP:\n"
    "    \"asp-emu: ASP <n>: <i> items, <w> waits for room, <r> restarts\".\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after --items items or SIGINT/SIGTERM, 1 when the buffers are not\n"
    "    published in time or cannot be reached or the report cannot be\n"
    "    written, 2 a usage error.\n";


// Command-line settings: pattern carries what aspEmu_attach needs for each ASP, while the other
// fields steer main, the attach wait and asp_emu_runs.
struct AspEmuOptions {
  AspEmuPattern pattern;
  // ASP numbers in the order given; only the first count entries count, and the list position (not
  // the ASP number) sets each ASP's interleave shift.
  int asps[ASP_EMU_ASPS] = {};
  int count = 0;  // 0: from Merge_AspsInUse
  double rate = 10000;
  // Passed to aspEmu_run as its bound on items; parsing accepts up to UINT64_MAX / 2.
  std::uint64_t items = 0;
  long wait_s = 10;
  std::uint32_t first_run = 0;
  // Points into argv; null means no report is written.
  const char* report = nullptr;
};

// Items of one run of one ASP, for the report.
struct AspEmuRun {
  // Counted from --first-run, one more for each resumed run.
  std::uint32_t run;
  int asp;
  // The ASP's next item number when the run began; items is the next item number at its end minus
  // this.
  std::uint32_t first;
  std::uint32_t items;
};

// Accepts a number no larger than high (base 0 takes decimal or C literals) and narrows it; no
// call passes a high above 0xFFFFFFFF, so the cast keeps every accepted value. A null text, from
// an option given last, fails like a malformed one.
bool asp_emu_u32(const char* text, std::uint64_t high, std::uint32_t* value) {
  std::uint64_t v = 0;
  if (!text || !cli_parse_uint64(text, high, &v, 0)) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool asp_emu_list(const char* text, AspEmuOptions& o) {
  if (!text || !*text) return false;
  // Reset so a repeated --asps replaces the earlier list rather than adding to it.
  o.count = 0;
  bool seen[ASP_EMU_ASPS] = {};
  for (const char* p = text; *p;) {
    // Each entry must be one digit 0 to 7 followed by a comma or the end, and not already seen:
    // "0,6" gives asps {0, 6}, while "12", "8" and "1,1" are refused.
    if (*p < '0' || *p > '7' || (p[1] != ',' && p[1] != '\0') || seen[*p - '0']) return false;
    seen[*p - '0'] = true;
    o.asps[o.count++] = *p - '0';
    p += p[1] == ',' ? 2 : 1;
    // A trailing comma, as in "1,", moves p onto the terminator with p[-1] the comma, and is
    // refused.
    if (p[-1] == ',' && !*p) return false;
  }
  return o.count > 0;
}

// One option with its value; false after a usage error was printed.
bool asp_emu_option(std::string_view name, const char* value, AspEmuOptions& o, int* status) {
  AspEmuPattern& a = o.pattern;
  // Prints the message with the option's name and hands back cli_usage_error's status, which main
  // returns; the tests expect it to be 2.
  auto bad = [&](const char* what) {
    *status = cli_usage_error("%.*s needs %s", static_cast<int>(name.size()), name.data(), what);
    return false;
  };
  // Only --wait uses n, since cli_parse_long needs a long before the value is stored in wait_s.
  long n = 0;
  if (name == "--asps") {
    if (!asp_emu_list(value, o)) return bad("distinct ASP numbers 0-7, comma separated");
  } else if (name == "--rate") {
    if (!value || !cli_parse_double(value, &o.rate) || o.rate < 0 || o.rate > 1e8)
      return bad("a rate from 0 to 100000000 items per second");
  } else if (name == "--items") {
    if (!value || !cli_parse_uint64(value, UINT64_MAX / 2, &o.items, 0)) return bad("a count of items");
  } else if (name == "--start") {
    if (!value || !cli_parse_uint64(value, 0xFFFFFFFFFFFFull, &a.start, 0)) return bad("a 48-bit time");
  } else if (name == "--period") {
    // ASP_EMU_DEFAULT_PERIOD is also the upper limit, so the default is the longest period; 0 and
    // 1 pass the parse and are then refused.
    if (!asp_emu_u32(value, ASP_EMU_DEFAULT_PERIOD, &a.period) || a.period < 2) return bad("2 to 0x10000 ticks");
  } else if (name == "--per-sync") {
    // Only the range is checked here; whether the count fits the period is checked in main once
    // every option is known, so options may come in any order.
    if (!asp_emu_u32(value, 0xFFFF, &a.per_sync)) return bad("a count below the period");
  } else if (name == "--interleave") {
    if (!asp_emu_u32(value, 0xFFFF, &a.interleave)) return bad("0 to 0xFFFF ticks");
  } else if (name == "--jitter") {
    if (!asp_emu_u32(value, 0xFFFF, &a.jitter)) return bad("0 to 0xFFFF ticks");
  } else if (name == "--pileup-every") {
    if (!asp_emu_u32(value, 0xFFFF, &a.pileup_every)) return bad("a count up to 65535");
  } else if (name == "--pause-every") {
    if (!asp_emu_u32(value, 0xFFFF, &a.pause_every)) return bad("a count up to 65535");
  } else if (name == "--seed") {
    if (!asp_emu_u32(value, 0xFFFFFFFF, &a.seed)) return bad("a 32-bit number");
  } else if (name == "--first-run") {
    if (!asp_emu_u32(value, 0x7FFFFFFF, &o.first_run)) return bad("a run number");
  } else if (name == "--first-item") {
    // Item numbers stay below ASP_EMU_ITEM_NUMBERS, so 0x2000000 is refused, as a test checks.
    if (!asp_emu_u32(value, ASP_EMU_ITEM_NUMBERS - 1, &a.first_item)) return bad("an item number below 2^25");
  } else if (name == "--report") {
    if (!value || !*value) return bad("a file name");
    o.report = value;
  } else if (name == "--wait") {
    // 0 is allowed and makes the wait for the merger give up at once.
    if (!value || !cli_parse_long(value, 0, 3600, &n, 0)) return bad("0 to 3600 seconds");
    o.wait_s = n;
  } else {
    *status = cli_usage_error("unknown option %.*s", static_cast<int>(name.size()), name.data());
    return false;
  }
  return true;
}

void asp_emu_from_netvar(AspEmuOptions& o) {
  for (int n = 0; n < ASP_EMU_ASPS; ++n) {
    int used = 0;
    // Element n of Merge_AspsInUse marks ASP n; a failed read counts as unused. ASPs are appended
    // in ascending order, so with 0 and 6 set the list is {0, 6}.
    if (readNetInt("Merge_AspsInUse", n, 1, &used) == 0 && used) o.asps[o.count++] = n;
  }
}

// The bus addresses of ASP n's buffer and counter pair, once both are published.
bool asp_emu_published(int asp, std::uint32_t* buffer, std::uint32_t* pair) {
  char name[32];
  std::snprintf(name, sizeof name, "asp%d_Data", asp);
  int b = 0, c = 0;
  // A failed read of either NetVar means not published; when both reads succeed the addresses are
  // stored even if one of them is 0.
  if (readNetInt(name, 0, 1, &b) != 0 || readNetInt("asp_DataCounters", asp, 1, &c) != 0) return false;
  *buffer = static_cast<std::uint32_t>(b);
  *pair = static_cast<std::uint32_t>(c);
  // A zero address in either NetVar means the merger has not set that ASP up yet.
  return b != 0 && c != 0;
}

// Condition polled by cli_wait_for through its void* context; the addresses are read only to test
// them and then dropped.
bool asp_emu_all_published(void* context) {
  const auto& o = *static_cast<const AspEmuOptions*>(context);
  std::uint32_t buffer = 0, pair = 0;
  for (int i = 0; i < o.count; ++i)
    if (!asp_emu_published(o.asps[i], &buffer, &pair)) return false;
  return true;
}

int asp_emu_attach_all(const AspEmuOptions& o) {
  // The const_cast only fits the callback's void* context; asp_emu_all_published reads the options
  // and never writes them.
  bool published = cli_wait_for(asp_emu_all_published, const_cast<AspEmuOptions*>(&o), static_cast<double>(o.wait_s),
                                "tsmerger to publish the input buffers");
  for (int i = 0; i < o.count; ++i) {
    int asp = o.asps[i];
    std::uint32_t buffer = 0, pair = 0;
    // When the wait ran out, each ASP is checked once more, so the error names the first ASP of
    // the list that is still unpublished.
    if (!published && !asp_emu_published(asp, &buffer, &pair))
      return cli_fail("ASP %d: no input buffer published in asp%d_Data and asp_DataCounters (is tsmerger set up?)",
                      asp, asp);
    // Read again because the wait callback dropped the addresses; when the wait succeeded this
    // call is what fills buffer and pair.
    asp_emu_published(asp, &buffer, &pair);
    AspEmuPattern pattern = o.pattern;
    // List position k gives this ASP a shift of k × --interleave, so the same ASP shifts
    // differently in a different list.
    pattern.index = i;
    // errno is formatted right after the failed attach, before printf can change it.
    if (aspEmu_attach(asp, buffer, pair, pattern) != 0) {
      return cli_fail("ASP %d: cannot reach the buffer at bus 0x%08x or counters at 0x%08x: %s", asp, buffer, pair,
                      std::strerror(errno));
    }
    std::printf("asp-emu: ASP %d: input buffer at bus 0x%08x, counters at 0x%08x\n", asp, buffer, pair);
  }
  // Flushed so the attach lines reach a file or pipe before production starts.
  std::fflush(stdout);
  return 0;
}

// Produces run after run: each run ends at SIGUSR1 (held until SIGUSR2 or
// the end) and the next starts at a Sync Pulse common to the ASPs. Without
// --tag-runs, one run until the end.
void asp_emu_runs(const AspEmuOptions& o, std::vector<AspEmuRun>& runs) {
  const bool tagged = o.pattern.tag_items;
  std::uint32_t run = o.first_run;
  // Indexed by ASP number (0 to 7), not by list position.
  std::uint32_t first[ASP_EMU_ASPS] = {};
  auto begin_run = [&] {
    // Notes each ASP's next item number as the run's first; end_run subtracts it from the next
    // item number at the end, so 0 then 1000 gives a run of 1000 items.
    for (int i = 0; i < o.count; ++i) first[o.asps[i]] = aspEmu_nextItem(o.asps[i]);
    if (tagged) std::printf("asp-emu: run %u\n", run);
    std::fflush(stdout);
  };
  auto end_run = [&] {
    for (int i = 0; i < o.count; ++i) {
      const int asp = o.asps[i];
      runs.push_back({run, asp, first[asp], aspEmu_nextItem(asp) - first[asp]});
    }
  };
  begin_run();
  for (;;) {
    // With --tag-runs the call watches cli_interrupted, so whatever sets that flag also ends it;
    // otherwise only cli_stop ends it early.
    aspEmu_run(o.asps, o.count, o.rate, o.items, tagged ? &cli_interrupted : &cli_stop);
    // A return with no stop, and in tagged mode no interrupt, means aspEmu_run ended by itself,
    // that is the --items bound was reached.
    if (cli_stop || !tagged || !cli_interrupted) break;  // done, or --items reached
    cli_interrupted = 0;
    // An interrupt with no hold pending just goes back to producing in the same run.
    if (!cli_hold) continue;
    cli_hold = 0;
    // The run is recorded before the hold message, so a stop during the hold returns below without
    // recording it a second time.
    end_run();
    std::printf("asp-emu: run %u held\n", run);
    std::fflush(stdout);
    // Polls every 2 ms until a resume or a stop arrives.
    while (!cli_resume && !cli_stop) {
      timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
    }
    if (cli_stop) return;
    cli_resume = 0;
    // A hold or stop that arrived while waiting is carried into cli_interrupted, so the next
    // aspEmu_run call sees it instead of it being lost.
    cli_interrupted = cli_hold || cli_stop;
    ++run;
    // Moves the listed ASPs to a new period before the next run's first items are noted, so the
    // new run begins at a Sync Pulse common to them.
    aspEmu_newPeriod(o.asps, o.count);
    begin_run();
  }
  // Records the last run, or the only one without --tag-runs.
  end_run();
}

bool asp_emu_report(const AspEmuOptions& o, const std::vector<AspEmuRun>& runs) {
  std::string text;
  char line[128];
  for (const AspEmuRun& r : runs) {
    // 128 bytes hold the longest line: four numbers of at most 11 characters each plus the fixed
    // words.
    std::snprintf(line, sizeof line, "run %u asp %d first %u items %u\n", r.run, r.asp, r.first, r.items);
    text += line;
  }
  std::uint32_t next_item = 0;
  std::uint64_t next_start = 0;
  for (int i = 0; i < o.count; ++i) {
    // The largest over the ASPs, so both values lie at or past every ASP's next item number and
    // next Sync Pulse.
    next_item = std::max(next_item, aspEmu_nextItem(o.asps[i]));
    next_start = std::max(next_start, aspEmu_nextSync(o.asps[i]));
  }
  std::snprintf(line, sizeof line, "next-item %u\nnext-start 0x%llx\n", next_item,
                static_cast<unsigned long long>(next_start));
  text += line;
  // On failure main reports errno, which comes from this write.
  return cli_write_report(o.report, text);
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("asp-emu");
  AspEmuOptions options;
  // Option and value are taken as a pair, so a value is never examined as an option: in "--seed
  // --help" the word "--help" is the seed and fails the parse.
  for (int i = 1; i < argc; i += 2) {  // every option but --tag-runs takes a value
    std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::fputs(ASP_EMU_USAGE, stdout);
      return 0;
    }
    if (arg == "--tag-runs") {
      options.pattern.tag_items = true;
      // Undoes half of the loop's step of 2 so the next word is read as an option.
      --i;
      continue;
    }
    int status = 0;
    // A trailing option with no value passes null, which every branch of asp_emu_option refuses
    // with a usage error.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!asp_emu_option(arg, value, options, &status)) return status;
  }
  const AspEmuPattern& a = options.pattern;
  // Each period must keep one tick beyond the items, three with --pause-every: with --period 16,
  // --per-sync 20 is refused (21 > 16), and with --pause-every set 13 is the most that fits (13 +
  // 3 = 16).
  if (a.per_sync + (a.pause_every ? 3 : 1) > a.period)
    return cli_usage_error("--per-sync %u leaves no room in a period of %u ticks", a.per_sync, a.period);
  // Only without --asps does the list come from Merge_AspsInUse; in a fresh shared-memory
  // directory nothing is set there and the next line refuses.
  if (options.count == 0) asp_emu_from_netvar(options);
  if (options.count == 0) return cli_usage_error("no ASPs: give --asps or set Merge_AspsInUse");

  // Handlers go in before the possibly long wait for the merger; the hold handlers only with
  // --tag-runs.
  cli_stop_on_signals();
  if (options.pattern.tag_items) cli_hold_on_signals();

  // A nonzero status from attaching ends the program before any production.
  if (int status = asp_emu_attach_all(options)) return status;
  std::vector<AspEmuRun> runs;
  asp_emu_runs(options, runs);
  for (int i = 0; i < options.count; ++i) {
    // Printed for every ASP whether the runs ended at --items or by a signal.
    AspEmuStats s = aspEmu_stats(options.asps[i]);
    std::printf("asp-emu: ASP %d: %llu items, %llu waits for room, %llu restarts\n", options.asps[i],
                static_cast<unsigned long long>(s.items), static_cast<unsigned long long>(s.waits),
                static_cast<unsigned long long>(s.restarts));
  }
  if (options.report && !asp_emu_report(options, runs))
    return cli_fail("cannot write the report %s: %s", options.report, std::strerror(errno));
  return 0;
}
