// The node's configuration as JSON: stable bytes, load checked whole before
// anything is written, and the differences between two.
#include "records/runConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netvar/netVar.h"
#include "testkit/testkit.h"

namespace {

// Reads the node's configuration text. A failed read records a test failure with the error but
// still returns whatever json holds, so the caller goes on.
std::string save() {
  std::string json, error;
  EXPECT_EQ(runconfig_read(&json, &error), 0) << error;
  return json;
}

// Round trip: save, change three NetVars, write the first text back, then expect the same bytes
// and the same sha256. The sha256 has 64 characters, two per byte of a 256-bit digest.
TEST(RunConfig, SaveChangeLoadSaveGivesTheSameBytesAndSha256) {
  assignNetInt("Format_Option", 0, 1, 2);
  assignNetString("TS_Server", 0, 1, "127.0.0.1");
  assignNetInt("Merge_AspsInUse", 3, 1, 1);
  const std::string first = save();
  // Two saves with nothing changed between them must give identical bytes.
  EXPECT_EQ(save(), first);  // two saves of one node
  assignNetInt("Format_Option", 0, 1, 4);
  assignNetString("TS_Server", 0, 1, "elsewhere");
  assignNetInt("Merge_AspsInUse", 3, 1, 0);
  // The changes must show in the text, or the restore check below would prove nothing.
  ASSERT_NE(save(), first);
  std::string error;
  ASSERT_EQ(runconfig_write(first, &error), 0) << error;
  const std::string again = save();
  EXPECT_EQ(again, first);
  EXPECT_EQ(runconfig_sha256(again), runconfig_sha256(first));
  EXPECT_EQ(runconfig_sha256(first).size(), 64u);
}

// After a read, the node's object list from testkit must still be empty.
TEST(RunConfig, ReadingLeavesTheNodeWithoutNewNetVars) {
  save();
  EXPECT_TRUE(testkit_node_objects().empty());
}

TEST(RunConfig, AWrongTextIsRefusedWholeAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* json;
    const char* reason;
  };
  // Each case pairs a text that must be refused with a phrase its error must contain.
  const Case cases[] = {
      {"not json", "{", "not a configuration"},
      {"unknown netvar", R"({"configuration": [{"name": "TS_Port", "type": "int", "elements": [9]},
          {"name": "PID_EXEC", "type": "int", "elements": [1]}]})",
       "PID_EXEC is not a configuration NetVar"},
      {"type", R"({"configuration": [{"name": "TS_Port", "type": "string", "elements": ["9"]}]})", "of type int"},
      {"count", R"({"configuration": [{"name": "Merge_AspsInUse", "type": "int", "elements": [1]}]})",
       "holds 8 elements"},
      {"wide int", R"({"configuration": [{"name": "TS_Port", "type": "int", "elements": [4294967296]}]})", "32-bit"},
      {"long string", R"({"configuration": [{"name": "TS_Server", "type": "string", "elements":
          ["0123456789012345678901234567890123456789012345678901234567890123"]}]})",
       "at most 63"},
      {"twice", R"({"configuration": [{"name": "TS_Port", "type": "int", "elements": [9]},
          {"name": "TS_Port", "type": "int", "elements": [8]}]})",
       "given twice"},
  };
  for (const Case& c : cases) {
    // TS_Port is set to 1234 before each case. The "unknown netvar" and "twice" cases put a valid
    // TS_Port entry ahead of the bad one, so still reading 1234 afterwards shows that no entry was
    // applied.
    assignNetInt("TS_Port", 0, 1, 1234);
    std::string error;
    EXPECT_NE(runconfig_write(c.json, &error), 0) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    int port = 0;
    readNetInt("TS_Port", 0, 1, &port);
    EXPECT_EQ(port, 1234) << c.name;
  }
}

// NetVars are matched by name, not position: Format_Option sits at different places in a and b
// with equal values and is not listed. Strings appear JSON-quoted, and a missing side appears as
// (absent).
TEST(RunConfig, DiffNamesEachDifferingNetVarWithBothValues) {
  const std::string a = R"({"configuration": [{"name": "TS_Port", "type": "int", "elements": [1]},
      {"name": "TS_Server", "type": "string", "elements": ["x"]},
      {"name": "Format_Option", "type": "int", "elements": [2]}]})";
  const std::string b = R"({"configuration": [{"name": "TS_Port", "type": "int", "elements": [2]},
      {"name": "Format_Option", "type": "int", "elements": [2]},
      {"name": "Xfer_Option", "type": "int", "elements": [3]}]})";
  std::vector<RunConfigDifference> d;
  std::string error;
  ASSERT_EQ(runconfig_diff(a, b, &d, &error), 0) << error;
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].name, "TS_Port");
  EXPECT_EQ(d[0].a, "1");
  EXPECT_EQ(d[0].b, "2");
  EXPECT_EQ(d[1].name, "TS_Server");
  EXPECT_EQ(d[1].a, "\"x\"");
  EXPECT_EQ(d[1].b, "(absent)");
  EXPECT_EQ(d[2].name, "Xfer_Option");
  EXPECT_EQ(d[2].a, "(absent)");
  // d still holds three entries here, so diffing a text against itself must empty the vector
  // rather than append to it.
  ASSERT_EQ(runconfig_diff(a, a, &d, &error), 0);
  EXPECT_TRUE(d.empty());
}

}  // namespace
