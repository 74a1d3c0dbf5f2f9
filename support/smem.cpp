// Mapping primitives for the VME windows and the spectrum store; see smem.h.
// Physical memory goes through the device layer (vxdev.h), shared-memory
// objects through shmobj.h, so both honour the simulated node and
// VXDAQ_SHM_DIR.
#include "support/smem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shmobj.h"
#include "support/vlib.h"
#include "support/vxdev.h"

namespace {

// Page size used to round physical ranges in smem_create: the masks give a page's start and the
// offset within it.
constexpr std::uint64_t SMEM_PAGE = 0x1000;
// "/" + name + NUL must fit the 256-byte path buffer of the original.
constexpr std::size_t SMEM_NAME_MAX = 254;

bool smem_merger() { return vlib_profile == VlibProfile::merger; }

// With neither flag the object or memory is opened read-only.
int smem_open_access(unsigned flags) {
  if ((flags & SMEM_READ) && (flags & SMEM_WRITE)) return O_RDWR;
  if (flags & SMEM_WRITE) return O_WRONLY;
  return O_RDONLY;
}

int smem_protection(unsigned flags) {
  return ((flags & SMEM_READ) ? PROT_READ : 0) | ((flags & SMEM_WRITE) ? PROT_WRITE : 0);
}

bool smem_name_fits(const char* name) {
  if (std::strlen(name) <= SMEM_NAME_MAX) return true;
  errno = ENAMETOOLONG;
  return false;
}

// Maps exactly size bytes at a page-aligned physical address.
void* smem_create_merger(void* address, std::uint32_t size, unsigned flags) {
  if (flags & SMEM_UNMAP) {
    // A null address would unmap whatever lies at the bottom of the address
    // space (the program's own text, on some builds).
    if (address) vxdev_munmap(address, size);
    return nullptr;
  }
  vlib_install_windows();
  int fd = vxdev_open("/dev/mem", smem_open_access(flags));
  if (fd < 0) return nullptr;
  // The physical address is passed as the /dev/mem offset as given, not rounded, so it has to be
  // page-aligned here.
  void* p = vxdev_mmap(nullptr, size, smem_protection(flags), MAP_SHARED, fd,
                       static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address)));
  // The mapping stays after its descriptor is closed, so the descriptor is not kept.
  vxdev_close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

void* smem_create(const char* label, void* address, std::uint32_t size, unsigned flags) {
  (void)label;
  if (smem_merger()) return smem_create_merger(address, size, flags);
  std::uint64_t physical = reinterpret_cast<std::uintptr_t>(address);
  // Example: address 0x12345678 and size 0x100 give start 0x12345000 and end 0x12346000, so one
  // page is mapped and the pointer returned is the mapping plus 0x678.
  std::uint64_t start = physical & ~(SMEM_PAGE - 1);
  std::uint64_t end = (physical + size + SMEM_PAGE - 1) & ~(SMEM_PAGE - 1);
  if (flags & SMEM_UNMAP) {
    // Rounding the returned pointer down gives the mapping's start again, because the in-page
    // offset added below equals the physical one; end - start covers the same pages when size is
    // the one that was mapped.
    if (address) vxdev_munmap(reinterpret_cast<void*>(start), end - start);
    return nullptr;
  }
  vlib_install_windows();
  int fd = vxdev_open("/dev/mem", smem_open_access(flags));
  if (fd < 0) return nullptr;
  void* p = vxdev_mmap(nullptr, end - start, smem_protection(flags), MAP_SHARED, fd, static_cast<off_t>(start));
  // Saved so that close cannot replace mmap's errno before perror and the caller read it.
  int saved = errno;
  vxdev_close(fd);
  errno = saved;
  if (p == MAP_FAILED) {
    std::perror("smem_create mmap error");
    return nullptr;
  }
  return static_cast<char*>(p) + (physical & (SMEM_PAGE - 1));
}

void* smem_get(const char* name, std::uint32_t size, unsigned flags) {
  if (!smem_name_fits(name)) return nullptr;
  const bool merger = smem_merger();
  int access = smem_open_access(flags);
  if (merger) std::printf("opening /%s\n", name);
  int fd = shmobj_open(name, access, 0666);
  // Only a failed open without SMEM_ATTACH creates; with it, a missing object returns null.
  if (fd < 0 && !(flags & SMEM_ATTACH)) {
    if (merger) {
      std::perror("shm_open (reopen) failed");
      std::printf("creating /%s\n", name);
    }
    // O_EXCL makes a creator that loses a race with another process fail here and return null
    // rather than resize the other's object.
    fd = shmobj_open(name, access | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 && ftruncate(fd, size) != 0) {
      if (merger) std::perror("shm_open (create) failed");
      close(fd);
      return nullptr;
    }
  }
  if (fd < 0) return nullptr;
  struct stat st;
  // An existing object keeps its own size, so the check is needed; a failed fstat skips it.
  if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size) {
    std::fprintf(stderr, "smem_get: /%s holds %lld bytes, fewer than the %u asked for\n", name,
                 static_cast<long long>(st.st_size), size);
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, size, smem_protection(flags), MAP_SHARED, fd, 0);
  int saved = errno;
  close(fd);
  errno = saved;
  if (p == MAP_FAILED) {
    if (!merger) std::perror("smem_get mmap error");
    return nullptr;
  }
  return p;
}

int smem_remove(const char* name) {
  if (!smem_name_fits(name)) return -1;
  int result = shmobj_unlink(name);
  if (smem_merger()) return result;
  // Outside the merger's build, an object that is already missing (ENOENT) counts as success.
  return (result == 0 || errno == ENOENT) ? 0 : result;
}
