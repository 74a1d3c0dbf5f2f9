// Owner side of the spectrum registry: fills and clears slots of the
// MemSASNames<b> / MemSASBases<b> NetVars and moves MemSASBlock (layout in
// spectra/getspecmem.h).
//
// DESIGN: readers (the acquisition programs) scan the registry without any
// lock, one element at a time. Owners serialise among themselves with the
// lock of the MemSASBlock NetVar and write in an order that never shows a
// reader a name without its length: a new slot gets its length, then the
// name's tail, then the name's first byte (an empty first byte is a free
// slot); a cleared slot loses its first byte first. A block beyond
// MemSASBlock is wiped before MemSASBlock is raised over it, so stale
// entries there never become visible.
#include <atomic>
#include <cstring>

#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "tools/cli/cli.h"
#include "tools/sasctl/sasctl.h"

namespace {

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

bool registry_block(int b, Block* block) {
  if (sasRegistryViews(b, &block->names, &block->lengths) == 0) return true;
  cli_error("cannot map the registry NetVars of block %d", b);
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
int last_block(const int* view) {
  int last = *view;
  if (last >= SAS_MAX_BLOCKS) {
    cli_error("MemSASBlock is %d, above the last block %d; fix it first (nvctl MemSASBlock N)", last,
              SAS_MAX_BLOCKS - 1);
    return -1;
  }
  return last < 0 ? 0 : last;
}

bool registry_open(RegistryLock& lock, int** view) {
  *view = sasRegistryBlockView();
  if (!*view || !lock.held()) {
    cli_error("cannot lock the spectrum registry (NetVar MemSASBlock)");
    return false;
  }
  return true;
}

}  // namespace

int sasctl_registry_add(const char* name, int length, int* block, int* slot) {
  RegistryLock lock;
  int* view = nullptr;
  if (!registry_open(lock, &view)) return -1;
  int last = last_block(view);
  if (last < 0) return -1;
  for (int b = 0; b < SAS_MAX_BLOCKS; b++) {
    Block entries{};
    if (!registry_block(b, &entries)) return -1;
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
  cli_error("the spectrum registry is full (%d spectra)", SAS_MAX_BLOCKS * SAS_SLOTS);
  return -1;
}

int sasctl_registry_remove(const char* name) {
  RegistryLock lock;
  int* view = nullptr;
  if (!registry_open(lock, &view)) return -1;
  int last = last_block(view);
  if (last < 0) return -1;
  int cleared = 0;
  for (int b = 0; b <= last; b++) {
    Block entries{};
    if (!registry_block(b, &entries)) return -1;
    for (int s = 0; s < SAS_SLOTS; s++) {
      if (!slot_holds(entries, s, name)) continue;
      slot_clear(entries, s);
      cleared++;
    }
  }
  // Shorter searches for every reader once the last blocks are empty.
  Block entries{};
  while (last > 0 && registry_block(last, &entries) && block_empty(entries)) last--;
  if (*view > last) *view = last;
  return cleared;
}

bool sasctl_registry_entries(std::vector<SasctlEntry>* entries) {
  int* view = sasRegistryBlockView();
  if (!view) {
    cli_error("cannot map the NetVar MemSASBlock");
    return false;
  }
  int last = last_block(view);
  if (last < 0) return false;
  for (int b = 0; b <= last; b++) {
    Block block{};
    if (!registry_block(b, &block)) return false;
    for (int s = 0; s < SAS_SLOTS; s++) {
      const char* element = slot_name(block, s);
      if (element[0] == '\0') continue;
      entries->push_back({std::string(element, strnlen(element, NAME_STRIDE)), b, s, slot_length(block, s)});
    }
  }
  return true;
}
