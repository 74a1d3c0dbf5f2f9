// tsmerger --help prints its usage on standard error and exits 1, as the
// design fixes, leaving the node as it was: no NetVar, no exec task.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

std::vector<std::string> node_objects() {
  std::vector<std::string> names;
  DIR* dir = opendir(testkit_dir().c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.starts_with("NetVar_") || name.starts_with("Sim")) names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(TsmergerHelp, PrintsTheUsageAndStartsNothing) {
  TestkitResult r = testkit_run({testkit_program("tsmerger"), "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tsmerger"), std::string::npos) << r.err;
  EXPECT_EQ(node_objects(), std::vector<std::string>{});
}

}  // namespace
