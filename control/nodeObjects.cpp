// The node's objects, listed and removed (see nodeObjects.h).
#include "control/nodeObjects.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include "core/shmobj.h"
#include "exec/dacqLife.h"
#include "spectra/sasOwner.h"
#include "support/msgDefineMessage.h"

namespace {

// Removal order: what the NetVars describe goes before them.
int rc_kind_rank(const char* kind) {
  constexpr const char* kOrder[] = {"spectrum", "buffer", "test space", "simulated", "lock", "netvar"};
  for (int i = 0; i < static_cast<int>(std::size(kOrder)); i++) {
    if (std::strcmp(kind, kOrder[i]) == 0) return i;
  }
  return static_cast<int>(std::size(kOrder));
}

bool rc_is_file(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode); }

// The registered spectra, by name with their length in bytes; reads the
// registry only when the node has one, since reading a NetVar that is not
// there would create it.
int rc_spectrum_names(std::map<std::string, long long>* names, std::string* error) {
  struct stat st;
  if (!rc_is_file(std::string(rc_node_dir()) + "/NetVar_MemSASBlock", &st)) return 0;
  std::vector<SasEntry> entries;
  std::string why;
  if (sasRegistryEntries(&entries, &why) != 0) {
    *error = "cannot read the spectrum registry: " + why;
    return -1;
  }
  for (const SasEntry& e : entries) names->emplace(e.name, e.length);
  return 0;
}

// Whether a file the registry names is a spectrum: the registry is a NetVar
// anyone may write (runctl set MemSASNames0 logger), so its word alone must
// not make the logger sink or an output file the node's. A spectrum has a
// name sasctl could have given it and exactly the registered length, and is
// never the logger sink.
bool rc_is_spectrum(const std::string& name, long long registered, const struct stat& st) {
  std::string why;
  if (!sasNameValid(name.c_str(), &why) || registered <= 0 || st.st_size != registered) return false;
  struct stat sink;
  return !(stat(msgSinkPath(), &sink) == 0 && sink.st_dev == st.st_dev && sink.st_ino == st.st_ino);
}

}  // namespace

const char* rc_node_dir() { return shmobj_location(); }

int rc_node_objects(std::vector<RcObject>* objects, std::string* error) {
  objects->clear();
  const std::string dir = rc_node_dir();
  std::map<std::string, long long> spectra;
  if (rc_spectrum_names(&spectra, error) != 0) return -1;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = "cannot read " + dir + ": " + std::strerror(errno);
    return -1;
  }
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    ShmobjKind kind = shmobj_kind(name);
    auto spectrum = spectra.find(name);
    const char* kind_name = kind != ShmobjKind::Other ? shmobj_kind_name(kind)
                            : spectrum != spectra.end() ? "spectrum"
                                                        : nullptr;
    struct stat st;
    if (!kind_name || !rc_is_file(dir + "/" + name, &st)) continue;
    if (kind == ShmobjKind::Other && !rc_is_spectrum(name, spectrum->second, st)) continue;
    objects->push_back({name, kind_name, st.st_size});
  }
  closedir(d);
  std::sort(objects->begin(), objects->end(), [](const RcObject& a, const RcObject& b) {
    int ra = rc_kind_rank(a.kind);
    int rb = rc_kind_rank(b.kind);
    return ra != rb ? ra < rb : a.name < b.name;
  });
  return 0;
}

bool rc_cleanup_ok(const RcCleanup& cleanup) { return !cleanup.refused && cleanup.failed.empty(); }

RcCleanup rc_node_cleanup(bool dry_run, double lock_wait_s) {
  RcCleanup c;
  // Held until the last removal: an exec that starts meanwhile waits for it
  // before it makes its first object, and one that started before has
  // published its pid and is found running below.
  int holder = 0;
  const int lock = dacq_node_lock(lock_wait_s, &holder);
  if (lock < 0) {
    char text[200];
    if (errno == ETIMEDOUT)
      std::snprintf(text, sizeof text, "another agent or a starting exec (PID %d) held the node's control lock for %g s",
                    holder, lock_wait_s);
    else
      std::snprintf(text, sizeof text, "cannot lock %s/%s: %s", rc_node_dir(), DACQ_NODE_LOCK_FILE, std::strerror(errno));
    c.refused = true;
    c.reason = text;
    return c;
  }
  struct Unlock {
    int fd;
    ~Unlock() { dacq_node_unlock(fd); }
  } unlock{lock};
  // No PID_EXEC: no exec has ever published itself here, and reading it
  // would create it.
  struct stat st;
  if (rc_is_file(std::string(rc_node_dir()) + "/NetVar_PID_EXEC", &st)) {
    if (rc_find_exec(&c.exec) != 0) {
      c.refused = true;
      c.reason = "cannot read the NetVar PID_EXEC to see whether an exec runs";
      return c;
    }
    if (rc_exec_running(c.exec)) {
      c.refused = true;
      c.reason = "the exec " + std::to_string(c.exec.pid) + " (" + rc_program_name(c.exec.program) +
                 ") runs on this node";
      return c;
    }
  }
  std::vector<RcObject> objects;
  if (rc_node_objects(&objects, &c.reason) != 0) {
    c.refused = true;
    return c;
  }
  for (const RcObject& o : objects) {
    if (dry_run || shmobj_unlink(o.name.c_str()) == 0 || errno == ENOENT)
      c.removed.push_back(o);
    else
      c.failed.push_back({o, std::strerror(errno)});
  }
  return c;
}
