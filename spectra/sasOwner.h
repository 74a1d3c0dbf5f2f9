// Owner side of the spectrum store: creates and deletes spectra, keeps the
// registry (layout in getspecmem.h) and changes counts, for every owner on
// the node (sasctl from the shell, the Python module from scripts), so that
// they all follow the same rules.
//
// Calls that can fail return 0 (or a count) on success and -1 with a message
// in *error; they print nothing, the caller decides where the message goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int SAS_MAX_CHANNELS = 16 * 1024 * 1024;  // 64 MB of counters
constexpr long SAS_MAX_FILL = 1000000000;            // draws of one sasFillDraws

struct SasEntry {
  std::string name;
  int block;
  int slot;
  int length;  // bytes
};

// The one rule for a spectrum's name, for every program that creates or
// opens one (sasctl, the Python module, the web page): 1 to 63 letters,
// digits and the marks below, and not the name of one of the node's own
// objects (sasNodeObjectName). No blank, '/', quote or markup character, so
// a name travels unchanged through a file name, a URL, JSON and a page.
constexpr const char* SAS_NAME_MARKS = "._-+:=@#()[]";
bool sasNameChar(char c);
bool sasNameValid(const char* name, std::string* error);

// Fills a free slot with name and length, raising MemSASBlock when every
// block in use is full; the slot is stored through block and slot.
int sasRegistryAdd(const char* name, int length, int* block, int* slot, std::string* error);
// Clears every slot holding name and lowers MemSASBlock past empty blocks at
// the end; the number of slots cleared.
int sasRegistryRemove(const char* name, std::string* error);
// Every registered slot in search order.
int sasRegistryEntries(std::vector<SasEntry>* entries, std::string* error);

// Creates the object (all channels 0) and registers it. An object of that
// name that exists already (a NetVar, a test space) is never resized or
// zeroed: creation is exclusive.
int sasCreateSpectrum(const char* name, long channels, int* block, int* slot, std::string* error);
// Removes the registry entry, then the object. A process that still has the
// spectrum mapped keeps its copy until it releases it.
int sasDeleteSpectrum(const char* name, std::string* error);

// Adds n to a channel unless that would wrap it; a readout may be adding to
// the same channel meanwhile. false when the channel cannot take n more.
bool sasAddCounts(std::uint32_t* channel, std::uint32_t n);

struct SasFillResult {
  long added = 0;
  long outside = 0;  // draws outside channels 0..count-1
  long full = 0;     // draws into a channel at 4294967295
};
// Adds draws counts at the channels draw() gives (rounded to the nearest
// channel); draws that fall outside the spectrum or into a full channel are
// left out and counted.
SasFillResult sasFillDraws(std::uint32_t* channels, std::size_t count, long draws,
                           const std::function<double()>& draw);
