// dacqweb's reading side of the node (see webNode.h for what is read how and
// why no lock of the data path is ever taken).
#include "web/webNode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/msgStore.h"
#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "spectra/sasOwner.h"
#include "support/msgReader.h"
#include "core/shmobj.h"
#include "tools/cli/cli.h"

namespace {

constexpr int kNetVarNameMax = 193;  // "NetVar_<name>" within the object name limit
// A string slot is read as exactly this many bytes plus a terminator added locally.
constexpr int kTextMax = 63;         // characters of one string slot
// Views are never removed, so once 4096 names are mapped, every further new name gets null from
// web_netvar_view.
constexpr std::size_t kViewsMax = 4096;  // distinct variables mapped at most

// --- Module state --------------------------------------------------------------
// Views: written under views_mutex by whichever server thread asks first.
std::mutex views_mutex;
// Name to mapping; entries are never erased or unmapped, so a pointer handed out stays valid for
// the life of the process.
std::map<std::string, void*> views;

// The spectrum module is for one thread per process: every call into it
// goes under this mutex (dacqweb's own; no other process takes it), and so
// does every pass over a spectrum's channels and the passes kept below.
std::mutex spectra_mutex;

// Passes over spectra kept for reuse: a read of the same channels within
// reuse_for is answered from the last pass instead of a new one, however
// many clients ask (they queue on spectra_mutex, and the first one's pass
// serves the rest). Totals are kept per spectrum from any pass over it.
struct SpectrumPass {
  // A pass is matched on name, channel count, range and the bin count after clamping; view holds
  // its result.
  std::string name;
  std::int64_t channels = 0, from = 0, to = 0, bins = 0;
  std::chrono::steady_clock::time_point when;
  WebSpectrumView view;
};
constexpr std::size_t kPassesKept = 64;
// At most kPassesKept entries; the oldest is dropped from the front when a new pass is pushed.
std::deque<SpectrumPass> passes;  // newest last
struct SpectrumTotal {
  std::int64_t channels = 0;
  std::chrono::steady_clock::time_point when;
  std::uint64_t total = 0;
};
// Filled by both web_spectra_list and web_spectrum_read. The list reuses an entry only while the
// channel count is unchanged and the entry is younger than reuse_for.
std::map<std::string, SpectrumTotal> totals;
std::chrono::steady_clock::duration reuse_for = std::chrono::seconds(1);  // set before the server runs
// Atomic so web_spectrum_passes can read it without spectra_mutex.
std::atomic<std::uint64_t> pass_count{0};

// Logger tail: written by the sampler thread, read by server threads, all
// under its mutex.
struct LoggerTail {
  std::mutex mutex;
  MsgReader reader;      // open while the sink is a readable file
  dev_t device = 0;      // which file the reader has open, to notice a
  ino_t inode = 0;       // sink replaced under the same name
  std::deque<WebMessage> ring;
  // Starts at 1, so a client asking for seq > 0 gets every record still in the ring.
  std::uint64_t next_seq = 1;
  // Counted as records arrive and never reduced when the ring drops them, so they total everything
  // read since start.
  std::map<std::uint32_t, std::uint64_t> counts;
  std::string problem;
  // Once opened it is never closed, so from then on every poll reads the store and never the sink.
  MsgStore* store = nullptr;  // the logger consumer's store, once it exists
  std::int64_t stored = 0;    // the last id taken from it
};
LoggerTail logger;

// When the logger consumer keeps the records ($VXDAQ_LOGDB exists), they
// come from its store with the time each arrived, and the sink is left to
// it. false: no store (yet); read the sink. Under logger.mutex.
bool web_logger_from_store(std::size_t keep) {
  // The store is opened only when its path is set and the file exists; otherwise false sends the
  // caller to the sink.
  if (!logger.store) {
    std::string path = msgStorePath(), why;
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    // A failed open still returns true with the reason kept, so the sink is not read either, and
    // the open is tried again on the next poll because store is still null.
    if (msgStoreOpen(&logger.store, path, false, &why) != 0) {
      logger.problem = why;
      return true;
    }
    // The sink reader is closed once the store takes over.
    if (logger.reader.fd >= 0) msgReaderClose(&logger.reader);
  }
  std::vector<MsgStored> batch;
  std::string why;
  // logger.stored is the id of the last record taken, so each call continues where the previous
  // one stopped.
  if (msgStoreRead(logger.store, logger.stored, 0, keep, &batch, &why) != 0) {
    logger.problem = why;
    return true;
  }
  logger.problem.clear();
  for (MsgStored& r : batch) {
    WebMessage m;
    m.seq = logger.next_seq++;
    m.time = r.time;
    m.source = r.source;
    m.level = r.level;
    m.text = std::move(r.text);
    logger.stored = r.id;
    logger.counts[m.level]++;
    logger.ring.push_back(std::move(m));
    // Trimming keeps only the latest keep records; seq keeps counting, so clients polling with an
    // old seq lose nothing still in the ring.
    if (logger.ring.size() > keep) logger.ring.pop_front();
  }
  return true;
}

// True only when the shared object exists and is already at least a whole segment long, so an
// object still being created is not mapped.
bool web_netvar_exists(const std::string& name) {
  std::string object = "NetVar_" + name;
  int fd = shmobj_open(object.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st {};
  bool whole = fstat(fd, &st) == 0 && st.st_size >= NETVAR_SEGMENT_SIZE;
  close(fd);
  return whole;
}

// Every type other than String and Block is addressed through the int accessor.
unsigned char* web_slot(void* view, WebType type, int index) {
  switch (type) {
    case WebType::String: return reinterpret_cast<unsigned char*>(getNetStringIndexMem(view, index));
    case WebType::Block: return getNetBlockIndexMem(view, index);
    default: return reinterpret_cast<unsigned char*>(getNetIntIndexMem(view, index));
  }
}

// Copying the bytes lets any element width be read from the raw slot without a typed pointer into
// it.
template <typename T>
T web_load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The size counts bytes, so a UTF-8 text passes if it fits in 63 bytes; only bytes below 0x20 and
// 0x7F are refused.
bool web_text_ok(const std::string& text, std::string* why) {
  if (text.size() > kTextMax) {
    *why = "a NetVar string holds at most 63 characters, this one has " + std::to_string(text.size());
    return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      *why = "control characters are not written into a NetVar string";
      return false;
    }
  }
  return true;
}

// Only the first 40 characters of the refused value are quoted back in *why.
bool web_integer(const std::string& value, long low, long high, long* out, std::string* why) {
  if (cli_parse_long(value.c_str(), low, high, out, 0)) return true;
  *why = "'" + value.substr(0, 40) + "' is not a whole number from " + std::to_string(low) + " to " +
         std::to_string(high);
  return false;
}

}  // namespace

// --- NetVars -------------------------------------------------------------------

bool web_netvar_name_ok(std::string_view name) {
  // For example "run.count" and "a:b-c" pass, while ".x", "a/b" and "a b" are refused.
  if (name.empty() || name.size() > kNetVarNameMax || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

void* web_netvar_view(const std::string& name) {
  // The name is checked before the mutex is taken, so a refused name costs no lock.
  if (!web_netvar_name_ok(name)) return nullptr;
  std::lock_guard<std::mutex> hold(views_mutex);
  auto found = views.find(name);
  if (found != views.end()) return found->second;
  // A variable deleted between the look and the mapping would be created
  // again by getNetVar, as by any first access; it cannot come into being
  // from a page asking for a name nobody made.
  if (views.size() >= kViewsMax || !web_netvar_exists(name)) return nullptr;
  void* view = getNetVar(name.c_str());
  // A null view is not cached, so a variable created later can still be mapped by a later call.
  if (view) views.emplace(name, view);
  return view;
}

std::optional<WebType> web_type_parse(std::string_view text) {
  static constexpr std::pair<std::string_view, WebType> kTypes[] = {
      {"int", WebType::Int},       {"uint", WebType::UInt},     {"short", WebType::Short},
      {"ushort", WebType::UShort}, {"char", WebType::Char},     {"uchar", WebType::UChar},
      {"float", WebType::Float},   {"double", WebType::Double}, {"string", WebType::String},
      {"block", WebType::Block},
  };
  for (const auto& [name, type] : kTypes) {
    // An exact, case-sensitive match: "Int" is not a type.
    if (name == text) return type;
  }
  return std::nullopt;
}

const char* web_type_name(WebType type) {
  switch (type) {
    case WebType::Int: return "int";
    case WebType::UInt: return "uint";
    case WebType::Short: return "short";
    case WebType::UShort: return "ushort";
    case WebType::Char: return "char";
    case WebType::UChar: return "uchar";
    case WebType::Float: return "float";
    case WebType::Double: return "double";
    case WebType::String: return "string";
    case WebType::Block: return "block";
  }
  return "";
}

int web_type_limit(WebType type) {
  return type == WebType::String ? 63 : type == WebType::Block ? NETVAR_DATA_SIZE : 504;
}

WebElement web_netvar_read(void* view, WebType type, int index) {
  WebElement e;
  const unsigned char* at = web_slot(view, type, index);
  // UChar and Block count as integers; Float, Double and String do not.
  e.is_integer = type != WebType::Float && type != WebType::Double && type != WebType::String;
  switch (type) {
    // Int alone is read as one relaxed atomic load of a whole word; the other widths are copied
    // byte for byte.
    case WebType::Int: e.integer = std::atomic_ref<int>(*reinterpret_cast<int*>(const_cast<unsigned char*>(at))).load(std::memory_order_relaxed); break;
    case WebType::UInt: e.integer = web_load<unsigned>(at); break;
    case WebType::Short: e.integer = web_load<short>(at); break;
    case WebType::UShort: e.integer = web_load<unsigned short>(at); break;
    case WebType::Char: e.integer = web_load<signed char>(at); break;
    case WebType::UChar:
    case WebType::Block: e.integer = *at; break;
    case WebType::Float: e.number = web_load<float>(at); break;
    case WebType::Double: e.number = web_load<double>(at); break;
    case WebType::String: {
      // Exactly 63 bytes are copied and a terminator is set locally, so an unterminated or torn
      // slot still gives at most 63 characters, cut at the first NUL.
      char copy[kTextMax + 1];
      std::memcpy(copy, at, kTextMax);
      copy[kTextMax] = 0;
      e.is_text = true;
      e.text.assign(copy, strnlen(copy, kTextMax));
      break;
    }
  }
  // number mirrors integer, so any element that is not text can be read as a number.
  if (e.is_integer) e.number = static_cast<double>(e.integer);
  return e;
}

// Each type's range is checked before the store is called, so a refused value never reaches it;
// for example "40000" as a short is refused because it exceeds 32767.
int web_netvar_write(const std::string& name, WebType type, int index, const std::string& value, std::string* why) {
  const char* n = name.c_str();
  long v = 0;
  int rc = -1;
  switch (type) {
    case WebType::Int:
      if (!web_integer(value, INT_MIN, INT_MAX, &v, why)) return -1;
      rc = assignNetInt(n, index, 1, static_cast<int>(v));
      break;
    case WebType::UInt:
      if (!web_integer(value, 0, UINT_MAX, &v, why)) return -1;
      rc = assignNetUInt(n, index, 1, static_cast<unsigned>(v));
      break;
    case WebType::Short:
      if (!web_integer(value, SHRT_MIN, SHRT_MAX, &v, why)) return -1;
      rc = assignNetShort(n, index, 1, static_cast<short>(v));
      break;
    case WebType::UShort:
      if (!web_integer(value, 0, USHRT_MAX, &v, why)) return -1;
      rc = assignNetUShort(n, index, 1, static_cast<unsigned short>(v));
      break;
    case WebType::Char:
      if (!web_integer(value, SCHAR_MIN, SCHAR_MAX, &v, why)) return -1;
      rc = assignNetChar(n, index, 1, static_cast<char>(v));
      break;
    case WebType::UChar:
    case WebType::Block:
      if (!web_integer(value, 0, UCHAR_MAX, &v, why)) return -1;
      rc = type == WebType::Block ? assignNetBlock(n, index, 1, static_cast<unsigned char>(v))
                                  : assignNetUChar(n, index, 1, static_cast<unsigned char>(v));
      break;
    case WebType::Float:
    case WebType::Double: {
      double d = 0;
      // A double is parsed first, and for float any magnitude above FLT_MAX (1e39, say) is refused
      // before the narrowing cast.
      if (!cli_parse_double(value.c_str(), &d) || (type == WebType::Float && std::fabs(d) > FLT_MAX)) {
        *why = "'" + value.substr(0, 40) + "' is not a finite number of type " + web_type_name(type);
        return -1;
      }
      rc = type == WebType::Float ? assignNetFloat(n, index, 1, static_cast<float>(d)) : assignNetDouble(n, index, 1, d);
      break;
    }
    case WebType::String:
      if (!web_text_ok(value, why)) return -1;
      rc = assignNetString(n, index, 1, value.c_str());
      break;
  }
  // A refusal by the store replaces *why with a general message, and rc is returned as the store
  // gave it.
  if (rc != 0) *why = "the store refused the write to " + name;
  return rc;
}

// Returns 0 both for a missing variable and for a stored 0.
int web_int(const char* name, int index) {
  void* view = web_netvar_view(name);
  if (!view) return 0;
  return std::atomic_ref<int>(*getNetIntIndexMem(view, index)).load(std::memory_order_relaxed);
}

std::string web_text(const char* name, int slot) {
  void* view = web_netvar_view(name);
  return view ? web_netvar_read(view, WebType::String, slot).text : std::string();
}

// --- Spectra -------------------------------------------------------------------

bool web_spectrum_name_ok(std::string_view name) {
  // An embedded NUL is refused first, because c_str would cut the name there before sasNameValid
  // saw the rest.
  std::string error;
  return name.find('\0') == std::string_view::npos && sasNameValid(std::string(name).c_str(), &error);
}

namespace {

// Maps the spectrum afresh through the registry (the lookup unmaps this
// process's previous mapping of the same slot, so nothing stale is kept);
// null when it cannot be mapped. Under spectra_mutex.
const std::uint32_t* web_spectrum_map(const std::string& name, std::int64_t* channels) {
  // Lengths are in bytes and channels are 4 bytes, so any bytes past the last whole channel are
  // ignored: 4100 bytes gives 1025 channels.
  int length = sasGetSpecLen(name.c_str());
  if (length <= 0) return nullptr;
  void* address = sasGetSpecMem(name.c_str());
  *channels = length / 4;
  return static_cast<const std::uint32_t*>(address);
}

// Sums the half-open range [from, to), one relaxed atomic load per channel.
std::uint64_t web_sum(const std::uint32_t* channels, std::int64_t from, std::int64_t to) {
  std::uint64_t sum = 0;
  for (std::int64_t c = from; c < to; c++) sum += std::atomic_ref<const std::uint32_t>(channels[c]).load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

std::vector<WebSpectrumEntry> web_spectra_list() {
  std::vector<WebSpectrumEntry> list;
  if (!web_netvar_view("MemSASBlock")) return list;
  // Clamped, so a stray value in MemSASBlock can never walk past the last block.
  int last = std::clamp(web_int("MemSASBlock"), 0, SAS_MAX_BLOCKS - 1);
  for (int b = 0; b <= last; b++) {
    std::string names_var = "MemSASNames" + std::to_string(b);
    std::string lengths_var = "MemSASBases" + std::to_string(b);
    void* names = web_netvar_view(names_var);
    void* lengths = web_netvar_view(lengths_var);
    // A block whose two NetVars do not both exist is skipped, along with all its slots.
    if (!names || !lengths) continue;
    for (int s = 0; s < SAS_SLOTS; s++) {
      std::string name = web_netvar_read(names, WebType::String, s).text;
      if (name.empty()) continue;
      WebSpectrumEntry e;
      e.name = name;
      e.block = b;
      e.slot = s;
      // A negative registered length counts as 0 channels.
      e.channels = std::max(0, std::atomic_ref<int>(*getNetIntIndexMem(lengths, s)).load(std::memory_order_relaxed)) / 4;
      list.push_back(std::move(e));
    }
  }
  // The registry walk above takes no lock; only the totals step below takes spectra_mutex.
  std::lock_guard<std::mutex> hold(spectra_mutex);
  auto now = std::chrono::steady_clock::now();
  for (WebSpectrumEntry& e : list) {
    // A name failing validation stays in the list, unmapped with total 0.
    if (!web_spectrum_name_ok(e.name)) continue;
    auto kept = totals.find(e.name);
    if (kept != totals.end() && kept->second.channels == e.channels && now - kept->second.when < reuse_for) {
      e.mapped = true;
      e.total = kept->second.total;
      continue;
    }
    std::int64_t channels = 0;
    const std::uint32_t* data = web_spectrum_map(e.name, &channels);
    if (!data) continue;
    e.mapped = true;
    // The count from the mapping replaces the registered one, so the entry matches the total
    // summed.
    e.channels = channels;
    e.total = web_sum(data, 0, channels);
    pass_count++;
    totals[e.name] = SpectrumTotal{channels, now, e.total};
  }
  return list;
}

WebSpectrumResult web_spectrum_read(const std::string& name, std::int64_t from, std::int64_t to, int bins,
                                    int max_bins, WebSpectrumView* out, std::int64_t* first, std::int64_t* last) {
  // A node without a registry has no spectra; asking the look-up would
  // create an empty registry.
  if (!web_netvar_view("MemSASBlock")) return WebSpectrumResult::NotRegistered;
  std::lock_guard<std::mutex> hold(spectra_mutex);
  int length = sasGetSpecLen(name.c_str());
  if (length <= 0) return WebSpectrumResult::NotRegistered;
  std::int64_t channels = length / 4;
  out->channels = channels;
  // Negative bounds mean the whole spectrum: with 1024 channels, from -1 and to -1 become 0 and
  // 1023.
  if (from < 0) from = 0;
  if (to < 0) to = channels - 1;
  if (channels <= 0) return WebSpectrumResult::NotMapped;
  if (from > to || to >= channels) return WebSpectrumResult::BadRange;
  std::int64_t n = to - from + 1;
  // bins 0 means one bin per channel up to max_bins: 1000 channels with max_bins 256 give 256
  // bins; bins 2000 on 1000 channels gives 1000.
  std::int64_t count = bins > 0 ? std::min<std::int64_t>(bins, n) : std::min<std::int64_t>(n, max_bins);
  *first = from;
  *last = to;
  auto now = std::chrono::steady_clock::now();
  // The newest match decides: if it is already older than reuse_for, the older ones are too, so
  // the search stops and a new pass is made.
  for (auto p = passes.rbegin(); p != passes.rend(); ++p) {
    if (p->name == name && p->channels == channels && p->from == from && p->to == to && p->bins == count) {
      if (now - p->when >= reuse_for) break;
      *out = p->view;
      return WebSpectrumResult::Ok;
    }
  }
  const std::uint32_t* data = web_spectrum_map(name, &channels);
  // A length that changed between the look-up and the mapping is reported as NotMapped rather than
  // read with stale bounds.
  if (!data || channels != out->channels) return WebSpectrumResult::NotMapped;
  // One pass: the channels before the range, the bins, the channels after.
  pass_count++;
  out->bins.assign(static_cast<std::size_t>(count), 0);
  std::uint64_t total = web_sum(data, 0, from);
  for (std::int64_t k = 0; k < count; k++) {
    // The edges are consecutive and the last ends at from + n, so each channel falls in exactly
    // one bin: 10 channels in 4 bins gives edges 0, 2, 5, 7, 10.
    std::int64_t a = from + k * n / count;
    std::int64_t b = from + (k + 1) * n / count;
    out->bins[static_cast<std::size_t>(k)] = web_sum(data, a, b);
    total += out->bins[static_cast<std::size_t>(k)];
  }
  // Adding the channels before and after the range gives the whole spectrum's total from this same
  // pass.
  out->total = total + web_sum(data, to + 1, channels);
  passes.push_back(SpectrumPass{name, channels, from, to, count, now, *out});
  if (passes.size() > kPassesKept) passes.pop_front();
  totals[name] = SpectrumTotal{channels, now, out->total};
  return WebSpectrumResult::Ok;
}

void web_spectra_reuse(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> hold(spectra_mutex);
  reuse_for = period;
}

std::uint64_t web_spectrum_passes() { return pass_count.load(); }

// --- Logger --------------------------------------------------------------------

void web_logger_poll(const std::string& sink, std::size_t keep) {
  {
    std::lock_guard<std::mutex> hold(logger.mutex);
    if (web_logger_from_store(keep)) return;
  }
  struct stat st {};
  std::string problem;
  if (sink.empty() || stat(sink.c_str(), &st) != 0) {
    problem = "the logger sink " + sink + " does not exist";
  } else if (S_ISFIFO(st.st_mode)) {
    problem = "the logger sink " + sink + " is a FIFO: its reader takes the records, so dacqweb leaves them";
  } else if (!S_ISREG(st.st_mode)) {
    problem = "the logger sink " + sink + " is not a file dacqweb can read back";
  }
  std::lock_guard<std::mutex> hold(logger.mutex);
  MsgReader& reader = logger.reader;
  // A different device or inode under the same name means the file was replaced, so the open
  // reader points at the old file.
  bool replaced = problem.empty() && reader.fd >= 0 && (st.st_dev != logger.device || st.st_ino != logger.inode);
  // The reader is closed on a problem or a replacement, so the next successful poll reopens the
  // current file.
  if (reader.fd >= 0 && (!problem.empty() || replaced)) msgReaderClose(&reader);
  logger.problem = problem;
  if (!problem.empty()) return;
  if (reader.fd < 0) {
    if (msgReaderOpen(&reader, sink.c_str(), true) != 0) {
      logger.problem = "cannot open the logger sink " + sink + ": " + std::strerror(errno);
      return;
    }
    logger.device = st.st_dev;
    logger.inode = st.st_ino;
  }
  // Every record read in this poll gets this one time.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  MsgRecord r;
  for (;;) {
    MsgRead got = msgReaderNext(&reader, &r);
    // A rewind or an interrupted read carries on reading; any other result besides a record ends
    // the poll.
    if (got == MsgRead::Rewound || (got == MsgRead::Error && errno == EINTR)) continue;
    if (got != MsgRead::Record) break;
    WebMessage m;
    m.seq = logger.next_seq++;
    m.time = now;
    m.source = r.source;
    m.level = r.level;
    m.text = r.text;
    logger.counts[m.level]++;
    logger.ring.push_back(std::move(m));
    if (logger.ring.size() > keep) logger.ring.pop_front();
  }
}

std::vector<WebMessage> web_logger_since(std::uint64_t after, std::uint32_t min_level, std::size_t max) {
  std::lock_guard<std::mutex> hold(logger.mutex);
  std::vector<WebMessage> out;
  for (const WebMessage& m : logger.ring) {
    if (m.seq > after && m.level >= min_level) out.push_back(m);
  }
  // Only the newest max are kept: 150 matches with max 100 drop the oldest 50.
  if (out.size() > max) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max));
  return out;
}

std::map<std::uint32_t, std::uint64_t> web_logger_counts() {
  std::lock_guard<std::mutex> hold(logger.mutex);
  return logger.counts;
}

std::string web_logger_problem() {
  std::lock_guard<std::mutex> hold(logger.mutex);
  return logger.problem;
}
