// nodeObjects: the node's shared-memory objects as a whole, for the agent
// that tidies a node after its runs (runctl objects / cleanup, and any other
// program of this folder's users). It lists what the node holds and removes
// it once no exec runs.
//
// The node is the directory of core/shmobj (VXDAQ_SHM_DIR, else /dev/shm).
// An entry is the node's only when it is a plain file whose name the project
// gives its objects (core/shmobj.h), or a spectrum of the node's registry: a
// name sasctl accepts for a spectrum, of exactly the registered length, and
// not the logger sink (the registry is a NetVar anyone may write, and its
// word alone makes nothing a spectrum). Everything else in the directory
// (the logger sink, output files, another program's objects, the control
// lock, subdirectories) is never listed and never touched.
//
// DESIGN: listing reads the spectrum registry only when it exists, so that
// it creates nothing. Removal goes through the shared-memory helper, NetVars
// last: a removal cut short leaves the registry that names the spectra still
// left. A process that has an object mapped keeps its copy until it unmaps
// it. A clean-up holds the node's control lock (exec/dacqLife.h) from its
// check that no exec runs to its last removal, and an exec's start-up holds
// it from before its first object until it has published PID_EXEC: a
// clean-up never removes the objects of an exec that is starting.
#pragma once

#include <string>
#include <vector>

#include "control/runControl.h"

struct RcObject {
  std::string name;
  const char* kind;  // "netvar", "spectrum", "simulated", "buffer", "test space", "lock"
  long long bytes;   // the object's size
};

// The directory the node's objects are in.
const char* rc_node_dir();

// The node's objects, by kind (spectra first, NetVars last), then name.
// 0, or -1 with the reason in *error (the directory cannot be read).
int rc_node_objects(std::vector<RcObject>* objects, std::string* error);

struct RcObjectFailure {
  RcObject object;
  std::string reason;  // the system's error text
};

struct RcCleanup {
  bool refused = false;  // nothing was removed: reason says why
  std::string reason;
  RcExec exec;                          // the exec as found
  std::vector<RcObject> removed;        // removed (with dry_run: would be)
  std::vector<RcObjectFailure> failed;  // could not be removed
};

// true when nothing was refused and every object went.
bool rc_cleanup_ok(const RcCleanup& cleanup);

// Removes every object of the node, unless an exec runs (refused, naming it),
// the node cannot be read, or the node's control lock stays held by another
// (an agent's request, a starting exec) for lock_wait_s. dry_run: only says
// what it would remove.
RcCleanup rc_node_cleanup(bool dry_run, double lock_wait_s = 20);
