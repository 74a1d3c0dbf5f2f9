// vxreadout --help and -h print the usage and leave the node as it was: no
// NetVar, no exec task, no simulated device.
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

TEST(VxreadoutHelp, PrintsTheUsageAndStartsNothing) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    TestkitResult r = testkit_run({testkit_program("vxreadout"), option});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: vxreadout [ARGUMENT]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(node_objects(), std::vector<std::string>{});
  }
}

}  // namespace
