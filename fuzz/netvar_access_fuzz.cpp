// NetVar element access with any name, index, count and type code, by name
// and through a view (or none). A refused access must change nothing and
// write nothing into the caller's buffer beyond what it asked for; an
// accepted one must read back what it wrote. The caller's buffers are
// exactly as large as the count asks, so a write past them is a fault.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzkit.h"
#include "netvar/netVar.h"

namespace {

[[noreturn]] void fail(const char* what, int type, int index, int count) {
  std::fprintf(stderr, "netvar_access: %s (type %d, index %d, count %d)\n", what, type, index, count);
  std::abort();
}

// Bytes one element of a type takes in the caller's buffer when read.
std::size_t element_bytes(int type) {
  switch (type) {
    case NETVAR_DOUBLE: return 8;
    case NETVAR_FLOAT: case NETVAR_INT: case NETVAR_UINT: case NETVAR_LONG: case NETVAR_ULONG: return 4;
    case NETVAR_SHORT: case NETVAR_USHORT: return 2;
    case NETVAR_CHAR: case NETVAR_UCHAR: case NETVAR_BLOCK: return 1;
    case NETVAR_STRING: return 64;
    default: return 0;
  }
}

int limit(int type) { return type == NETVAR_STRING ? 63 : type == NETVAR_BLOCK ? NETVAR_DATA_SIZE : 504; }

// Index and count: mostly near the edges of the area, sometimes anything.
int pick(FuzzInput& in, int type) {
  switch (in.u8() % 4) {
    case 0: return static_cast<int>(in.u32());
    case 1: return limit(type) - static_cast<int>(in.u8() % 4);
    default: return static_cast<int>(in.u16() % 600) - 40;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string name = in.flag() ? in.text(220) : std::string("FuzzVar");
  TraceNetVar = in.u8() == 0x5A;
  void* view = getNetVar(name.c_str());
  std::vector<unsigned char> before(NETVAR_DATA_SIZE);

  for (int op = 0; op < 8 && in.left() > 0; ++op) {
    const int type = static_cast<int>(in.u8() % 15) - 1;  // the 12 codes and a few unknown ones
    const int index = pick(in, type);
    const int count = pick(in, type);
    const bool by_name = in.flag();
    const bool write = in.flag();
    const bool in_range = index >= 0 && index < limit(type) && count >= 0 && count <= limit(type) - index;
    const std::size_t room = in_range ? element_bytes(type) * static_cast<std::size_t>(count) : 0;
    if (view) std::memcpy(before.data(), static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET, before.size());

    int rc;
    std::vector<unsigned char> value = in.bytes(8);
    std::string text = in.text(80);
    if (write) {
      const void* source = type == NETVAR_STRING ? static_cast<const void*>(text.c_str()) : value.data();
      rc = by_name ? assignNetVar(name.c_str(), index, count, source, type)
                   : assignNetVarMem(view, index, count, source, type);
    } else {
      std::vector<unsigned char> out(room);
      rc = by_name ? readNetVar(name.c_str(), index, count, out.data(), type)
                   : readNetVarMem(view, index, count, out.data(), type);
    }
    const bool known = element_bytes(type) > 0;
    if (rc == 0 && !(in_range && known)) fail("access outside the area accepted", type, index, count);
    if (rc != 0 && view && std::memcmp(before.data(), static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET,
                                       before.size()) != 0)
      fail("refused access changed the variable", type, index, count);
    if (rc == 0 && write && type == NETVAR_INT && count > 0) {
      int back = 0;
      if (readNetVarMem(view, index + count - 1, 1, &back, NETVAR_INT) != 0 ||
          std::memcmp(&back, value.data(), sizeof back) != 0)
        fail("int written is not read back", type, index, count);
    }
  }
  // Address arithmetic only: out-of-range indices must give null.
  const int index = static_cast<int>(in.u32());
  if ((index < 0 || index > 503) && (getNetIntIndexMem(view, index) || getNetShortIndexMem(view, index)))
    fail("index view outside the area", NETVAR_INT, index, 1);
  if ((index < 0 || index > 62) && getNetStringIndexMem(view, index)) fail("index view outside", NETVAR_STRING, index, 1);
  if ((index < 0 || index > 4031) && getNetBlockIndexMem(view, index)) fail("index view outside", NETVAR_BLOCK, index, 1);

  if (view) unmapNetVar(view);
  TraceNetVar = 0;
  fuzzkit_remove_objects("NetVar_");
  return 0;
}
