// NetVar store: named, typed variables shared by every process on the node.
//
// Each variable is a shared-memory object "NetVar_<name>" of 4048 bytes:
//
//   offset  size  content
//   0       16    lock: process-shared counting semaphore (core/psem.h), initial value 1
//   16      4032  data area: 504 scalar slots of 8 bytes, 63 string slots of
//                 64 bytes, or 4032 bytes, according to the type code of the access
//
// A scalar sits at the start of its 8-byte slot in its natural width, in host
// order (segments are shared only on one node). A missing variable is created,
// zero-filled, by its first access. The by-name calls map and unmap the object
// on every call (set-up, commands, tools); hot paths take a memory view once
// and read and write single aligned words through it without the lock.
#pragma once

#include <cstdint>

constexpr int NETVAR_SEGMENT_SIZE = 4048;
constexpr int NETVAR_DATA_OFFSET = 16;
constexpr int NETVAR_DATA_SIZE = NETVAR_SEGMENT_SIZE - NETVAR_DATA_OFFSET;

enum NetVarType : int {
  NETVAR_FLOAT = 1,
  NETVAR_DOUBLE = 2,
  NETVAR_INT = 3,
  NETVAR_UINT = 4,
  NETVAR_LONG = 5,
  NETVAR_ULONG = 6,
  NETVAR_SHORT = 7,
  NETVAR_USHORT = 8,
  NETVAR_CHAR = 9,
  NETVAR_UCHAR = 10,
  NETVAR_STRING = 11,
  NETVAR_BLOCK = 12,
};

// Elements a data area holds for a type code: 504 scalars, 63 strings or
// 4032 bytes; 0 for an unknown code.
int netVarElements(int type);

// Process-wide trace switch; non-zero prints every operation's trace lines.
extern int TraceNetVar;

// --- Segments ------------------------------------------------------------
// A view is the address of one mapping of a segment (segment offset 0).
void* initNetVar(const char* name);
void* getNetVar(const char* name);
int claimNetVar(void* view);
int postNetVar(void* view);
int unmapNetVar(void* view);
int assignNetVarMem(void* view, int index, int count, const void* source, int type);
int readNetVarMem(void* view, int index, int count, void* destination, int type);
int assignNetVar(const char* name, int index, int count, const void* source, int type);
int readNetVar(const char* name, int index, int count, void* destination, int type);
int releaseNetVar(const char* name);
int freeNetVar(const char* name);
void* getNetVarMem(const char* name);
int freeNetVarMem(const char* name, void* view);

// --- Typed access by name (assignment fills count elements with the one value)
int assignNetFloat(const char* name, int index, int count, float value);
int assignNetDouble(const char* name, int index, int count, double value);
int assignNetInt(const char* name, int index, int count, int value);
int assignNetUInt(const char* name, int index, int count, unsigned int value);
int assignNetLong(const char* name, int index, int count, std::int32_t value);
int assignNetULong(const char* name, int index, int count, std::uint32_t value);
int assignNetShort(const char* name, int index, int count, short value);
int assignNetUShort(const char* name, int index, int count, unsigned short value);
int assignNetChar(const char* name, int index, int count, char value);
int assignNetUChar(const char* name, int index, int count, unsigned char value);
int assignNetString(const char* name, int index, int count, const char* value);
int assignNetBlock(const char* name, int index, int count, unsigned char value);

int readNetFloat(const char* name, int index, int count, float* destination);
int readNetDouble(const char* name, int index, int count, double* destination);
int readNetInt(const char* name, int index, int count, int* destination);
int readNetUInt(const char* name, int index, int count, unsigned int* destination);
int readNetLong(const char* name, int index, int count, std::int32_t* destination);
int readNetULong(const char* name, int index, int count, std::uint32_t* destination);
int readNetShort(const char* name, int index, int count, short* destination);
int readNetUShort(const char* name, int index, int count, unsigned short* destination);
int readNetChar(const char* name, int index, int count, char* destination);
int readNetUChar(const char* name, int index, int count, unsigned char* destination);
int readNetString(const char* name, int index, int count, char* destination);
int readNetBlock(const char* name, int index, int count, unsigned char* destination);

// --- Typed access through a view (locked) ---------------------------------
int assignNetIntMem(void* view, int index, int count, int value);
int assignNetStringMem(void* view, int index, int count, const char* value);
int assignNetBlockMem(void* view, int index, int count, const unsigned char* value);
int readNetIntMem(void* view, int index, int count, int* destination);
int readNetStringMem(void* view, int index, int count, char* destination);
int readNetBlockMem(void* view, int index, int count, unsigned char* destination);

// --- Memory views (unlocked, kept for the life of the process) ------------
// By name: each maps the variable afresh and never unmaps it.
int* getNetIntArrayMem(const char* name, int index);
short* getNetShortArrayMem(const char* name, int index);
char* getNetStringArrayMem(const char* name, int index);
unsigned char* getNetBlockArrayMem(const char* name, int index);
int* getNetIntMem(const char* name);
short* getNetShortMem(const char* name);
char* getNetStringMem(const char* name);
unsigned char* getNetBlockMem(const char* name);

// On a given view: address arithmetic only. Element i of an int or short view
// is 8*i bytes after element 0.
int* getNetIntIndexMem(void* view, int index);
short* getNetShortIndexMem(void* view, int index);
char* getNetStringIndexMem(void* view, int index);
unsigned char* getNetBlockIndexMem(void* view, int index);
