// Registry lookup with arbitrary registry contents: MemSASBlock any value,
// names of any bytes (with or without their zero byte), lengths of any
// value, objects shorter or longer than their registered length. A spectrum
// handed out must be usable over its whole registered length: every channel
// is read and written, so a mapping shorter than that is a fault here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "support/smem.h"

namespace {

constexpr int kBlocks = 3;  // blocks the input fills (the rest stay empty)
constexpr int kObjects = 4;
constexpr std::uint32_t kMaxObject = 1 << 16;

char* names[kBlocks];
int* lengths[kBlocks];
int* last_block;
int* debug;

// A registered name may be that of any object of the node; the harness
// leaves the NetVars and the logger sink it stands on alone.
bool own_object(const std::string& name) { return !name.empty() && !name.starts_with("NetVar_") && name != "logger"; }

void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "spec_registry: %s (%s)\n", what, name.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  for (int b = 0; b < kBlocks; ++b) {
    if (sasRegistryViews(b, &names[b], &lengths[b]) != 0) std::abort();
  }
  last_block = sasRegistryBlockView();
  debug = getNetIntMem("specMemDebug");
  if (!last_block || !debug) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  *last_block = static_cast<int>(in.u32());
  *debug = in.u8() == 0x7F;
  for (int b = 0; b < kBlocks; ++b) {
    std::memset(names[b], 0, NETVAR_DATA_SIZE);
    std::memset(lengths[b], 0, NETVAR_DATA_SIZE);
  }
  // Slots: (block, slot, name bytes, length); the name may fill all 64
  // bytes of its element.
  const int slots = in.u8() % 8;
  std::string wanted[8];
  for (int i = 0; i < slots; ++i) {
    const int b = in.u8() % kBlocks;
    const int s = in.u8() % SAS_SLOTS;
    const std::size_t n = in.u8() % 65;
    const std::vector<std::uint8_t> bytes = in.bytes(n);
    if (n > 0) std::memcpy(names[b] + 64 * s, bytes.data(), n);
    lengths[b][2 * s] = static_cast<int>(in.u32());
    wanted[i] = std::string(names[b] + 64 * s, strnlen(names[b] + 64 * s, 64));
  }
  // Objects of some of those names, of any size.
  for (int i = 0; i < kObjects && i < slots; ++i) {
    const std::uint32_t object_size = in.u32() % kMaxObject;
    if (object_size > 0 && own_object(wanted[i])) {
      if (void* p = smem_get(wanted[i].c_str(), object_size, SMEM_READ | SMEM_WRITE))
        smem_create(wanted[i].c_str(), p, object_size, SMEM_UNMAP);
    }
  }
  std::string lookup = in.flag() || slots == 0 ? in.text(80) : wanted[in.u8() % slots];

  int block = -2, slot = -2;
  const int length = readFullSlot(lookup.c_str(), &block, &slot);
  if (length == -1 ? false : (block < 0 || block >= SAS_MAX_BLOCKS || slot < 0 || slot >= SAS_SLOTS))
    fail("found outside the registry", lookup);
  if (sasGetSpecLen(lookup.c_str()) != length) fail("two lengths for one name", lookup);

  auto* channels = static_cast<volatile unsigned char*>(sasGetSpecMem(lookup.c_str()));
  if (channels) {
    if (length <= 0) fail("mapped without a length", lookup);
    const int step = own_object(lookup) ? 1 : 0;
    for (int i = 0; i < length; i += 512) channels[i] = static_cast<unsigned char>(channels[i] + step);
    channels[length - 1] = static_cast<unsigned char>(channels[length - 1] + step);
  }
  sasReleaseSpecMem(lookup.c_str(), const_cast<unsigned char*>(channels));
  for (int i = 0; i < kObjects && i < slots; ++i)
    if (own_object(wanted[i])) smem_remove(wanted[i].c_str());
  return 0;
}
