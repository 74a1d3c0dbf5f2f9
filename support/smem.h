// Mapping primitives: physical memory through "/dev/mem" (smem_create) and
// POSIX shared-memory objects by name (smem_get, smem_remove), for the VME
// windows (vlib) and the spectrum store.
//
// Flags: 1 read, 2 write (3 both), 8 attach only (never create),
// 0x10 unmap instead of map (smem_create).
//
// The merger's build (vlib_profile, vlib.h) maps exactly the size asked at a
// page-aligned physical address, prints the progress of smem_get, and
// reports a missing object from smem_remove as a failure.
#pragma once

#include <cstdint>

constexpr unsigned SMEM_READ = 0x1;
constexpr unsigned SMEM_WRITE = 0x2;
constexpr unsigned SMEM_ATTACH = 0x8;
constexpr unsigned SMEM_UNMAP = 0x10;

// Maps size bytes of physical memory at address; returns the mapping plus
// (address & 0xFFF). With SMEM_UNMAP, address is a pointer returned earlier
// and the pages under it are unmapped (result null; a null address unmaps
// nothing). The label names the mapping in messages only.
void* smem_create(const char* label, void* address, std::uint32_t size, unsigned flags);
// Attaches (or, without SMEM_ATTACH, creates with that size) the shared-memory
// object name (at most 254 characters, no leading slash). An existing object
// keeps its size and contents; one smaller than size is refused (null), since
// touching past its end would fault.
void* smem_get(const char* name, std::uint32_t size, unsigned flags);
// Removes the object; a missing object counts as success.
int smem_remove(const char* name);
