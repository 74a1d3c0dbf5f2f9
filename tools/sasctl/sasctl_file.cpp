// sasctl save and load: spectra kept in a text file that spreadsheets,
// gnuplot and NumPy read as it is, and put back on a node.
//
// File (ASCII, one spectrum after another):
//   # vxdaq spectra 1
//   # spectrum NAME CHANNELS
//   0 COUNT
//   1 COUNT
//   ...                     every channel, "channel count", zeros included
//   (two empty lines)       so gnuplot's "index N" picks spectrum N
//   # spectrum NAME CHANNELS
//   ...
// On load, lines starting with "#" other than the spectrum lines are
// comments, empty lines are skipped, a channel left out counts 0, and a
// channel given twice is refused. The whole file is read and checked before
// any spectrum is touched.
//
// Save writes FILE.tmp and renames it, so FILE is either the old file or
// the whole new one. Load creates a spectrum that is not registered and
// overwrites the counts of one registered with the same channel count; one
// registered with another count is refused and left as it is.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "spectra/getspecmem.h"
#include "spectra/sasOwner.h"
#include "tools/cli/cli.h"
#include "tools/sasctl/sasctl.h"

namespace {

constexpr const char* kMagic = "# vxdaq spectra 1";
constexpr const char* kSpectrumTag = "# spectrum ";

struct Saved {
  std::string name;
  std::vector<std::uint32_t> counts;
};

// The registered spectra of names (every one when names is empty), in
// registry order or in the order named; false after a message.
bool selectSpectra(const std::vector<std::string>& names, std::vector<SasEntry>* chosen) {
  std::vector<SasEntry> entries;
  std::string error;
  if (sasRegistryEntries(&entries, &error) != 0) {
    cli_error("%s", error.c_str());
    return false;
  }
  if (names.empty()) {
    *chosen = entries;
    return true;
  }
  for (const std::string& name : names) {
    const SasEntry* found = nullptr;
    for (const SasEntry& e : entries)
      if (e.name == name) found = &e;
    if (!found) {
      cli_error("%s is not a registered spectrum", name.c_str());
      return false;
    }
    chosen->push_back(*found);
  }
  return true;
}

bool writeSpectrum(std::FILE* out, const SasEntry& entry) {
  void* address = entry.length > 0 ? sasGetSpecMem(entry.name.c_str()) : nullptr;
  if (!address) {
    cli_error("cannot map spectrum %s (%d bytes)", entry.name.c_str(), entry.length);
    return false;
  }
  const auto* channels = static_cast<const std::uint32_t*>(address);
  const std::size_t count = static_cast<std::size_t>(entry.length) / sizeof(std::uint32_t);
  std::fprintf(out, "%s%s %zu\n", kSpectrumTag, entry.name.c_str(), count);
  for (std::size_t c = 0; c < count; c++) std::fprintf(out, "%zu %" PRIu32 "\n", c, channels[c]);
  std::fputs("\n\n", out);
  sasReleaseSpecMem(entry.name.c_str(), address);
  return true;
}

// One "# spectrum NAME CHANNELS" line; false when it is not one.
bool spectrumLine(const char* line, Saved* saved, std::string* error) {
  char name[128];
  long channels = 0;
  char extra = 0;
  if (std::sscanf(line + std::strlen(kSpectrumTag), "%127s %ld %c", name, &channels, &extra) != 2) {
    *error = "a spectrum line needs a name and a channel count";
    return false;
  }
  if (!sasNameValid(name, error)) return false;
  if (channels < 1 || channels > SAS_MAX_CHANNELS) {
    *error = "channel count " + std::to_string(channels) + " is not 1 to " + std::to_string(SAS_MAX_CHANNELS);
    return false;
  }
  saved->name = name;
  saved->counts.assign(static_cast<std::size_t>(channels), 0);
  return true;
}

// Reads the whole file; false after a message naming the file and line.
bool readSaved(const char* file, std::vector<Saved>* spectra) {
  std::FILE* in = std::fopen(file, "r");
  if (!in) {
    cli_error("cannot open %s: %s", file, std::strerror(errno));
    return false;
  }
  char line[256];
  long number = 0;
  std::string error;
  std::vector<bool> seen;
  bool magic = false;
  while (error.empty() && std::fgets(line, sizeof line, in)) {
    number++;
    const std::size_t length = std::strlen(line);
    if (length + 1 == sizeof line && line[length - 1] != '\n') {
      error = "line too long";
      break;
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    if (number == 1) {
      magic = std::strcmp(line, kMagic) == 0;
      if (!magic) error = std::string("not a spectra file (the first line is not \"") + kMagic + "\")";
      continue;
    }
    if (std::strncmp(line, kSpectrumTag, std::strlen(kSpectrumTag)) == 0) {
      Saved saved;
      if (!spectrumLine(line, &saved, &error)) break;
      for (const Saved& s : *spectra)
        if (s.name == saved.name) error = saved.name + " appears twice";
      spectra->push_back(std::move(saved));
      seen.assign(spectra->back().counts.size(), false);
      continue;
    }
    if (line[0] == '#' || line[0] == '\0') continue;
    unsigned long long channel = 0, count = 0;
    char extra = 0;
    if (std::sscanf(line, "%llu %llu %c", &channel, &count, &extra) != 2 || line[0] == '-' ||
        std::strchr(line, '-') != nullptr) {
      error = "not \"channel count\"";
    } else if (spectra->empty()) {
      error = "a channel before the first spectrum line";
    } else if (channel >= spectra->back().counts.size()) {
      error = "channel " + std::to_string(channel) + " outside " + spectra->back().name + " (channels 0-" +
              std::to_string(spectra->back().counts.size() - 1) + ")";
    } else if (count > UINT32_MAX) {
      error = "count " + std::to_string(count) + " is above 4294967295";
    } else if (seen[channel]) {
      error = "channel " + std::to_string(channel) + " of " + spectra->back().name + " given twice";
    } else {
      seen[channel] = true;
      spectra->back().counts[channel] = static_cast<std::uint32_t>(count);
    }
  }
  const bool readError = std::ferror(in) != 0;
  std::fclose(in);
  if (error.empty() && readError) error = std::string("read failed: ") + std::strerror(EIO);
  if (error.empty() && number == 0) error = "empty file";
  if (!error.empty()) {
    cli_error("%s line %ld: %s", file, number, error.c_str());
    return false;
  }
  return true;
}

// Puts one saved spectrum on the node; false after a message.
bool loadOne(const Saved& saved) {
  const char* name = saved.name.c_str();
  const std::size_t bytes = saved.counts.size() * sizeof(std::uint32_t);
  const int length = sasGetSpecLen(name);
  std::string error;
  if (length < 0) {
    int block = -1, slot = -1;
    if (sasCreateSpectrum(name, static_cast<long>(saved.counts.size()), &block, &slot, &error) != 0) {
      cli_error("%s", error.c_str());
      return false;
    }
  } else if (static_cast<std::size_t>(length) != bytes) {
    cli_error("%s is registered with %d channels, the file has %zu; not loaded", name, length / 4,
              saved.counts.size());
    return false;
  }
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  if (!channels) {
    cli_error("cannot map spectrum %s (%zu bytes)", name, bytes);
    return false;
  }
  std::memcpy(channels, saved.counts.data(), bytes);
  sasReleaseSpecMem(name, channels);
  std::printf("loaded %s (%zu channels)\n", name, saved.counts.size());
  return true;
}

}  // namespace

int sasctl_save(const std::vector<std::string>& names, const char* file) {
  std::vector<SasEntry> chosen;
  if (!selectSpectra(names, &chosen)) return CLI_FAILURE;
  const std::string temp = std::string(file) + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "w");
  if (!out) return cli_fail("cannot create %s: %s", temp.c_str(), std::strerror(errno));
  std::fprintf(out, "%s\n", kMagic);
  bool ok = true;
  for (const SasEntry& entry : chosen) ok = ok && writeSpectrum(out, entry);
  const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  const int writeErrno = errno;
  if (std::fclose(out) != 0 || !written) {
    if (ok) cli_error("cannot write %s: %s", temp.c_str(), std::strerror(written ? errno : writeErrno));
    ok = false;
  }
  if (ok && std::rename(temp.c_str(), file) != 0) {
    cli_error("rename(%s, %s) failed: %s", temp.c_str(), file, std::strerror(errno));
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return CLI_FAILURE;
  }
  std::printf("saved %zu spectr%s to %s\n", chosen.size(), chosen.size() == 1 ? "um" : "a", file);
  return 0;
}

int sasctl_load(const char* file) {
  std::vector<Saved> spectra;
  if (!readSaved(file, &spectra)) return CLI_FAILURE;
  bool ok = true;
  for (const Saved& saved : spectra) ok = loadOne(saved) && ok;
  return ok ? 0 : CLI_FAILURE;
}
