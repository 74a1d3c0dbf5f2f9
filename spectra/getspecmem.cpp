// Spectrum registry lookup and mapping (layout in getspecmem.h).
//
// A lookup scans the names NetVars block by block through memory views made
// once per process; the first slot whose name equals the wanted one gives
// the spectrum's length, and the object is then attached (never created)
// through smem_get. Callers map a spectrum once and then read or write its
// channels directly, so the linear scan is not on the data path.
//
// DESIGN: the owner writes the registry while programs read it; names and
// lengths are read without the NetVar lock, one element at a time, so a
// reader may see a slot half-way through an update (the owner writes the
// length before the name's first byte to keep that window small). Within a
// process one lock keeps the module state whole: the readout's statistics
// thread looks spectra up while its control loop gets and releases them. A
// process holds at most one mapping per slot through sasGetSpecMem (so a
// mapping another thread keeps must be its own: sasMapPrivate); the module
// remembers its address and its length, so an unmap always covers exactly
// what was mapped even when the registered length has changed since.
#include "spectra/getspecmem.h"

#include <string_view>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "netvar/netVar.h"
#include "support/smem.h"
#include "core/shmobj.h"
#include "core/sysreport.h"

namespace {

constexpr int SAS_NAME_STRIDE = 64;  // bytes per string element
constexpr int SAS_INT_STRIDE = 2;    // ints per int element (8-byte slots)
constexpr unsigned SAS_MAP_FLAGS = SMEM_READ | SMEM_WRITE | SMEM_ATTACH;

// Module state; all of it is written only by the calling thread of this
// process (see DESIGN).
int* specMemDebug = nullptr;                 // trace switch view, made on first call
int* pMemSASBlock = nullptr;                 // view of MemSASBlock, made on first use
int* MemSASBases[SAS_MAX_BLOCKS] = {};       // lengths NetVar views, per block
char* MemSASNames[SAS_MAX_BLOCKS] = {};      // names NetVar views, per block
void* specAddresses[SAS_MAX_BLOCKS][SAS_SLOTS] = {};         // this process's mapping per slot
std::uint32_t specLengths[SAS_MAX_BLOCKS][SAS_SLOTS] = {};   // bytes of that mapping
int sas_refused_block = -1;                  // last refused MemSASBlock, reported once
std::recursive_mutex sas_lock;               // every entry point holds it
using SasGuard = std::lock_guard<std::recursive_mutex>;

void sas_trace_setup() {
  if (!specMemDebug) specMemDebug = getNetIntMem("specMemDebug");
}

bool sas_tracing() { return specMemDebug && *specMemDebug != 0; }

__attribute__((format(printf, 1, 2))) void sas_trace(const char* format, ...) {
  if (!sas_tracing()) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

bool sas_slot_valid(int block, int slot) {
  return block >= 0 && block < SAS_MAX_BLOCKS && slot >= 0 && slot < SAS_SLOTS;
}

// A name element holds at most 64 bytes; one without a terminator (a
// careless owner) is compared over those 64 bytes only and never matches.
bool sas_name_matches(const char* element, const char* name) {
  if (element[0] == '\0') return false;
  std::size_t length = strnlen(element, SAS_NAME_STRIDE);
  return length < SAS_NAME_STRIDE && std::strcmp(element, name) == 0;
}

int setupSharedMem(int block) {
  char name[14];
  std::snprintf(name, sizeof name, "%s%d", "MemSASBases", block);
  MemSASBases[block] = getNetIntMem(name);
  std::snprintf(name, sizeof name, "%s%d", "MemSASNames", block);
  MemSASNames[block] = getNetStringMem(name);
  return (MemSASBases[block] && MemSASNames[block]) ? 0 : -1;
}

// Last block to search. A value above the 100 blocks the tables hold is
// refused: the search stops at block 99, and the operator is told once per
// distinct value.
int sas_last_block() {
  int last = *pMemSASBlock;
  if (last < SAS_MAX_BLOCKS) return last;
  if (last != sas_refused_block) {
    std::fprintf(stderr, "readFullSlot: MemSASBlock %d refused (at most %d); searching blocks 0 to %d\n",
                 last, SAS_MAX_BLOCKS - 1, SAS_MAX_BLOCKS - 1);
    sas_refused_block = last;
  }
  return SAS_MAX_BLOCKS - 1;
}

void sas_unmap(const char* name, void* address, std::uint32_t length) {
  smem_create(name, address, length, SMEM_UNMAP);
}

void* memGetMem(const char* name, int length, int block, int slot) {
  if (!name || !sas_slot_valid(block, slot) || length <= 0) return nullptr;
  void*& saved = specAddresses[block][slot];
  if (saved) {
    sas_trace("Deleting previous mapping\n");
    sas_unmap(name, saved, specLengths[block][slot]);
    saved = nullptr;
  }
  sas_trace("Creating new mapping\n");
  errno = 0;
  // smem_get also refuses an object shorter than the registered length,
  // whose tail would fault on first use.
  void* address = smem_get(name, static_cast<std::uint32_t>(length), SAS_MAP_FLAGS);
  if (!address) {
    sys_perrorf("Couldn't find shared memory for %s", name);
  }
  saved = address;
  specLengths[block][slot] = address ? static_cast<std::uint32_t>(length) : 0;
  sas_trace("\t => 0x%p\n", address);
  return address;
}

}  // namespace

int readFullSlot(const char* name, int* block, int* slot) {
  SasGuard guard(sas_lock);
  sas_trace_setup();
  sas_trace("Searching for %s\n", name);
  bool report = block && slot;
  if (report) *block = *slot = -1;
  if (!pMemSASBlock) pMemSASBlock = getNetIntMem("MemSASBlock");
  if (!pMemSASBlock) return -1;
  int last = sas_last_block();
  sas_trace("Checking %d block%s of names\n", last + 1, last == 0 ? "" : "s");
  for (int b = 0; b <= last; b++) {
    if ((!MemSASBases[b] || !MemSASNames[b]) && setupSharedMem(b) != 0) return -1;
    sas_trace("block %d", b);
    int match = -1;
    for (int s = 0; s < SAS_SLOTS && match < 0; s++) {
      sas_trace(".");
      if (sas_name_matches(MemSASNames[b] + SAS_NAME_STRIDE * s, name)) match = s;
    }
    sas_trace("\n");
    if (match >= 0) {
      if (report) {
        *block = b;
        *slot = match;
      }
      int length = MemSASBases[b][SAS_INT_STRIDE * match];
      sas_trace("Found a match at %d, len = %d (0x%x) bytes\n", match, length, static_cast<unsigned>(length));
      return length;
    }
    sas_trace("No matching spectrum\n");
  }
  return -1;
}

bool sasNodeObjectName(const char* name) { return shmobj_kind(name) != ShmobjKind::Other; }

void* sasGetSpecMem(const char* name) {
  SasGuard guard(sas_lock);
  sas_trace_setup();
  sas_trace("sasGetSpecMem: %s\n", name);
  if (sasNodeObjectName(name)) {
    sas_trace("sasGetSpecMem: %s is one of the node's own objects, not a spectrum\n", name);
    return nullptr;
  }
  int block = -1;
  int slot = -1;
  int length = readFullSlot(name, &block, &slot);
  void* address = length > 0 ? memGetMem(name, length, block, slot) : nullptr;
  sas_trace("sasGetSpecMem: address = 0x%p\n", address);
  return address;
}

int sasGetSpecLen(const char* name) {
  SasGuard guard(sas_lock);
  sas_trace_setup();
  sas_trace("sasGetSpecLen: %s\n", name);
  int length = readFullSlot(name, nullptr, nullptr);
  sas_trace("sasGetSpecLen: length = %d (0x%x) bytes\n", length, static_cast<unsigned>(length));
  return length;
}

void sasReleaseSpecMem(const char* name, void* address) {
  SasGuard guard(sas_lock);
  sas_trace_setup();
  sas_trace("sasReleaseSpecMem: %s, address: 0x%p\n", name, address);
  int block = -1;
  int slot = -1;
  int length = readFullSlot(name, &block, &slot);
  // The saved mapping is unmapped over the length it was mapped with.
  std::uint32_t unmap_length = static_cast<std::uint32_t>(length);
  if (sas_slot_valid(block, slot)) {
    void*& saved = specAddresses[block][slot];
    if (saved != address)
      sas_trace("Warning: address 0x%p != saved address 0x%p\n", address, saved);
    else if (saved)
      unmap_length = specLengths[block][slot];
    saved = nullptr;
    specLengths[block][slot] = 0;
  }
  if (length <= 0) {
    sas_trace("No memory found for %s\n", name);
    return;
  }
  errno = 0;
  sas_unmap(name, address, unmap_length);
  sas_trace("sasReleaseSpecMem: memory now released\n");
}

void* sasMapPrivate(const char* name, int* bytes) {
  SasGuard guard(sas_lock);
  *bytes = 0;
  if (sasNodeObjectName(name)) return nullptr;
  int length = readFullSlot(name, nullptr, nullptr);
  if (length <= 0) return nullptr;
  void* address = smem_get(name, static_cast<std::uint32_t>(length), SAS_MAP_FLAGS);
  if (address) *bytes = length;
  return address;
}

void sasUnmapPrivate(const char* name, void* address, int bytes) {
  if (address && bytes > 0) sas_unmap(name, address, static_cast<std::uint32_t>(bytes));
}

int sasRegistryViews(int block, char** names, int** lengths) {
  SasGuard guard(sas_lock);
  if (block < 0 || block >= SAS_MAX_BLOCKS) return -1;
  if ((!MemSASBases[block] || !MemSASNames[block]) && setupSharedMem(block) != 0) return -1;
  *names = MemSASNames[block];
  *lengths = MemSASBases[block];
  return 0;
}

int* sasRegistryBlockView() {
  if (!pMemSASBlock) pMemSASBlock = getNetIntMem("MemSASBlock");
  return pMemSASBlock;
}
