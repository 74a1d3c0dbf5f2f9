// The node's objects, listed and removed (see nodeObjects.h).
#include "control/nodeObjects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "core/shmobj.h"
#include "spectra/sasOwner.h"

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

// Names of the registered spectra; reads the registry only when the node
// has one, since reading a NetVar that is not there would create it.
int rc_spectrum_names(std::set<std::string>* names, std::string* error) {
  struct stat st;
  if (!rc_is_file(std::string(rc_node_dir()) + "/NetVar_MemSASBlock", &st)) return 0;
  std::vector<SasEntry> entries;
  std::string why;
  if (sasRegistryEntries(&entries, &why) != 0) {
    *error = "cannot read the spectrum registry: " + why;
    return -1;
  }
  for (const SasEntry& e : entries) names->insert(e.name);
  return 0;
}

}  // namespace

const char* rc_node_dir() { return shmobj_location(); }

int rc_node_objects(std::vector<RcObject>* objects, std::string* error) {
  objects->clear();
  const std::string dir = rc_node_dir();
  std::set<std::string> spectra;
  if (rc_spectrum_names(&spectra, error) != 0) return -1;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = "cannot read " + dir + ": " + std::strerror(errno);
    return -1;
  }
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    ShmobjKind kind = shmobj_kind(name);
    const char* kind_name = kind != ShmobjKind::Other ? shmobj_kind_name(kind)
                            : spectra.count(name)     ? "spectrum"
                                                      : nullptr;
    struct stat st;
    if (kind_name && rc_is_file(dir + "/" + name, &st)) objects->push_back({name, kind_name, st.st_size});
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

RcCleanup rc_node_cleanup(bool dry_run) {
  RcCleanup c;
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
