// Spectrum registry: find a live spectrum by name, map it, report its length
// and unmap it again.
//
// A spectrum is a shared-memory object named by the spectrum's name, an array
// of 32-bit unsigned channels in host order (spectra are shared only on one
// node, like NetVars). Which spectra exist is said by a registry of NetVars:
//
//   NetVar             type    elements  content
//   MemSASBlock        int     0         last block in use; blocks 0..this are searched
//   MemSASNames<b>     string  0-62      spectrum names of block b (0-99); "" = free slot
//   MemSASBases<b>     int     0-62      byte length of the spectrum in the same slot
//   specMemDebug       int     0         trace switch of this module
//
// A slot is (block b, element s). The acquisition programs only read the
// registry and attach to existing objects; the owner of the spectra (sasctl
// on this project's nodes) creates objects and fills the registry.
#pragma once

constexpr int SAS_MAX_BLOCKS = 100;
constexpr int SAS_SLOTS = 63;     // names of 64 bytes fill a NetVar data area
constexpr int SAS_NAME_MAX = 63;  // characters of a spectrum name

// The node's own shared-memory objects live beside the spectra under the
// same kind of name (core/shmobj.h lists them: NetVars, the simulated node,
// the merger's input buffers, the VME test spaces, the task lock). A
// spectrum of such a name would be that object: filling it would write into
// VME memory or a NetVar's lock. true for those names.
bool sasNodeObjectName(const char* name);

// Address of the mapped spectrum, or null when the name is not registered,
// names one of the node's own objects (above), its registered length is 0
// or the object cannot be mapped. Mapping the same
// spectrum again unmaps this process's previous mapping of it.
void* sasGetSpecMem(const char* name);
// Registered byte length; -1 when the name is not registered or the
// registry cannot be read.
int sasGetSpecLen(const char* name);
// Unmaps a spectrum mapped by sasGetSpecMem.
void sasReleaseSpecMem(const char* name, void* address);
// A mapping of the caller's own, which no sasGetSpecMem or sasReleaseSpecMem
// of the process replaces or unmaps: for a thread that keeps reading a
// spectrum while another gets and releases it. Null (bytes 0) as for
// sasGetSpecMem; bytes receives the mapped length.
void* sasMapPrivate(const char* name, int* bytes);
void sasUnmapPrivate(const char* name, void* address, int bytes);

// Registered length of the first slot (in block, then slot order) holding
// name, or -1; the slot found, or (-1, -1), is stored through block and slot
// when both are given.
int readFullSlot(const char* name, int* block, int* slot);

// --- For the owner of the registry ---------------------------------------
// Views of block b's names NetVar (element 0; element s is 64 * s bytes on)
// and lengths NetVar (element 0; element s is 8 * s bytes on), made once per
// process. 0, or -1 when b is out of range or a view cannot be made.
int sasRegistryViews(int block, char** names, int** lengths);
// View of MemSASBlock, or null.
int* sasRegistryBlockView();
