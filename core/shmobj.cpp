// Shared-memory object helper; see shmobj.h.
#include "core/shmobj.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Builds the path to open: "<dir>/<name>" or "/<name>". False (errno set)
// when the name is empty, too long or contains a slash.
bool shmobj_path(const char* name, char (&path)[PATH_MAX]) {
  size_t len = std::strlen(name);
  if (len == 0 || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  if (len > static_cast<size_t>(SHMOBJ_NAME_MAX)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const char* dir = shmobj_dir();
  int n = dir ? std::snprintf(path, sizeof path, "%s/%s", dir, name)
              : std::snprintf(path, sizeof path, "/%s", name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

const char* shmobj_dir() {
  const char* dir = std::getenv("VXDAQ_SHM_DIR");
  return (dir && *dir) ? dir : nullptr;
}

int shmobj_open(const char* name, int oflag, mode_t mode) {
  char path[PATH_MAX];
  if (!shmobj_path(name, path)) return -1;
  if (shmobj_dir()) return open(path, oflag | O_CLOEXEC, mode);
  return shm_open(path, oflag, mode);
}

int shmobj_unlink(const char* name) {
  char path[PATH_MAX];
  if (!shmobj_path(name, path)) return -1;
  if (shmobj_dir()) return unlink(path);
  return shm_unlink(path);
}
