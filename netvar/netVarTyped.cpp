// NetVar typed access: one wrapper per element type over the segment
// operations, and the memory views that hot paths keep for the life of the
// process. No logic beyond choosing the type code and narrowing the value.
#include "netvar/netVar.h"

namespace {

// Scalar writes pass the address of a local holding the value at its width.
template <typename T>
int netvar_assign(const char* name, int index, int count, T value, int type) {
  // The value is passed by the address of this local, so assignNetVar copies only the type's width
  // from it into each of count slots; for NETVAR_BLOCK the one byte is spread over count bytes.
  // E.g. assignNetShort(n, 2, 3, 7) writes 2 bytes of 7 at data offsets 16, 24 and 32.
  return assignNetVar(name, index, count, &value, type);
}

// Offsets count from the data area, 16 bytes past the lock at the view's start: string element 2
// is at view + 16 + 128 = view + 144.
unsigned char* netvar_element(void* view, int offset) {
  return static_cast<unsigned char*>(view) + NETVAR_DATA_OFFSET + offset;
}

// Maps the variable afresh and points at element index (never unmapped, so
// the index is checked before mapping: a refused index must not leave a
// mapping nobody can release).
unsigned char* netvar_map_element(const char* name, int index, int last, int stride) {
  // A refused index gives nullptr without setting errno.
  if (index < 0 || index > last) return nullptr;
  // A missing variable is created zero-filled here, and a half-made one may be waited on for up to
  // 2 seconds; the returned pointer is the only trace of this mapping.
  void* view = getNetVar(name);
  if (!view) return nullptr;
  return netvar_element(view, stride * index);
}

// Only address arithmetic on a view the caller already holds: nothing is mapped and no lock is
// taken, so a null view or an index past last gives nullptr.
unsigned char* netvar_index_element(void* view, int index, int last, int stride) {
  if (!view || index < 0 || index > last) return nullptr;
  return netvar_element(view, stride * index);
}

}  // namespace

int assignNetFloat(const char* n, int i, int c, float v) { return netvar_assign(n, i, c, v, NETVAR_FLOAT); }
int assignNetDouble(const char* n, int i, int c, double v) { return netvar_assign(n, i, c, v, NETVAR_DOUBLE); }
int assignNetInt(const char* n, int i, int c, int v) { return netvar_assign(n, i, c, v, NETVAR_INT); }
int assignNetUInt(const char* n, int i, int c, unsigned v) { return netvar_assign(n, i, c, v, NETVAR_UINT); }
int assignNetLong(const char* n, int i, int c, std::int32_t v) { return netvar_assign(n, i, c, v, NETVAR_LONG); }
int assignNetULong(const char* n, int i, int c, std::uint32_t v) { return netvar_assign(n, i, c, v, NETVAR_ULONG); }
int assignNetShort(const char* n, int i, int c, short v) { return netvar_assign(n, i, c, v, NETVAR_SHORT); }
int assignNetUShort(const char* n, int i, int c, unsigned short v) { return netvar_assign(n, i, c, v, NETVAR_USHORT); }
int assignNetChar(const char* n, int i, int c, char v) { return netvar_assign(n, i, c, v, NETVAR_CHAR); }
int assignNetUChar(const char* n, int i, int c, unsigned char v) { return netvar_assign(n, i, c, v, NETVAR_UCHAR); }
// The string itself is the source: up to 63 of its characters, plus a terminator, go into each of
// count 64-byte slots.
int assignNetString(const char* n, int i, int c, const char* v) { return assignNetVar(n, i, c, v, NETVAR_STRING); }
int assignNetBlock(const char* n, int i, int c, unsigned char v) { return netvar_assign(n, i, c, v, NETVAR_BLOCK); }

// A destination takes count elements packed at the type's width, not at 8-byte spacing; a string
// read stores each string with its terminator back to back, so it may need up to 64 * count bytes.
int readNetFloat(const char* n, int i, int c, float* d) { return readNetVar(n, i, c, d, NETVAR_FLOAT); }
int readNetDouble(const char* n, int i, int c, double* d) { return readNetVar(n, i, c, d, NETVAR_DOUBLE); }
int readNetInt(const char* n, int i, int c, int* d) { return readNetVar(n, i, c, d, NETVAR_INT); }
int readNetUInt(const char* n, int i, int c, unsigned* d) { return readNetVar(n, i, c, d, NETVAR_UINT); }
int readNetLong(const char* n, int i, int c, std::int32_t* d) { return readNetVar(n, i, c, d, NETVAR_LONG); }
int readNetULong(const char* n, int i, int c, std::uint32_t* d) { return readNetVar(n, i, c, d, NETVAR_ULONG); }
int readNetShort(const char* n, int i, int c, short* d) { return readNetVar(n, i, c, d, NETVAR_SHORT); }
int readNetUShort(const char* n, int i, int c, unsigned short* d) { return readNetVar(n, i, c, d, NETVAR_USHORT); }
int readNetChar(const char* n, int i, int c, char* d) { return readNetVar(n, i, c, d, NETVAR_CHAR); }
int readNetUChar(const char* n, int i, int c, unsigned char* d) { return readNetVar(n, i, c, d, NETVAR_UCHAR); }
int readNetString(const char* n, int i, int c, char* d) { return readNetVar(n, i, c, d, NETVAR_STRING); }
int readNetBlock(const char* n, int i, int c, unsigned char* d) { return readNetVar(n, i, c, d, NETVAR_BLOCK); }

// These take the view's lock but skip mapping and unmapping, so they suit a view kept for many
// calls.
int assignNetIntMem(void* v, int i, int c, int value) { return assignNetVarMem(v, i, c, &value, NETVAR_INT); }
int assignNetStringMem(void* v, int i, int c, const char* s) { return assignNetVarMem(v, i, c, s, NETVAR_STRING); }
// Only the first byte at p is used, as the fill value for count bytes.
int assignNetBlockMem(void* v, int i, int c, const unsigned char* p) { return assignNetVarMem(v, i, c, p, NETVAR_BLOCK); }
int readNetIntMem(void* v, int i, int c, int* d) { return readNetVarMem(v, i, c, d, NETVAR_INT); }
int readNetStringMem(void* v, int i, int c, char* d) { return readNetVarMem(v, i, c, d, NETVAR_STRING); }
int readNetBlockMem(void* v, int i, int c, unsigned char* d) { return readNetVarMem(v, i, c, d, NETVAR_BLOCK); }

int* getNetIntArrayMem(const char* name, int index) {
  // Each int sits at the start of its 8-byte slot, so index 3 gives view + 16 + 24, and the next
  // element is two ints further on.
  return reinterpret_cast<int*>(netvar_map_element(name, index, 503, 8));
}
short* getNetShortArrayMem(const char* name, int index) {
  return reinterpret_cast<short*>(netvar_map_element(name, index, 503, 8));
}
char* getNetStringArrayMem(const char* name, int index) {
  // A 64-byte string slot holds at most 63 characters and its terminator.
  return reinterpret_cast<char*>(netvar_map_element(name, index, 62, 64));
}
unsigned char* getNetBlockArrayMem(const char* name, int index) { return netvar_map_element(name, index, 4031, 1); }

// Index 0 always passes the check, so these fail only when mapping fails.
int* getNetIntMem(const char* name) { return getNetIntArrayMem(name, 0); }
short* getNetShortMem(const char* name) { return getNetShortArrayMem(name, 0); }
char* getNetStringMem(const char* name) { return getNetStringArrayMem(name, 0); }
unsigned char* getNetBlockMem(const char* name) { return getNetBlockArrayMem(name, 0); }

// The same strides and last indices as the by-name views, applied to the caller's view.
int* getNetIntIndexMem(void* view, int index) {
  return reinterpret_cast<int*>(netvar_index_element(view, index, 503, 8));
}
short* getNetShortIndexMem(void* view, int index) {
  return reinterpret_cast<short*>(netvar_index_element(view, index, 503, 8));
}
char* getNetStringIndexMem(void* view, int index) {
  return reinterpret_cast<char*>(netvar_index_element(view, index, 62, 64));
}
// Every byte of the data area is addressable: index 4031 is its last byte.
unsigned char* getNetBlockIndexMem(void* view, int index) { return netvar_index_element(view, index, 4031, 1); }
