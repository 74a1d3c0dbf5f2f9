// Shared-memory object helper; see shmobj.h.
#include "core/shmobj.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Builds the path to open: "<dir>/<name>" or "/<name>". False (errno set)
// when the name is empty, too long or contains a slash.
bool shmobj_path(const char* name, char (&path)[PATH_MAX]) {
  // A slash is refused so that the name stays one path component under either backend; this check
  // comes before the length check, so an empty name gets EINVAL, not ENAMETOOLONG.
  size_t len = std::strlen(name);
  if (len == 0 || std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return false;
  }
  // The limit covers the name alone, so a long directory can still overflow PATH_MAX; that case is
  // caught after formatting.
  if (len > static_cast<size_t>(SHMOBJ_NAME_MAX)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const char* dir = shmobj_dir();
  int n = dir ? std::snprintf(path, sizeof path, "%s/%s", dir, name)
              : std::snprintf(path, sizeof path, "/%s", name);
  // snprintf returns the length it would have written, so n at or above sizeof path means the path
  // was cut short, for example a 4090-byte directory plus a 10-byte name.
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

}  // namespace

const char* shmobj_dir() {
  const char* dir = std::getenv("VXDAQ_SHM_DIR");
  // An empty VXDAQ_SHM_DIR counts as unset, so the shm_open backend is used.
  return (dir && *dir) ? dir : nullptr;
}

int shmobj_open(const char* name, int oflag, mode_t mode) {
  char path[PATH_MAX];
  if (!shmobj_path(name, path)) return -1;
  // Only the plain-file backend needs O_CLOEXEC added; shm_open already sets close-on-exec on its
  // descriptor.
  if (shmobj_dir()) return open(path, oflag | O_CLOEXEC, mode);
  return shm_open(path, oflag, mode);
}

int shmobj_unlink(const char* name) {
  char path[PATH_MAX];
  if (!shmobj_path(name, path)) return -1;
  if (shmobj_dir()) return unlink(path);
  return shm_unlink(path);
}

const char* shmobj_location() {
  const char* dir = shmobj_dir();
  return dir ? dir : "/dev/shm";
}

ShmobjKind shmobj_kind(const char* name) {
  const std::string_view n(name);
  struct Fixed {
    std::string_view name;
    ShmobjKind kind;
  };
  // Exact names are tried before the prefix rules.
  constexpr Fixed kFixed[] = {{"SimNode", ShmobjKind::Simulated},    {"SimRAM", ShmobjKind::Simulated},
                              {"SimVME_A16", ShmobjKind::Simulated}, {"SimVME_A24", ShmobjKind::Simulated},
                              {"SimVME_A32", ShmobjKind::Simulated}, {"asp_DataCounters", ShmobjKind::Buffer},
                              {"A16Space", ShmobjKind::TestSpace},   {"A24Space", ShmobjKind::TestSpace},
                              {"A32Space", ShmobjKind::TestSpace},   {"VXIlockSem", ShmobjKind::Lock}};
  for (const Fixed& f : kFixed) {
    if (n == f.name) return f.kind;
  }
  if (n.starts_with("NetVar_")) return ShmobjKind::NetVar;
  if (n.starts_with("SimDev_")) return ShmobjKind::Simulated;
  // asp<n>_Data: n decimal
  if (n.size() > 8 && n.starts_with("asp") && n.ends_with("_Data")) {
    std::string_view digits = n.substr(3, n.size() - 8);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) return ShmobjKind::Buffer;
  }
  return ShmobjKind::Other;
}

const char* shmobj_kind_name(ShmobjKind kind) {
  switch (kind) {
    case ShmobjKind::NetVar: return "netvar";
    case ShmobjKind::Simulated: return "simulated";
    case ShmobjKind::Buffer: return "buffer";
    case ShmobjKind::TestSpace: return "test space";
    case ShmobjKind::Lock: return "lock";
    // Breaking out lets the final return also cover values outside the enum.
    case ShmobjKind::Other: break;
  }
  return "other";
}
