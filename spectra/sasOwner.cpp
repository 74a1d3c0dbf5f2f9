// Owner side of the spectrum store (see sasOwner.h): fills and clears slots
// of the MemSASNames<b> / MemSASBases<b> NetVars, moves MemSASBlock (layout
// in getspecmem.h), creates and removes the objects and adds counts.
//
// DESIGN: readers (the acquisition programs) scan the registry without any
// lock, one element at a time. Owners serialise among themselves with the
// lock of the MemSASBlock NetVar and write in an order that never shows a
// reader a name without its length: a new slot gets its length, then the
// name's tail, then the name's first byte (an empty first byte is a free
// slot); a cleared slot loses its first byte first. A block beyond
// MemSASBlock is wiped before MemSASBlock is raised over it, so stale
// entries there never become visible.
#include "spectra/sasOwner.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "core/shmobj.h"

namespace {

// The message for the caller, then -1.
__attribute__((format(printf, 2, 3))) int sas_fail(std::string* error, const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (error) *error = text;
  return -1;
}

constexpr int NAME_STRIDE = 64;  // bytes per string element
constexpr int INT_STRIDE = 2;    // ints per int element

// Holds the lock of the MemSASBlock NetVar for one registry update.
class RegistryLock {
 public:
  RegistryLock() : view_(getNetVar("MemSASBlock")) {
    held_ = view_ && claimNetVar(view_) == 0;
  }
  ~RegistryLock() {
    if (held_) postNetVar(view_);
    if (view_) unmapNetVar(view_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
  bool held() const { return held_; }

 private:
  void* view_;
  bool held_ = false;
};

struct Block {
  char* names;
  int* lengths;
};

bool registry_block(int b, Block* block, std::string* error) {
  if (sasRegistryViews(b, &block->names, &block->lengths) == 0) return true;
  sas_fail(error, "cannot map the registry NetVars of block %d", b);
  return false;
}

char* slot_name(const Block& block, int s) { return block.names + NAME_STRIDE * s; }
int& slot_length(const Block& block, int s) { return block.lengths[INT_STRIDE * s]; }

bool slot_holds(const Block& block, int s, const char* name) {
  const char* element = slot_name(block, s);
  return element[0] != '\0' && strnlen(element, NAME_STRIDE) < NAME_STRIDE && std::strcmp(element, name) == 0;
}

void slot_fill(const Block& block, int s, const char* name, int length) {
  char* element = slot_name(block, s);
  slot_length(block, s) = length;
  std::memset(element + 1, 0, NAME_STRIDE - 1);
  std::memcpy(element + 1, name + 1, std::strlen(name + 1));
  std::atomic_thread_fence(std::memory_order_release);
  element[0] = name[0];
}

void slot_clear(const Block& block, int s) {
  char* element = slot_name(block, s);
  element[0] = '\0';
  std::atomic_thread_fence(std::memory_order_release);
  std::memset(element + 1, 0, NAME_STRIDE - 1);
  slot_length(block, s) = 0;
}

int free_slot(const Block& block) {
  for (int s = 0; s < SAS_SLOTS; s++)
    if (slot_name(block, s)[0] == '\0') return s;
  return -1;
}

bool block_empty(const Block& block) {
  for (int s = 0; s < SAS_SLOTS; s++)
    if (slot_name(block, s)[0] != '\0') return false;
  return true;
}

// MemSASBlock as the owner may use it: -1 when it is out of range.
int last_block(const int* view, std::string* error) {
  int last = *view;
  if (last >= SAS_MAX_BLOCKS) {
    return sas_fail(error, "MemSASBlock is %d, above the last block %d; fix it first (nvctl MemSASBlock N)", last,
                    SAS_MAX_BLOCKS - 1);
  }
  return last < 0 ? 0 : last;
}

bool registry_open(RegistryLock& lock, int** view, std::string* error) {
  *view = sasRegistryBlockView();
  if (!*view || !lock.held()) {
    sas_fail(error, "cannot lock the spectrum registry (NetVar MemSASBlock)");
    return false;
  }
  return true;
}

}  // namespace

int sasRegistryAdd(const char* name, int length, int* block, int* slot, std::string* error) {
  RegistryLock lock;
  int* view = nullptr;
  if (!registry_open(lock, &view, error)) return -1;
  int last = last_block(view, error);
  if (last < 0) return -1;
  for (int b = 0; b < SAS_MAX_BLOCKS; b++) {
    Block entries{};
    if (!registry_block(b, &entries, error)) return -1;
    if (b > last) {
      for (int s = 0; s < SAS_SLOTS; s++) slot_clear(entries, s);
    }
    int s = free_slot(entries);
    if (s < 0) continue;
    slot_fill(entries, s, name, length);
    if (b > *view) {
      std::atomic_thread_fence(std::memory_order_release);
      *view = b;
    }
    *block = b;
    *slot = s;
    return 0;
  }
  return sas_fail(error, "the spectrum registry is full (%d spectra)", SAS_MAX_BLOCKS * SAS_SLOTS);
}

int sasRegistryRemove(const char* name, std::string* error) {
  RegistryLock lock;
  int* view = nullptr;
  if (!registry_open(lock, &view, error)) return -1;
  int last = last_block(view, error);
  if (last < 0) return -1;
  int cleared = 0;
  for (int b = 0; b <= last; b++) {
    Block entries{};
    if (!registry_block(b, &entries, error)) return -1;
    for (int s = 0; s < SAS_SLOTS; s++) {
      if (!slot_holds(entries, s, name)) continue;
      slot_clear(entries, s);
      cleared++;
    }
  }
  // Shorter searches for every reader once the last blocks are empty.
  Block entries{};
  while (last > 0 && registry_block(last, &entries, error) && block_empty(entries)) last--;
  if (*view > last) *view = last;
  return cleared;
}

int sasRegistryEntries(std::vector<SasEntry>* entries, std::string* error) {
  int* view = sasRegistryBlockView();
  if (!view) return sas_fail(error, "cannot map the NetVar MemSASBlock");
  int last = last_block(view, error);
  if (last < 0) return -1;
  for (int b = 0; b <= last; b++) {
    Block block{};
    if (!registry_block(b, &block, error)) return -1;
    for (int s = 0; s < SAS_SLOTS; s++) {
      const char* element = slot_name(block, s);
      if (element[0] == '\0') continue;
      entries->push_back({std::string(element, strnlen(element, NAME_STRIDE)), b, s, slot_length(block, s)});
    }
  }
  return 0;
}

namespace {

// The character as the refusal shows it: itself when printable, else its code.
std::string sasNameCharText(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u > ' ' && u < 0x7F) return std::string(1, c);
  char code[8];
  std::snprintf(code, sizeof code, "\\x%02X", u);
  return code;
}

}  // namespace

bool sasNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(SAS_NAME_MARKS, c) != nullptr);
}

bool sasNameValid(const char* name, std::string* error) {
  std::size_t length = std::strlen(name);
  if (length == 0 || length > SAS_NAME_MAX) {
    sas_fail(error, "spectrum name must have 1 to %d characters", SAS_NAME_MAX);
    return false;
  }
  for (const char* p = name; *p; p++) {
    if (!sasNameChar(*p)) {
      sas_fail(error, "spectrum name %s holds '%s': a spectrum name has letters, digits and %s only", name,
               sasNameCharText(*p).c_str(), SAS_NAME_MARKS);
      return false;
    }
  }
  if (sasNodeObjectName(name)) {
    sas_fail(error, "%s is the name of one of the node's own objects, not a spectrum name", name);
    return false;
  }
  return true;
}

int sasCreateSpectrum(const char* name, long channels, int* block, int* slot, std::string* error) {
  if (!sasNameValid(name, error)) return -1;
  if (channels < 1 || channels > SAS_MAX_CHANNELS)
    return sas_fail(error, "a spectrum has 1 to %d channels, not %ld", SAS_MAX_CHANNELS, channels);
  if (readFullSlot(name, block, slot) >= 0)
    return sas_fail(error, "%s is registered already (block %d slot %d)", name, *block, *slot);
  int length = static_cast<int>(channels) * static_cast<int>(sizeof(std::uint32_t));
  int fd = shmobj_open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return sas_fail(error, "cannot create shared-memory object %s: %s", name, std::strerror(errno));
  bool sized = ftruncate(fd, length) == 0;
  int saved = errno;
  close(fd);
  if (!sized) {
    shmobj_unlink(name);
    return sas_fail(error, "cannot size %s to %d bytes: %s", name, length, std::strerror(saved));
  }
  if (sasRegistryAdd(name, length, block, slot, error) != 0) {
    shmobj_unlink(name);
    return -1;
  }
  return 0;
}

int sasDeleteSpectrum(const char* name, std::string* error) {
  int cleared = sasRegistryRemove(name, error);
  if (cleared < 0) return -1;
  if (cleared == 0) return sas_fail(error, "%s is not a registered spectrum", name);
  if (shmobj_unlink(name) != 0 && errno != ENOENT)
    return sas_fail(error, "cannot remove shared-memory object %s: %s", name, std::strerror(errno));
  return 0;
}

bool sasAddCounts(std::uint32_t* channel, std::uint32_t n) {
  std::atomic_ref<std::uint32_t> counter(*channel);
  std::uint32_t now = counter.load(std::memory_order_relaxed);
  do {
    if (now > UINT32_MAX - n) return false;
  } while (!counter.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

SasFillResult sasFillDraws(std::uint32_t* channels, std::size_t count, long draws,
                           const std::function<double()>& draw) {
  SasFillResult result;
  for (long n = 0; n < draws; n++) {
    const double channel = std::floor(draw() + 0.5);
    if (!(channel >= 0 && channel < static_cast<double>(count))) {
      result.outside++;
    } else if (sasAddCounts(channels + static_cast<std::size_t>(channel), 1)) {
      result.added++;
    } else {
      result.full++;
    }
  }
  return result;
}
