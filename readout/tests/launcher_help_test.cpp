// vxreadout --help and -h print the usage and leave the node as it was: no
// NetVar, no exec task, no simulated device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

TEST(VxreadoutHelp, PrintsTheUsageAndStartsNothing) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    TestkitResult r = testkit_run({testkit_program("vxreadout"), option});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: vxreadout [ARGUMENT]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testkit_node_objects(), std::vector<std::string>{});
  }
}

}  // namespace
