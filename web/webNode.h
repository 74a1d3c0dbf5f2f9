// webNode: what dacqweb reads of its node (the NetVars of the run, the
// spectrum store, the logger sink) and the one write it makes itself (a
// NetVar element an operator sets from the Variables page).
//
// DESIGN: the server must never slow the acquisition, so nothing here takes a
// lock the data path takes:
// - NetVars are read through memory views made once per variable and kept
//   for the life of the process, one aligned word at a time, exactly as the
//   exec reads its own switches; the by-name calls of the store (which claim
//   the variable's semaphore, as the merger's Stat task does for every
//   counter it publishes) are never used for reading. A string read this way
//   may be torn by a concurrent writer; it is copied within its 64-byte slot
//   and always terminated, so the worst is a half-updated text on one frame.
// - Only variables that exist are mapped: a page asking for a name the node
//   does not have gets "no such NetVar" and nothing is created.
// - Spectra are found through the registry lookup every program uses
//   (sasGetSpecMem) and read without any lock. That module is made for one
//   thread per process, so dacqweb calls it under a mutex of its own (one
//   no other process knows). A pass over a spectrum is kept for one
//   sampling period and answers every read of the same channels meanwhile,
//   so a dozen clients polling a large spectrum cost one pass a period.
// - The logger sink is tailed as a file; a FIFO sink is not read, since
//   reading it would take the records from whoever drains it. Once the
//   logger consumer's store ($VXDAQ_LOGDB) exists, records come from it
//   instead, each with the time it arrived.
// - A write from the Variables page goes through the store's normal locked
//   call, like nvctl: rare, made by an operator, and it must not tear.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// --- NetVars -----------------------------------------------------------------

// View of the NetVar's segment, or null when no such variable exists on the
// node (or its name is not one the server accepts). Views are kept for the
// life of the process.
void* web_netvar_view(const std::string& name);

// A name the server passes to the store: 1 to 193 characters of letters,
// digits and "_.:-", not starting with '.'. Anything else (a '/', "..", a
// blank, a control character) is refused before any file is touched.
bool web_netvar_name_ok(std::string_view name);

// Element types the Variables page reads and writes.
enum class WebType { Int, UInt, Short, UShort, Char, UChar, Float, Double, String, Block };
std::optional<WebType> web_type_parse(std::string_view text);
const char* web_type_name(WebType type);
// Elements of a NetVar of that type: 504 scalars, 63 strings, 4032 bytes.
int web_type_limit(WebType type);

// Element index of type from a view, as text for JSON (whole numbers as
// integers, float and double as numbers, strings as strings, bytes as
// integers).
struct WebElement {
  bool is_text = false;
  bool is_integer = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
};
WebElement web_netvar_read(void* view, WebType type, int index);

// Writes one element through the store's locked by-name call. 0, or -1 with
// *why filled.
int web_netvar_write(const std::string& name, WebType type, int index, const std::string& value, std::string* why);

// Whole-word reads of element index of an int NetVar; 0 when it is missing.
int web_int(const char* name, int index = 0);
// String slot 0 of a NetVar, "" when it is missing.
std::string web_text(const char* name, int slot = 0);

// --- Spectra -----------------------------------------------------------------

struct WebSpectrumEntry {
  std::string name;
  int block = 0;
  int slot = 0;
  std::int64_t channels = 0;  // registered length / 4
  std::uint64_t total = 0;    // sum of the channels, when mapped
  bool mapped = false;        // false: registered but the object cannot be mapped
};

// Every registered spectrum, in registry order. An empty list when the
// registry does not exist on this node.
std::vector<WebSpectrumEntry> web_spectra_list();

// A spectrum name the server looks up: the one rule of sasNameValid.
bool web_spectrum_name_ok(std::string_view name);

// Channels [from, to] of a spectrum summed into bins (bin k holds channels
// from + k*n/bins up to the next bin's first, n = to - from + 1).
struct WebSpectrumView {
  std::int64_t channels = 0;
  std::uint64_t total = 0;  // whole spectrum
  std::vector<std::uint64_t> bins;
};
enum class WebSpectrumResult { Ok, NotRegistered, NotMapped, BadRange };
// from/to: -1 for the spectrum's first/last channel; bins 0: one per channel
// up to max_bins.
WebSpectrumResult web_spectrum_read(const std::string& name, std::int64_t from, std::int64_t to, int bins,
                                    int max_bins, WebSpectrumView* out, std::int64_t* first, std::int64_t* last);

// Reads of the same channels (and the list's totals) within period share
// one pass over the spectrum; the dacqweb's sampling period.
void web_spectra_reuse(std::chrono::milliseconds period);
// Passes over a spectrum's channels made so far.
std::uint64_t web_spectrum_passes();

// --- Logger ------------------------------------------------------------------

struct WebMessage {
  std::uint64_t seq = 0;      // 1, 2, ... in the order dacqweb read them
  double time = 0;            // when the logger consumer kept it (its store exists), else when
                              // dacqweb read it (Unix seconds; records carry no time)
  std::uint32_t source = 0;
  std::uint32_t level = 0;
  std::string text;
};

// Reads what the sink gained since the last call into a ring of the latest
// `keep` records. A file that shrank is read again from its start, one
// replaced under the same name is opened anew.
void web_logger_poll(const std::string& sink, std::size_t keep);
// Records with seq > after and level >= min_level, oldest first, at most max.
std::vector<WebMessage> web_logger_since(std::uint64_t after, std::uint32_t min_level, std::size_t max);
// Records read so far, per level.
std::map<std::uint32_t, std::uint64_t> web_logger_counts();
// Why the sink is not read ("" when it is): missing, a FIFO, unreadable.
std::string web_logger_problem();
