// tsmerger --help prints its usage on standard error and exits 1, as the
// design fixes, leaving the node as it was: no NetVar, no exec task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

TEST(TsmergerHelp, PrintsTheUsageAndStartsNothing) {
  TestkitResult r = testkit_run({testkit_program("tsmerger"), "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tsmerger"), std::string::npos) << r.err;
  EXPECT_EQ(testkit_node_objects(), std::vector<std::string>{});
}

}  // namespace
