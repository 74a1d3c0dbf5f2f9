// sasctl: owner and viewer of the node's live spectra. The modules of the
// tool share these declarations: the owner side of the spectrum registry
// (sasctl_registry.cpp) and the drawing of a spectrum (sasctl_plot.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// --- Registry, owner side (sasctl_registry.cpp) -----------------------------
struct SasctlEntry {
  std::string name;
  int block;
  int slot;
  int length;  // bytes
};

// Fills a free slot with name and length, raising MemSASBlock when every
// block in use is full. 0 with the slot stored, or -1 after a message.
int sasctl_registry_add(const char* name, int length, int* block, int* slot);
// Clears every slot holding name and lowers MemSASBlock past empty blocks
// at the end; the number of slots cleared, or -1 after a message.
int sasctl_registry_remove(const char* name);
// Every registered slot in search order; false after a message.
bool sasctl_registry_entries(std::vector<SasctlEntry>* entries);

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
