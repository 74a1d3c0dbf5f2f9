// Black-box tests of nvctl: the real program, its exact output lines and exit
// status, checked against the NetVars it leaves behind. The program name in
// its messages is its argv[0], here the full path.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "netvar/netVar.h"
#include "testkit/testkit.h"

namespace {

// The same path is passed as argv[0] by run and substituted for %P in the expected text, so the
// program name in nvctl's messages matches on both sides of each comparison.
std::string nvctl() { return testkit_program("nvctl"); }

// args is taken by value, so putting the program path in front changes only this copy, and the
// case tables stay as written.
TestkitResult run(std::vector<std::string> args) {
  args.insert(args.begin(), nvctl());
  return testkit_run(args);
}

// Reads one element (count 1) at index. The starting -12345 is what comes back if readNetInt
// stores nothing, and its status is checked on its own, so a failed read shows as a failure rather
// than as a plausible 0.
int element(const char* name, int index) {
  int value = -12345;
  EXPECT_EQ(readNetInt(name, index, 1, &value), 0);
  return value;
}

// A NetVar counts as existing when the file NetVar_<name> is in the testkit directory. Any stat
// success counts, so exists("") looks for a file named just NetVar_.
bool exists(const std::string& name) {
  struct stat st;
  return stat((testkit_dir() + "/NetVar_" + name).c_str(), &st) == 0;
}

// Every case runs against the same starting values: EXEC_Action holds 3, 0,
// 21 in elements 0..2 and element 12 of X holds 12.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string out;  // "%P" stands for the program name
  int status;
  const char* check_name;  // element to look at afterwards, or null
  // check_index and check_value matter only when check_name is non-null; cases without a check
  // leave them at 0.
  int check_index;
  int check_value;
};

std::string with_program(std::string text) {
  // find starts again from the beginning after each replacement, so every %P is replaced; "failed
  // write still reads back" expects two.
  for (size_t at; (at = text.find("%P")) != std::string::npos;) text.replace(at, 2, nvctl());
  return text;
}

// All messages, errors included, are expected on standard output. Index and value parse
// differently: index "12abc" reads element 12, while value "7up" is refused. Elements run 0..503,
// so 504 fails, and 0xFFFFFFFF comes back as -1.
const Case kCases[] = {
    {"no arguments", {}, "Usage: %P [index] variable [value] [read after write?].\n", 1, nullptr, 0, 0},
    {"name alone reads element 0", {"EXEC_Action"}, "3\n", 0, nullptr, 0, 0},
    {"index 0 and name", {"0", "EXEC_Action"}, "3\n", 0, nullptr, 0, 0},
    {"index and name", {"2", "EXEC_Action"}, "21\n", 0, nullptr, 0, 0},
    {"lone 0 is an index without a name", {"0"}, "%P: No variable name given.\n", 1, nullptr, 0, 0},
    {"lone 7 is an index without a name", {"7"}, "%P: No variable name given.\n", 1, nullptr, 0, 0},
    {"hex write with read-back", {"2", "EXEC_Action", "0x10", "y"}, "16\n", 0, "EXEC_Action", 2, 16},
    {"write without read-back", {"Output_BufferSize", "32", "n"}, "", 0, "Output_BufferSize", 0, 32},
    {"write, no fourth argument", {"EXEC_Action", "4"}, "", 0, "EXEC_Action", 0, 4},
    {"octal value, read-back Y", {"1", "EXEC_Action", "010", "Yes"}, "8\n", 0, "EXEC_Action", 1, 8},
    {"negative value, read-back 1", {"EXEC_Action", "-7", "1"}, "-7\n", 0, "EXEC_Action", 0, -7},
    {"all-ones hex is -1", {"EXEC_Action", "0xFFFFFFFF", "y"}, "-1\n", 0, "EXEC_Action", 0, -1},
    {"arguments after the fourth ignored", {"EXEC_Action", "5", "y", "extra"}, "5\n", 0, "EXEC_Action", 0, 5},
    {"index 503 is the last", {"503", "EXEC_Action", "9", "y"}, "9\n", 0, "EXEC_Action", 503, 9},
    {"index beyond 503", {"504", "X"}, "%P: Error reading \"X\".\n", 1, nullptr, 0, 0},
    {"negative index", {"-1", "X", "5"}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
    {"failed write still reads back",
     {"-1", "X", "5", "y"},
     "%P: Error writing to \"X\".\n%P: Error reading \"X\".\n",
     1,
     nullptr,
     0,
     0},
    {"index followed by letters", {"12abc", "X"}, "12\n", 0, nullptr, 0, 0},
    {"index beyond the int range", {"4294967296", "X"}, "%P: Error reading \"X\".\n", 1, nullptr, 0, 0},
    {"huge index", {"99999999999999999999", "X", "1"}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
    {"never used name reads 0", {"Brand_New"}, "0\n", 0, "Brand_New", 0, 0},
    {"value not a number", {"12", "X", "abc", "y"}, "%P: Error writing to \"X\".\n12\n", 1, "X", 12, 12},
    {"value with trailing letters", {"12", "X", "7up"}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
    {"empty value", {"12", "X", ""}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
    {"value beyond 32 bits", {"12", "X", "0x100000000"}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
    {"value below the int range", {"12", "X", "-2147483649"}, "%P: Error writing to \"X\".\n", 1, "X", 12, 12},
};

TEST(Nvctl, CommandLineCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Zeroes all 504 elements before setting 0 and 2, so one case's write never shows in the next.
    // Only EXEC_Action and element 12 of X are reset; other names keep what earlier cases wrote.
    ASSERT_EQ(assignNetInt("EXEC_Action", 0, 504, 0), 0);
    ASSERT_EQ(assignNetInt("EXEC_Action", 0, 1, 3), 0);
    ASSERT_EQ(assignNetInt("EXEC_Action", 2, 1, 21), 0);
    ASSERT_EQ(assignNetInt("X", 12, 1, 12), 0);
    TestkitResult r = run(c.args);
    EXPECT_EQ(r.out, with_program(c.out));
    // Standard error must stay empty here; system errors there are tested in
    // StoreFailuresShowTheSystemErrorOnStderr.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    if (c.check_name) {
      EXPECT_EQ(element(c.check_name, c.check_index), c.check_value);
    }
  }
}

TEST(Nvctl, ReadingANeverUsedNameCreatesIt) {
  // Needs a directory where nothing has made Run_Number yet; kCases reads only Brand_New.
  EXPECT_FALSE(exists("Run_Number"));
  TestkitResult r = run({"Run_Number"});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists("Run_Number"));
}

TEST(Nvctl, RefusedValueWritesNothingAndCreatesNothing) {
  // A refused value must leave no NetVar_Untouched file behind, unlike a plain read of a new name,
  // which creates one.
  TestkitResult r = run({"Untouched", "12abc"});
  EXPECT_EQ(r.out, nvctl() + ": Error writing to \"Untouched\".\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("Untouched"));
}

// Help and an empty name are not variable names: nothing is created.
TEST(Nvctl, HelpAndAnEmptyNameCreateNothing) {
  struct Help {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Help cases[] = {
      {{"--help"}, "Usage: %P [index] variable [value] [read after write?].\n", 0},
      {{"-h"}, "Usage: %P [index] variable [value] [read after write?].\n", 0},
      {{""}, "%P: No variable name given.\n", 1},
      {{"3", ""}, "%P: No variable name given.\n", 1},
      {{"", "5"}, "%P: No variable name given.\n", 1},
  };
  for (const Help& c : cases) {
    // Traces by the first argument, so the case {"3", ""} shows as 3.
    SCOPED_TRACE(c.args[0]);
    TestkitResult r = run(c.args);
    EXPECT_EQ(r.out, with_program(c.out));
    EXPECT_EQ(r.status, c.status);
  }
  // exists("") covers the three empty-name cases together.
  EXPECT_FALSE(exists("--help"));
  EXPECT_FALSE(exists("-h"));
  EXPECT_FALSE(exists(""));
}

TEST(Nvctl, StoreFailuresShowTheSystemErrorOnStderr) {
  // A slash in the name makes shm_open fail with EINVAL. getNetVar's message goes to standard
  // error, while nvctl's own line still goes to standard output.
  TestkitResult r = run({"a/b"});
  EXPECT_EQ(r.out, nvctl() + ": Error reading \"a/b\".\n");
  EXPECT_EQ(r.err, "getNetVar - Couldn't shm_open NetVar_a/b: Invalid argument\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
