// sasctl: owner and viewer of the node's live spectra.
//
// The acquisition programs only attach to spectra that exist and are listed
// in the spectrum registry (spectra/getspecmem.h). sasctl is the owner that
// creates the shared-memory objects and fills the registry, and the viewer
// that lists, dumps, zeroes and draws spectra while a run fills them. It
// reads spectra through the same registry calls the programs use, and its
// fill command puts counts in that way too, for demos and for sites without
// a readout.
//
// Exit status 0 after success, 1 after a reported failure, 2 after a usage
// error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "spectra/getspecmem.h"
#include "spectra/histindex.h"
#include "spectra/sasOwner.h"
#include "tools/blockgen/synthData.h"
#include "tools/cli/cli.h"
#include "tools/sasctl/sasctl.h"

namespace {


constexpr const char* SASCTL_USAGE = R"(NAME
    sasctl - create, watch and read the live spectra of a node

SYNOPSIS
    sasctl create NAME CHANNELS
    sasctl delete NAME
    sasctl list
    sasctl zero NAME
    sasctl dump NAME [--all] [--from CHANNEL] [--to CHANNEL]
    sasctl index NAME
    sasctl fill NAME CHANNEL [COUNT]
    sasctl fill NAME --gauss MEAN SIGMA N [--seed S]
    sasctl plot NAME [--log] [--from CHANNEL] [--to CHANNEL] [--width COLUMNS]
                     [--height ROWS] [--watch [--interval SECONDS] [--frames N]]
    sasctl plot NAME --png FILE [--log] [--from CHANNEL] [--to CHANNEL]
                     [--size WIDTHxHEIGHT]
    sasctl save [NAME...] FILE
    sasctl load FILE
    sasctl --help

DESCRIPTION
    A spectrum is a shared-memory object named by the spectrum's name that
    holds CHANNELS 32-bit unsigned counters in host order. The spectrum
    registry (NetVars MemSASBlock, MemSASNames0-99, MemSASBases0-99) says
    which spectra exist and how long each is; vxreadout and tsmerger attach
    to registered spectra by name and fill them during a run. sasctl is the
    owner of the spectra and their viewer.

COMMANDS
    create NAME CHANNELS
        Creates the spectrum (all channels 0) and registers it in the first
        free slot, raising MemSASBlock when the blocks in use are full. NAME
        has 1 to 63 characters and no "/"; CHANNELS is 1 to 16777216.
    delete NAME
        Removes NAME from the registry and removes its object. Programs that
        still hold a mapping keep their (now private) copy until they
        release it.
    list
        One line per registered spectrum: name, block/slot, channels and
        the total of its counts ("-" when the object cannot be mapped).
    zero NAME
        Sets every channel of NAME to 0.
    dump NAME
        Prints "channel count" lines, for non-zero channels only.
    index NAME
        Shows the parameter index that vxreadout gives the spectrum name:
        group, item, q and the index in hexadecimal.
    fill NAME CHANNEL [COUNT]
        Adds COUNT (default 1, at most 4294967295) to one channel, so a
        spectrum can be filled without a readout. The spectrum is found and
        mapped the way the acquisition programs find it, so a fill also
        shows that they can reach it. A count that would take the channel
        past 4294967295 is refused and nothing is added.
    fill NAME --gauss MEAN SIGMA N [--seed S]
        Adds N counts (1 to 1000000000) drawn from a normal distribution
        around channel MEAN with standard deviation SIGMA (in channels; 0
        puts every count in the channel nearest MEAN). Each draw goes to the
        nearest channel; draws outside the spectrum, or into a full channel,
        are left out and counted in the report. The draws depend only on S
        (default 1): the same fill twice adds the same counts twice.
    plot NAME
        Draws the spectrum as a bar chart, rebinned to the terminal width
        (each column sums its channels).
    save [NAME...] FILE
        Writes the named spectra (every registered one when none is named)
        to FILE, a text file: the line "# vxdaq spectra 1", then for each
        spectrum the line "# spectrum NAME CHANNELS", one "channel count"
        line per channel and two empty lines. Spreadsheets read the
        columns, gnuplot takes spectrum N with "index N". FILE is replaced
        whole or not at all.
    load FILE
        Puts the spectra of FILE on the node: a spectrum not registered is
        created, one registered with the same channel count gets the saved
        counts, one with another count is refused and left as it is. FILE
        is checked whole before any spectrum changes; a channel it leaves
        out counts 0.

OPTIONS
    --all               dump: print every channel in the range, zeros too.
    --from CHANNEL, --to CHANNEL
                        dump, plot: first and last channel shown (default:
                        the whole spectrum).
    --log               plot: log10(1 + counts) scale.
    --width COLUMNS     plot: width of the chart in columns (default: the
                        terminal's, else $COLUMNS, else 80).
    --height ROWS       plot: rows of bars (default 20).
    --watch             plot: redraw every second until interrupted.
    --interval SECONDS  plot --watch: time between redraws (default 1).
    --frames N          plot --watch: stop after N drawings.
    --gauss MEAN SIGMA N
                        fill: N counts around MEAN (see above).
    --seed S            fill --gauss: seed of the draws, 0 to
                        18446744073709551615 (default 1).
    --png FILE          plot: write the chart as a PNG picture instead.
    --size WxH          plot --png: picture size in pixels (default 800x400).
    --help              this text.

ENVIRONMENT
    VXDAQ_SHM_DIR   directory holding the node's shared-memory objects
                    (NetVars and spectra); unset: the system's shm_open.

EXIT STATUS
    0 after success, 1 after a reported failure, 2 after a usage error.

EXAMPLES
    sasctl create Ge5.20MeV 4096
    sasctl plot Ge5.20MeV --log --watch
    sasctl dump Ge5.20MeV --from 1000 --to 1100
    sasctl plot Ge5.20MeV --png ge5.png
    sasctl fill Ge5.20MeV --gauss 1332.5 2.5 10000 --seed 7
)";

// Flags and values gathered by parse_options; each later occurrence of an option overwrites the
// earlier one. A from or to of -1 means the option was not given, and channel_range then uses the
// spectrum's first or last channel. seeded records that --seed appeared, so that cmd_fill can
// refuse it without --gauss.
struct Options {
  bool all = false;
  bool log = false;
  bool watch = false;
  long from = -1;
  long to = -1;
  int width = 0;
  int height = 0;
  double interval = 1.0;
  long frames = 0;  // 0: until interrupted
  const char* png = nullptr;
  int png_width = 0;
  int png_height = 0;
  bool gauss = false;
  double gauss_mean = 0;
  double gauss_sigma = 0;
  long gauss_counts = 0;
  bool seeded = false;
  std::uint64_t seed = 1;
};

// Written only by sasctl_on_interrupt and read by plot_watch and sleep_seconds; volatile
// sig_atomic_t is the type a signal handler may store to.
volatile std::sig_atomic_t sasctl_interrupted = 0;

void sasctl_on_interrupt(int) { sasctl_interrupted = 1; }

// Splits WIDTHxHEIGHT at the first 'x', so "800x400" gives 800 and 400, and each side must be 1 to
// 20000. Text without an 'x' is refused. The outputs are written only after both sides parse, so a
// failure leaves them unchanged.
bool parse_size(const char* text, int* width, int* height) {
  long w = 0, h = 0;
  std::string size = text;
  std::size_t x = size.find('x');
  if (x == std::string::npos) return false;
  if (!cli_parse_long(size.substr(0, x).c_str(), 1, 20000, &w) ||
      !cli_parse_long(size.substr(x + 1).c_str(), 1, 20000, &h))
    return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// The option is checked against the list before its value, so an unknown option is reported as
// unknown even when it is the last argument. The caller always consumes the following argument as
// the value, whether or not parsing succeeds.
bool parse_valued_option(const std::string& option, const char* value, Options* options) {
  static constexpr const char* valued[] = {"--from",     "--to",  "--width", "--height", "--frames",
                                           "--interval", "--png", "--size"};
  if (std::find(std::begin(valued), std::end(valued), option) == std::end(valued)) {
    cli_error("unknown option %s", option.c_str());
    return false;
  }
  if (!value) {
    cli_error("%s needs a value", option.c_str());
    return false;
  }
  long number = 0;
  bool ok = true;
  if (option == "--from") {
    // Parsed straight into the long field with a floor of 0, so -1 stays reserved for "not given".
    ok = cli_parse_long(value, 0, INT_MAX, &options->from);
  } else if (option == "--to") {
    ok = cli_parse_long(value, 0, INT_MAX, &options->to);
  } else if (option == "--width") {
    ok = cli_parse_long(value, 20, 10000, &number);
    options->width = static_cast<int>(number);
  } else if (option == "--height") {
    ok = cli_parse_long(value, 1, 1000, &number);
    options->height = static_cast<int>(number);
  } else if (option == "--frames") {
    ok = cli_parse_long(value, 1, LONG_MAX, &options->frames);
  } else if (option == "--interval") {
    // The interval must be above 0 and at most 3600 seconds; any other double is refused.
    ok = cli_parse_double(value, &options->interval) && options->interval > 0 && options->interval <= 3600;
  } else if (option == "--png") {
    // Keeps the pointer into argv itself, which lives for the whole run of the program.
    options->png = value;
  } else {
    // Only --size gets here, because every other listed option is handled above.
    ok = parse_size(value, &options->png_width, &options->png_height);
  }
  if (!ok) cli_error("bad value %s for %s", value, option.c_str());
  return ok;
}

// --gauss MEAN SIGMA N: the three values from argv; false after a message.
bool parse_gauss(int argc, char** argv, Options* options) {
  // argc here counts only the arguments after --gauss, so fewer than three left is a usage error.
  if (argc < 3) {
    cli_error("--gauss needs MEAN SIGMA N");
    return false;
  }
  options->gauss = true;
  if (!cli_parse_double(argv[0], &options->gauss_mean)) {
    cli_error("bad MEAN %s for --gauss", argv[0]);
    return false;
  }
  // A SIGMA of 0 is allowed: usage promises that then every draw lands in the channel nearest
  // MEAN.
  if (!cli_parse_double(argv[1], &options->gauss_sigma) || options->gauss_sigma < 0) {
    cli_error("bad SIGMA %s for --gauss: a channel width of 0 or more", argv[1]);
    return false;
  }
  if (!cli_parse_long(argv[2], 1, SAS_MAX_FILL, &options->gauss_counts)) {
    cli_error("bad N %s for --gauss: 1 to %ld counts", argv[2], SAS_MAX_FILL);
    return false;
  }
  return true;
}

// Options after the command's own arguments; false after a message.
bool parse_options(int argc, char** argv, Options* options) {
  // i indexes only the arguments after the positional ones; main has already stripped the command
  // and its own arguments.
  for (int i = 0; i < argc; i++) {
    std::string option = argv[i];
    if (option == "--all" || option == "--log" || option == "--watch") {
      (option == "--all" ? options->all : option == "--log" ? options->log : options->watch) = true;
      continue;
    }
    if (option == "--gauss") {
      // The three values follow --gauss, so i skips past them after parse_gauss accepts them.
      if (!parse_gauss(argc - i - 1, argv + i + 1, options)) return false;
      i += 3;
      continue;
    }
    if (option == "--seed") {
      if (i + 1 >= argc) {
        cli_error("--seed needs a value");
        return false;
      }
      if (!cli_parse_uint64(argv[i + 1], UINT64_MAX, &options->seed)) {
        cli_error("bad value %s for --seed", argv[i + 1]);
        return false;
      }
      options->seeded = true;
      i++;
      continue;
    }
    // Any argument not handled above is taken as a valued option, with the next argument as its
    // value or nullptr at the end of argv.
    if (!parse_valued_option(option, i + 1 < argc ? argv[i + 1] : nullptr, options)) return false;
    i++;
  }
  return true;
}

// A registered spectrum, mapped through the registry calls the programs use.
struct Spectrum {
  // Points at the caller's string and is not copied, so that string must outlive the Spectrum;
  // here it is always an argv entry.
  const char* name = nullptr;
  // Null when nothing is mapped; spectrum_close relies on this to skip the release.
  std::uint32_t* channels = nullptr;
  // The number of 32-bit channels, not of bytes.
  std::size_t count = 0;

  std::span<std::uint32_t> span() const { return {channels, count}; }
};

// sasGetSpecLen gives the spectrum's length in bytes, and a negative value means the name is not
// in the registry. A length of 0 is not mapped and is reported as a failure to map. Integer
// division turns the byte length into channels, so 16384 bytes gives 4096 channels.
bool spectrum_open(const char* name, Spectrum* spectrum) {
  int length = sasGetSpecLen(name);
  if (length < 0) {
    cli_error("%s is not a registered spectrum", name);
    return false;
  }
  void* address = length > 0 ? sasGetSpecMem(name) : nullptr;
  if (!address) {
    cli_error("cannot map spectrum %s (%d bytes)", name, length);
    return false;
  }
  spectrum->name = name;
  spectrum->channels = static_cast<std::uint32_t*>(address);
  spectrum->count = static_cast<std::size_t>(length) / sizeof(std::uint32_t);
  return true;
}

// Releases by name and address, then clears the pointer, so a second close does nothing.
void spectrum_close(Spectrum* spectrum) {
  if (spectrum->channels) sasReleaseSpecMem(spectrum->name, spectrum->channels);
  spectrum->channels = nullptr;
}

// The channel range of --from/--to within the spectrum; false after a message.
bool channel_range(const Options& options, std::size_t count, std::size_t* first, std::size_t* last) {
  // A zero count would make count - 1 wrap around, so it is refused first.
  if (count == 0) {
    cli_error("the spectrum has no channels");
    return false;
  }
  *first = options.from < 0 ? 0 : static_cast<std::size_t>(options.from);
  *last = options.to < 0 ? count - 1 : std::min(static_cast<std::size_t>(options.to), count - 1);
  // --to is clamped to the last channel but --from is not. With 4096 channels, --to 9999 gives a
  // last channel of 4095, while --from 5000 gives 5000 > 4095 and is refused.
  if (*first > *last) {
    cli_error("empty channel range %zu-%zu (the spectrum has channels 0-%zu)", *first, *last, count - 1);
    return false;
  }
  return true;
}

// The name is checked before CHANNELS, so a bad name is the error reported when both are wrong.
// The byte size printed is channels times 4, so 4096 channels gives 16384 bytes.
int cmd_create(const char* name, const char* channels_text) {
  long channels = 0;
  std::string error;
  if (!sasNameValid(name, &error)) return cli_fail("%s", error.c_str());
  if (!cli_parse_long(channels_text, 1, SAS_MAX_CHANNELS, &channels))
    return cli_fail("CHANNELS must be a whole number from 1 to %d, not %s", SAS_MAX_CHANNELS, channels_text);
  int block = -1, slot = -1;
  if (sasCreateSpectrum(name, channels, &block, &slot, &error) != 0) return cli_fail("%s", error.c_str());
  std::printf("created %s: %ld channels (%zu bytes) in block %d slot %d\n", name, channels,
              static_cast<std::size_t>(channels) * sizeof(std::uint32_t), block, slot);
  return 0;
}

int cmd_delete(const char* name) {
  std::string error;
  if (sasDeleteSpectrum(name, &error) != 0) return cli_fail("%s", error.c_str());
  std::printf("deleted %s\n", name);
  return 0;
}

// Reads the registry once, then maps each entry in turn only long enough to sum it.
int cmd_list() {
  std::vector<SasEntry> entries;
  std::string error;
  if (sasRegistryEntries(&entries, &error) != 0) return cli_fail("%s", error.c_str());
  // Starts at 4, the width of the "NAME" heading, and grows to the longest name.
  int width = 4;
  for (const SasEntry& entry : entries) width = std::max(width, static_cast<int>(entry.name.size()));
  std::printf("%-*s %10s %10s %20s\n", width, "NAME", "BLOCK/SLOT", "CHANNELS", "COUNTS");
  for (const SasEntry& entry : entries) {
    std::string place = std::to_string(entry.block) + "/" + std::to_string(entry.slot);
    std::string counts = "-";
    void* address = entry.length > 0 ? sasGetSpecMem(entry.name.c_str()) : nullptr;
    if (address) {
      // A 64-bit total is needed because 16777216 channels of up to 4294967295 each would overflow
      // 32 bits.
      std::uint64_t total = 0;
      for (std::uint32_t count : std::span(static_cast<const std::uint32_t*>(address), entry.length / 4u))
        total += count;
      sasReleaseSpecMem(entry.name.c_str(), address);
      counts = std::to_string(total);
    }
    // The channel count is entry.length / 4, the same division that spectrum_open uses.
    std::printf("%-*s %10s %10d %20s\n", width, entry.name.c_str(), place.c_str(), entry.length / 4,
                counts.c_str());
  }
  return 0;
}

int cmd_zero(const char* name) {
  Spectrum spectrum;
  if (!spectrum_open(name, &spectrum)) return 1;
  // Writes zeros through the shared mapping, so programs attached to the same object see the
  // cleared channels.
  std::fill(spectrum.channels, spectrum.channels + spectrum.count, 0u);
  std::printf("zeroed %s (%zu channels)\n", name, spectrum.count);
  spectrum_close(&spectrum);
  return 0;
}

int cmd_dump(const char* name, const Options& options) {
  Spectrum spectrum;
  if (!spectrum_open(name, &spectrum)) return 1;
  std::size_t first = 0, last = 0;
  // The status starts as a failure and becomes 0 only once the range is valid, so the single close
  // below serves both paths.
  int status = 1;
  if (channel_range(options, spectrum.count, &first, &last)) {
    for (std::size_t c = first; c <= last; c++) {
      std::uint32_t count = spectrum.channels[c];
      // Without --all, zero channels are skipped, so an empty spectrum prints nothing and still
      // succeeds.
      if (count != 0 || options.all) std::printf("%zu %u\n", c, count);
    }
    status = 0;
  }
  spectrum_close(&spectrum);
  return status;
}

int cmd_index(const char* name) {
  // A negative result means the name has no parameter index; otherwise group, item and q are all
  // taken from that one integer.
  int index = sasHistIndex(name);
  if (index < 0) return cli_fail("%s has no parameter index", name);
  std::printf("%s: group %d item %d q %d index 0x%04X\n", name, sasIndexGroup(index), sasIndexItem(index),
              sasIndexQ(index), static_cast<unsigned>(index));
  return 0;
}

int fill_channel(const Spectrum& spectrum, const char* channel_text, const char* count_text) {
  long channel = 0, count = 1;
  // CHANNEL is first parsed as any non-negative long and only then compared with the spectrum's
  // size, so a too-large number gets the "outside" message rather than a parse error.
  if (!cli_parse_long(channel_text, 0, LONG_MAX, &channel))
    return cli_fail("CHANNEL must be a channel number, not %s", channel_text);
  if (static_cast<std::size_t>(channel) >= spectrum.count)
    return cli_fail("channel %ld is outside %s (channels 0-%zu)", channel, spectrum.name, spectrum.count - 1);
  // With no COUNT text, count keeps its default of 1.
  if (count_text && !cli_parse_long(count_text, 1, UINT32_MAX, &count))
    return cli_fail("COUNT must be a whole number from 1 to %u, not %s", UINT32_MAX, count_text);
  std::uint32_t* counter = spectrum.channels + channel;
  // sasAddCounts either adds the whole count or refuses it. A channel holding 4294967290 given
  // COUNT 10 would pass 4294967295, so nothing is added and the command fails.
  if (!sasAddCounts(counter, static_cast<std::uint32_t>(count))) {
    cli_error("channel %ld of %s holds %u and cannot take %ld more", channel, spectrum.name,
              std::atomic_ref<std::uint32_t>(*counter).load(), count);
    return 1;
  }
  std::printf("added %ld to channel %ld of %s\n", count, channel, spectrum.name);
  return 0;
}

int fill_gauss(const Spectrum& spectrum, const Options& options) {
  // Seeding first makes the draws depend only on the seed, so the same fill run twice adds the
  // same counts twice.
  synth_seed(options.seed);
  // Each count's position comes from synth_gauss through the lambda; sasFillDraws sorts the
  // outcomes into added, outside and full.
  SasFillResult result = sasFillDraws(spectrum.channels, spectrum.count, options.gauss_counts,
                                      [&] { return synth_gauss(options.gauss_mean, options.gauss_sigma); });
  long added = result.added, outside = result.outside, full = result.full;
  std::printf("added %ld of %ld counts around %g (sigma %g, seed %llu) to %s", added, options.gauss_counts,
              options.gauss_mean, options.gauss_sigma, static_cast<unsigned long long>(options.seed), spectrum.name);
  if (outside > 0) std::printf("; %ld outside channels 0-%zu", outside, spectrum.count - 1);
  if (full > 0) std::printf("; %ld into full channels", full);
  std::printf("\n");
  // Draws that were left out are reported but do not make the command fail.
  return 0;
}

// fill NAME CHANNEL [COUNT] or fill NAME --gauss MEAN SIGMA N [--seed S].
int cmd_fill(char** args, int positional, const Options& options) {
  // Exactly one of the two forms must be used. With only NAME given (positional 1), --gauss is
  // required; with NAME and CHANNEL (positional 2 or 3), --gauss is refused. For example, "fill H
  // --gauss ..." has true == false and goes on, while "fill H" has false == false and stops.
  if (options.gauss == (positional > 1)) {
    cli_error(options.gauss ? "fill --gauss takes no CHANNEL" : "fill needs CHANNEL or --gauss MEAN SIGMA N");
    cli_usage_hint();
    return CLI_USAGE;
  }
  if (options.seeded && !options.gauss) {
    cli_error("--seed goes with --gauss");
    cli_usage_hint();
    return CLI_USAGE;
  }
  Spectrum spectrum;
  if (!spectrum_open(args[0], &spectrum)) return 1;
  // Guards the count - 1 used in the messages of both fill paths.
  int status = spectrum.count == 0 ? 1 : 0;
  if (status != 0) {
    cli_error("the spectrum has no channels");
  } else if (options.gauss) {
    status = fill_gauss(spectrum, options);
  } else {
    status = fill_channel(spectrum, args[1], positional > 2 ? args[2] : nullptr);
  }
  spectrum_close(&spectrum);
  return status;
}

// One drawing of the spectrum from a snapshot of its channels, so that a
// run filling it meanwhile cannot tear the picture. false after a message.
bool plot_once(const char* name, const Options& options, bool to_png) {
  Spectrum spectrum;
  if (!spectrum_open(name, &spectrum)) return false;
  std::size_t first = 0, last = 0;
  bool ok = channel_range(options, spectrum.count, &first, &last);
  std::vector<std::uint32_t> snapshot;
  // Copies only the requested range while the spectrum is mapped. The mapping is released before
  // drawing, so output time does not hold it.
  if (ok) snapshot.assign(spectrum.channels + first, spectrum.channels + last + 1);
  spectrum_close(&spectrum);
  if (!ok) return false;

  SasctlPlot plot;
  plot.name = name;
  // The channel number of snapshot[0], since the snapshot starts at the range's first channel
  // rather than at 0.
  plot.first = static_cast<int>(first);
  plot.log = options.log;
  if (to_png) {
    plot.width = options.png_width;
    plot.height = options.png_height;
    // The picture size comes only from --size; without it, both fields are left at 0.
    return sasctl_plot_png(options.png, snapshot, plot) == 0;
  }
  plot.width = options.width;
  plot.height = options.height;
  sasctl_plot_text(stdout, snapshot, plot);
  return true;
}

// Splits seconds into whole and fractional parts, so 1.5 becomes 1 s and 500000000 ns. After an
// interruption nanosleep stores the time remaining in pause, so the loop resumes only the
// remainder, and stops once an interrupt has been flagged. Any other error ends the sleep early.
void sleep_seconds(double seconds) {
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(seconds);
  pause.tv_nsec = static_cast<long>((seconds - static_cast<double>(pause.tv_sec)) * 1e9);
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR && !sasctl_interrupted) {
  }
}

// Redraws until interrupted (or --frames drawings). A spectrum that is
// missing for a while (deleted and created again) is waited for.
int plot_watch(const char* name, const Options& options) {
  // The handler is installed without SA_RESTART, so SIGINT or SIGTERM interrupts nanosleep and the
  // loop sees the flag quickly.
  struct sigaction action {};
  action.sa_handler = sasctl_on_interrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Frame 0 is drawn at once and each later frame waits first, so --frames 3 draws three times
  // with two pauses between them.
  for (long frame = 0; !sasctl_interrupted && (options.frames == 0 || frame < options.frames); frame++) {
    if (frame > 0) sleep_seconds(options.interval);
    if (sasctl_interrupted) break;
    // The ANSI sequences move the cursor home and clear the screen, so each frame replaces the
    // previous one.
    std::fputs("\033[H\033[2J", stdout);
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::printf("%s  (every %gs, ^C ends)\n", stamp, options.interval);
    std::fflush(stdout);
    // A failed drawing is ignored, so a spectrum that is missing for a while is tried again on the
    // next frame rather than ending the watch.
    plot_once(name, options, false);
    std::fflush(stdout);
  }
  return 0;
}

int cmd_plot(const char* name, const Options& options) {
  // --png takes precedence, so --png together with --watch writes a single picture.
  if (options.png) return plot_once(name, options, true) ? 0 : 1;
  if (options.watch) return plot_watch(name, options);
  return plot_once(name, options, false) ? 0 : 1;
}

// Gives the count range that main checks before any command runs: at least arguments, and at most
// arguments plus optional.
struct Command {
  const char* name;
  int arguments;      // after the command word
  int optional = 0;   // further arguments it may take
};

// fill takes 1 to 3 positional arguments (NAME, CHANNEL, COUNT), and save takes 1 to 4097 (the
// names, then FILE).
constexpr Command sasctl_commands[] = {{"create", 2}, {"delete", 1}, {"list", 0}, {"zero", 1},
                                       {"dump", 1},   {"index", 1},  {"plot", 1}, {"fill", 1, 2},
                                       {"save", 1, 4096}, {"load", 1}};

// Only names found in sasctl_commands get here, so plot is the one command left for the final
// line.
int run(const std::string& command, char** args, int positional, const Options& options) {
  // fill is passed the raw arguments because its meaning depends on how many positional ones were
  // given.
  if (command == "fill") return cmd_fill(args, positional, options);
  if (command == "create") return cmd_create(args[0], args[1]);
  if (command == "delete") return cmd_delete(args[0]);
  if (command == "list") return cmd_list();
  if (command == "zero") return cmd_zero(args[0]);
  if (command == "dump") return cmd_dump(args[0], options);
  if (command == "index") return cmd_index(args[0]);
  // All positional arguments but the last are names, and the last is FILE. With only FILE given,
  // the list of names is empty.
  if (command == "save") return sasctl_save(std::vector<std::string>(args, args + positional - 1), args[positional - 1]);
  if (command == "load") return sasctl_load(args[0]);
  return cmd_plot(args[0], options);
}

}  // namespace

int main(int argc, char** argv) {
  cli_program("sasctl");
  // Help is recognised only as the first argument; later, --help reaches parse_options as an
  // unknown option.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(SASCTL_USAGE, stdout);
    return 0;
  }
  if (argc < 2) {
    cli_error("no command given");
    cli_usage_hint();
    return CLI_USAGE;
  }
  std::string command = argv[1];
  const Command* found = nullptr;
  // The loop does not stop at a match; this works only because every name in the table is
  // distinct.
  for (const Command& c : sasctl_commands)
    if (command == c.name) found = &c;
  if (!found) {
    cli_error("unknown command %s", command.c_str());
    cli_usage_hint();
    return CLI_USAGE;
  }
  int given = argc - 2;
  int positional = 0;
  while (positional < given && std::strncmp(argv[2 + positional], "--", 2) != 0) positional++;
  if (positional < found->arguments || positional > found->arguments + found->optional) {
    if (found->optional > 0) {
      cli_error("%s takes %d to %d arguments", found->name, found->arguments, found->arguments + found->optional);
    } else {
      cli_error("%s takes %d argument%s", found->name, found->arguments, found->arguments == 1 ? "" : "s");
    }
    cli_usage_hint();
    return CLI_USAGE;
  }
  Options options;
  // Option errors are usage errors (exit 2), while failures inside the commands return 1.
  if (!parse_options(given - positional, argv + 2 + positional, &options)) {
    cli_usage_hint();
    return CLI_USAGE;
  }
  return run(command, argv + 2, positional, options);
}
