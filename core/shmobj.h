// Shared-memory objects of the node: every POSIX shared-memory object the
// project creates (NetVars, spectra, test spaces, ASP buffers, simulated
// devices) is opened and removed through these two calls.
//
// When the environment variable VXDAQ_SHM_DIR is set, an object is a plain
// file in that directory (VXDAQ_SHM_DIR=/tmp/x makes "NetVar_EXEC_Action"
// the file /tmp/x/NetVar_EXEC_Action), so tests, CI and a running demo each
// see only their own objects. When it is unset, shm_open/shm_unlink are used
// with a leading "/" added to the name.
#pragma once

#include <sys/types.h>

// Longest object name accepted (without the leading "/" or directory).
constexpr int SHMOBJ_NAME_MAX = 200;

// Same contract as shm_open: a descriptor or -1 with errno set
// (ENAMETOOLONG for a name longer than SHMOBJ_NAME_MAX).
int shmobj_open(const char* name, int oflag, mode_t mode);

// Same contract as shm_unlink.
int shmobj_unlink(const char* name);

// The directory objects live in when VXDAQ_SHM_DIR is set, else null.
const char* shmobj_dir();

// The directory that holds the node's objects as files: VXDAQ_SHM_DIR when
// set, else the one where the system keeps shm_open's objects (/dev/shm).
const char* shmobj_location();

// What the project keeps under a given object name. Spectra take names of
// their own choosing, so only their registry tells them apart; every other
// object has a name fixed by the module that makes it:
//   NetVar     NetVar_<name>                      netvar/netVar
//   Simulated  SimNode, SimRAM, SimVME_A16/A24/A32,
//              SimDev_<device>                     sim/
//   Buffer     asp<n>_Data, asp_DataCounters       merger/mergeInput (and asp-emu)
//   TestSpace  A16Space, A24Space, A32Space        support/vlib (VME windows stood in for)
//   Lock       VXIlockSem                          support/taskMan
// A module that makes an object of a new name adds it here, so that the
// node's tools know it for the node's own (and never take another's).
enum class ShmobjKind { Other, NetVar, Simulated, Buffer, TestSpace, Lock };
ShmobjKind shmobj_kind(const char* name);
// "netvar", "simulated", "buffer", "test space", "lock", "other".
const char* shmobj_kind_name(ShmobjKind kind);
