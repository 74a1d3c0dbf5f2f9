// sasctl: owner and viewer of the node's live spectra. The drawing of a
// spectrum (sasctl_plot.cpp); the owner side of the store is the spectrum
// library's (spectra/sasOwner.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// --- Drawing (sasctl_plot.cpp) ----------------------------------------------
struct SasctlPlot {
  std::string name;
  int first = 0;        // channel number of channels[0]
  bool log = false;     // log10(1 + counts) scale
  int width = 0;        // terminal columns (0: ask the terminal) or image pixels
  int height = 0;       // terminal rows of bars (0: 20) or image pixels
};

// Sums channels into columns bins of (nearly) equal width; fewer bins than
// columns when there are fewer channels.
std::vector<std::uint64_t> sasctl_rebin(std::span<const std::uint32_t> channels, int columns);
// Draws the channels as a bar chart of text.
void sasctl_plot_text(std::FILE* out, std::span<const std::uint32_t> channels, const SasctlPlot& plot);
// Writes the channels as a PNG bar chart; 0, or -1 after a message.
int sasctl_plot_png(const char* file, std::span<const std::uint32_t> channels, const SasctlPlot& plot);

// --- Spectra kept in a file (sasctl_file.cpp) ---------------------------------
// save: the named spectra (all when names is empty) to file; load: the
// file's spectra onto the node. The exit status, after any message.
int sasctl_save(const std::vector<std::string>& names, const char* file);
int sasctl_load(const char* file);
