// sasctl save and load: spectra written to a file, removed from the node and
// put back equal; files that are not whole are refused before any spectrum
// changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spectra/getspecmem.h"
#include "testkit/testkit.h"

namespace {

// Runs the built sasctl as a separate process, with the program path from testkit_program put
// before args, so every step goes through the program's own parsing, output and exit status.
// Because args is taken by value, the insert leaves the caller's list alone.
TestkitResult sasctl(std::vector<std::string> args) {
  args.insert(args.begin(), testkit_program("sasctl"));
  return testkit_run(args);
}

// Copies a spectrum through the calls the acquisition programs use. sasGetSpecLen gives bytes, so
// a spectrum of 4 channels gives 16 bytes and four counts. An unregistered name (length -1) or a
// failed map gives an empty vector, so the caller's comparison fails instead of reading memory.
std::vector<std::uint32_t> counts(const char* name) {
  const int length = sasGetSpecLen(name);
  if (length <= 0) return {};
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  if (!channels) return {};
  std::vector<std::uint32_t> copy(channels, channels + length / 4);
  sasReleaseSpecMem(name, channels);
  return copy;
}

// ASSERT_NE here returns only from this helper, not from the calling test. The channel is not
// checked against the spectrum's size.
void set(const char* name, std::size_t channel, std::uint32_t count) {
  auto* channels = static_cast<std::uint32_t*>(sasGetSpecMem(name));
  ASSERT_NE(channels, nullptr) << name;
  channels[channel] = count;
  sasReleaseSpecMem(name, channels);
}

std::string file(const std::string& name) { return testkit_dir() + "/" + name; }

// A file that was never written and an empty file both give an empty string; the check that saving
// an unknown spectrum writes nothing relies on this.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before sasctl
// reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SasctlFile, SaveDeleteLoadGivesTheSameSpectra) {
  ASSERT_EQ(sasctl({"create", "Ge1.FT", "4"}).status, 0);
  ASSERT_EQ(sasctl({"create", "Stat", "3"}).status, 0);
  ASSERT_EQ(sasctl({"create", "Other", "2"}).status, 0);
  set("Ge1.FT", 1, 7);
  set("Ge1.FT", 3, 4294967295u);
  set("Stat", 0, 12);
  const std::string saved = file("two.txt");
  TestkitResult r = sasctl({"save", "Ge1.FT", "Stat", saved});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved 2 spectra to " + saved + "\n");
  // Each spectrum gets a header with its name and channel count, a line for every channel
  // including the zeros, and two blank lines after it. Only the named spectra are written, in the
  // order given, so Other is absent and channel 3 keeps the largest 32-bit count.
  EXPECT_EQ(slurp(saved),
            "# vxdaq spectra 1\n"
            "# spectrum Ge1.FT 4\n0 0\n1 7\n2 0\n3 4294967295\n\n\n"
            "# spectrum Stat 3\n0 12\n1 0\n2 0\n\n\n");
  // These copies are taken before the delete and the zero, so load has to register Ge1.FT again
  // and also overwrite the zeroed channels of Stat.
  const std::vector<std::uint32_t> ge = counts("Ge1.FT"), stat = counts("Stat");
  ASSERT_EQ(sasctl({"delete", "Ge1.FT"}).status, 0);
  ASSERT_EQ(sasctl({"zero", "Stat"}).status, 0);

  r = sasctl({"load", saved});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded Ge1.FT (4 channels)\nloaded Stat (3 channels)\n");
  EXPECT_EQ(counts("Ge1.FT"), ge);
  EXPECT_EQ(counts("Stat"), stat);

  // No names: every registered spectrum.
  ASSERT_EQ(sasctl({"save", file("all.txt")}).status, 0);
  EXPECT_NE(slurp(file("all.txt")).find("# spectrum Other 2\n0 0\n1 0\n"), std::string::npos);
}

TEST(SasctlFile, RefusedFilesChangeNothing) {
  ASSERT_EQ(sasctl({"create", "Kept", "4"}).status, 0);
  set("Kept", 2, 5);
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "sasctl: FILE "
  };
  const Case cases[] = {
      {"no magic line", "# spectrum Kept 4\n0 1\n", "line 1: not a spectra file"},
      {"empty", "", "line 0: empty file"},
      {"channel outside", "# vxdaq spectra 1\n# spectrum New 2\n0 1\n2 1\n", "line 4: channel 2 outside New (channels 0-1)"},
      {"count too big", "# vxdaq spectra 1\n# spectrum New 2\n0 4294967296\n", "line 3: count 4294967296 is above"},
      {"negative", "# vxdaq spectra 1\n# spectrum New 2\n0 -1\n", "line 3: not \"channel count\""},
      {"twice", "# vxdaq spectra 1\n# spectrum New 2\n1 1\n1 2\n", "line 4: channel 1 of New given twice"},
      {"data first", "# vxdaq spectra 1\n0 1\n", "line 2: a channel before the first spectrum line"},
      {"bad name", "# vxdaq spectra 1\n# spectrum NetVar_X 2\n", "line 2: NetVar_X is the name of one of the node's"},
      {"no channels", "# vxdaq spectra 1\n# spectrum New 0\n", "line 2: channel count 0 is not 1 to 16777216"},
      // The good spectrum before the bad line is not loaded either.
      {"late fault", "# vxdaq spectra 1\n# spectrum Kept 4\n0 9\n# spectrum New 2\nx\n", "line 5: not \"channel count\""},
  };
  for (const Case& c : cases) {
    const std::string path = file("bad.txt");
    write(path, c.text);
    TestkitResult r = sasctl({"load", path});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err.rfind("sasctl: " + path + " " + c.error, 0), 0u) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(sasGetSpecLen("New"), -1) << c.name;
    EXPECT_EQ(counts("Kept"), (std::vector<std::uint32_t>{0, 0, 5, 0})) << c.name;
  }
  // A registered spectrum of another size is left alone; the others load.
  write(file("size.txt"), "# vxdaq spectra 1\n# spectrum Kept 3\n0 1\n# spectrum New 2\n1 6\n");
  // A size clash refuses only that spectrum: New still loads and is reported, but the exit status
  // is still 1.
  TestkitResult r = sasctl({"load", file("size.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sasctl: Kept is registered with 4 channels, the file has 3; not loaded\n");
  EXPECT_EQ(r.out, "loaded New (2 channels)\n");
  EXPECT_EQ(counts("New"), (std::vector<std::uint32_t>{0, 6}));
  EXPECT_EQ(counts("Kept"), (std::vector<std::uint32_t>{0, 0, 5, 0}));
  // Saving an unknown spectrum writes nothing.
  r = sasctl({"save", "Kept", "Nobody", file("none.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sasctl: Nobody is not a registered spectrum\n");
  EXPECT_EQ(slurp(file("none.txt")), "");
}

}  // namespace
