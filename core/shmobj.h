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
