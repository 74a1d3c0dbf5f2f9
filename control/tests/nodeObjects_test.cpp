// The node's objects: which entries of the node's directory are listed and
// removed, and that nothing is removed while an exec runs. The node holds
// objects of every kind beside files that are not its objects, made to look
// as close to them as possible.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/nodeObjects.h"
#include "core/shmobj.h"
#include "exec/dacqLife.h"
#include "netvar/netVar.h"
#include "spectra/getspecmem.h"
#include "spectra/sasOwner.h"
#include "testkit/standin_exec.h"
#include "testkit/testkit.h"

namespace {

std::string path_of(const std::string& name) { return testkit_dir() + "/" + name; }

void make_file(const std::string& name, off_t bytes) {
  int fd = open(path_of(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(ftruncate(fd, bytes), 0) << name;
  close(fd);
}

std::set<std::string> entries() {
  std::set<std::string> names;
  DIR* d = opendir(testkit_dir().c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != DACQ_NODE_LOCK_FILE) names.insert(name);
  }
  if (d) closedir(d);
  return names;
}

std::string listing(const std::vector<RcObject>& objects) {
  std::string text;
  for (const RcObject& o : objects) text += std::string(o.kind) + " " + std::to_string(o.bytes) + " " + o.name + "\n";
  return text;
}

// Files of the directory that are not the node's objects, and what each holds.
const std::set<std::string> kForeign = {"logger",     "run.1.0",    "asp_Data",  "aspX_Data", "Ge2",
                                        "NetVar_dir", "NetVar_link", "sim.png", "SimVME_A64"};

class NodeObjects : public TestkitStandIn {
 protected:
  void SetUp() override {
    assignNetInt("DACQ_State", 0, 1, 1);
    std::string error;
    int block = 0;
    int slot = 0;
    ASSERT_EQ(sasCreateSpectrum("Ge1", 256, &block, &slot, &error), 0) << error;
    make_file("SimVME_A24", 0x1000);
    make_file("SimDev_mem", 0);
    make_file("asp2_Data", 64);
    make_file("asp_DataCounters", 48);
    make_file("A24Space", 128);
    make_file("VXIlockSem", 16);
    // Not the node's: the logger, an output file, names that only look like
    // the node's, an unregistered object, a directory and a link.
    make_file("run.1.0", 10);
    make_file("asp_Data", 1);
    make_file("aspX_Data", 1);
    make_file("Ge2", 1024);
    make_file("sim.png", 3);
    make_file("SimVME_A64", 5);
    ASSERT_EQ(mkdir(path_of("NetVar_dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("run.1.0", path_of("NetVar_link").c_str()), 0);
  }
};

TEST_F(NodeObjects, ListsTheNodesObjectsAndNothingElse) {
  std::vector<RcObject> objects;
  std::string error;
  ASSERT_EQ(rc_node_objects(&objects, &error), 0) << error;
  EXPECT_STREQ(rc_node_dir(), testkit_dir().c_str());
  EXPECT_EQ(listing(objects),
            "spectrum 1024 Ge1\n"
            "buffer 64 asp2_Data\n"
            "buffer 48 asp_DataCounters\n"
            "test space 128 A24Space\n"
            "simulated 0 SimDev_mem\n"
            "simulated 4096 SimVME_A24\n"
            "lock 16 VXIlockSem\n"
            "netvar 4048 NetVar_DACQ_State\n"
            "netvar 4048 NetVar_MemSASBases0\n"
            "netvar 4048 NetVar_MemSASBlock\n"
            "netvar 4048 NetVar_MemSASNames0\n"
            "netvar 4048 NetVar_specMemDebug\n");
}

TEST_F(NodeObjects, CleanupRemovesExactlyTheListAndDryRunNothing) {
  std::vector<RcObject> listed;
  std::string error;
  ASSERT_EQ(rc_node_objects(&listed, &error), 0) << error;
  const std::set<std::string> before = entries();

  RcCleanup dry = rc_node_cleanup(true);
  EXPECT_TRUE(rc_cleanup_ok(dry)) << dry.reason;
  EXPECT_EQ(listing(dry.removed), listing(listed));
  EXPECT_EQ(entries(), before);

  RcCleanup c = rc_node_cleanup(false);
  EXPECT_TRUE(rc_cleanup_ok(c)) << c.reason;
  EXPECT_EQ(listing(c.removed), listing(listed));
  EXPECT_EQ(entries(), kForeign);
  std::ifstream run(path_of("NetVar_link"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(run), {}).size(), 10u) << "the link's target is untouched";

  // Nothing is left to remove, and looking created nothing.
  RcCleanup again = rc_node_cleanup(false);
  EXPECT_TRUE(rc_cleanup_ok(again));
  EXPECT_TRUE(again.removed.empty()) << listing(again.removed);
  EXPECT_EQ(entries(), kForeign);
  // The control lock stays: a waiter would otherwise lock a file nobody sees.
  EXPECT_EQ(access(path_of(DACQ_NODE_LOCK_FILE).c_str(), F_OK), 0);
}

TEST_F(NodeObjects, NothingGoesWhileAnExecRuns) {
  start(testkit_deaf_exec);
  const std::set<std::string> before = entries();
  for (bool dry_run : {true, false}) {
    RcCleanup c = rc_node_cleanup(dry_run);
    EXPECT_TRUE(c.refused);
    EXPECT_FALSE(rc_cleanup_ok(c));
    EXPECT_EQ(c.reason, "the exec " + std::to_string(child) + " (unknown) runs on this node");
    EXPECT_TRUE(c.removed.empty());
  }
  EXPECT_EQ(entries(), before);

  // Once it has gone, its pid left in PID_EXEC no longer holds anything back.
  kill(child, SIGKILL);
  testkit_wait_child(child);
  child = -1;
  RcCleanup c = rc_node_cleanup(false);
  EXPECT_TRUE(rc_cleanup_ok(c)) << c.reason;
  EXPECT_EQ(c.exec.life, RcLife::Gone);
  EXPECT_EQ(entries(), kForeign);
}

// The registry is a NetVar anyone may write: an entry naming the logger
// sink (even at the registered length) or another file makes neither a
// spectrum, and a clean-up leaves both.
TEST_F(NodeObjects, ARegistryEntryMakesNoOtherFileASpectrum) {
  make_file("logger", 1024);  // the registered length of the slot taken over
  for (const char* name : {"logger", "run.1.0"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(assignNetString("MemSASNames0", 0, 1, name), 0);
    std::vector<RcObject> objects;
    std::string error;
    ASSERT_EQ(rc_node_objects(&objects, &error), 0) << error;
    EXPECT_EQ(listing(objects).find(std::string(" ") + name + "\n"), std::string::npos) << listing(objects);
    RcCleanup c = rc_node_cleanup(false);
    EXPECT_TRUE(rc_cleanup_ok(c)) << c.reason;
    EXPECT_TRUE(entries().count(name));
  }
  EXPECT_EQ(access(path_of("logger").c_str(), F_OK), 0);
}

// A starting exec holds the node's control lock from before its first object
// until it has published PID_EXEC (here the test holds it): a clean-up
// removes nothing under it.
TEST_F(NodeObjects, NothingGoesWhileAnExecStarts) {
  int lock = dacq_node_lock(1);
  ASSERT_GE(lock, 0);
  const std::set<std::string> before = entries();
  RcCleanup c = rc_node_cleanup(false, 0.2);
  EXPECT_TRUE(c.refused);
  EXPECT_EQ(c.reason, "another agent or a starting exec (PID " + std::to_string(getpid()) +
                          ") held the node's control lock for 0.2 s");
  EXPECT_EQ(entries(), before);
  dacq_node_unlock(lock);
  EXPECT_TRUE(rc_cleanup_ok(rc_node_cleanup(false, 0.2)));
  EXPECT_EQ(entries(), kForeign);
}

// A registry that cannot be read would leave its spectra unknown: taking
// the NetVars away then would orphan them for good.
TEST_F(NodeObjects, AnUnreadableRegistryStopsTheCleanup) {
  assignNetInt("MemSASBlock", 0, 1, SAS_MAX_BLOCKS);
  const std::set<std::string> before = entries();
  RcCleanup c = rc_node_cleanup(false);
  EXPECT_TRUE(c.refused);
  EXPECT_NE(c.reason.find("cannot read the spectrum registry: MemSASBlock is 100"), std::string::npos) << c.reason;
  EXPECT_EQ(entries(), before);
}

TEST(NodeObjectNames, KindsByName) {
  struct Case {
    const char* name;
    ShmobjKind kind;
  };
  const Case cases[] = {
      {"NetVar_EXEC_Action", ShmobjKind::NetVar}, {"SimRAM", ShmobjKind::Simulated},
      {"SimDev_uvme0", ShmobjKind::Simulated},    {"SimVME_A32", ShmobjKind::Simulated},
      {"asp0_Data", ShmobjKind::Buffer},          {"asp12_Data", ShmobjKind::Buffer},
      {"A16Space", ShmobjKind::TestSpace},        {"VXIlockSem", ShmobjKind::Lock},
      {"asp_Data", ShmobjKind::Other},            {"asp1x_Data", ShmobjKind::Other},
      {"SimVME", ShmobjKind::Other},              {"Ge5.20MeV", ShmobjKind::Other},
      {"netvar_lower", ShmobjKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shmobj_kind(c.name), c.kind);
  }
}

}  // namespace
