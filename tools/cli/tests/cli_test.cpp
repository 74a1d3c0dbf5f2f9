// Tests of the tools' shared command-line helpers: the number parsers as a
// table of texts (what is refused must leave the value untouched), and the
// exact lines and exit statuses of the printers.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "testkit/testkit.h"
#include "tools/cli/cli.h"

namespace {

// A value that no table case expects; a refused text must leave the variable holding it.
constexpr long kUntouched = 12345;

struct LongCase {
  const char* name;
  const char* text;
  long low;
  long high;
  int base;
  bool ok;
  long value;
};

// "08" fails in base 0 because a leading 0 means octal, the 8 is left over as trailing text, and
// the whole-string check refuses it. 0xFFFFFFFF is 4294967295, which lies inside the range INT_MIN
// to UINT_MAX.
constexpr LongCase kLongCases[] = {
    {"plain", "42", 0, 100, 10, true, 42},
    {"negative", "-7", -10, 10, 10, true, -7},
    {"leading blanks", "  5", 0, 10, 10, true, 5},
    {"empty", "", 0, 10, 10, false, 0},
    {"not a number", "abc", 0, 10, 10, false, 0},
    {"sign only", "-", -10, 10, 10, false, 0},
    {"trailing junk", "12abc", 0, 100, 10, false, 0},
    {"trailing blank", "12 ", 0, 100, 10, false, 0},
    {"low edge", "1", 1, 65535, 10, true, 1},
    {"below low", "0", 1, 65535, 10, false, 0},
    {"high edge", "65535", 1, 65535, 10, true, 65535},
    {"above high", "65536", 1, 65535, 10, false, 0},
    {"long max", "9223372036854775807", 0, LONG_MAX, 10, true, LONG_MAX},
    {"overflow", "9223372036854775808", 0, LONG_MAX, 10, false, 0},
    {"underflow", "-9223372036854775809", LONG_MIN, 0, 10, false, 0},
    {"hex in base 10", "0x10", 0, 100, 10, false, 0},
    {"hex in base 0", "0x10", 0, 100, 0, true, 16},
    {"octal in base 0", "010", 0, 100, 0, true, 8},
    {"decimal zero in base 0", "0", 0, 100, 0, true, 0},
    {"bad octal in base 0", "08", 0, 100, 0, false, 0},
    {"int bit pattern", "0xFFFFFFFF", INT_MIN, UINT_MAX, 0, true, 0xFFFFFFFFL},
};

TEST(CliParseLong, TableOfTexts) {
  for (const LongCase& c : kLongCases) {
    long value = kUntouched;
    EXPECT_EQ(cli_parse_long(c.text, c.low, c.high, &value, c.base), c.ok) << c.name;
    // A successful parse must store the expected value, and a refused one must leave kUntouched.
    EXPECT_EQ(value, c.ok ? c.value : kUntouched) << c.name;
  }
}

struct Uint64Case {
  const char* name;
  const char* text;
  std::uint64_t high;
  int base;
  bool ok;
  std::uint64_t value;
};

// "-0" is refused even though its value would be 0, because any minus sign fails the check.
constexpr Uint64Case kUint64Cases[] = {
    {"plain", "7", 100, 10, true, 7},
    {"zero", "0", 100, 10, true, 0},
    {"empty", "", 100, 10, false, 0},
    {"trailing junk", "7x", 100, 10, false, 0},
    {"negative", "-1", UINT64_MAX, 10, false, 0},
    {"negative zero", "-0", UINT64_MAX, 10, false, 0},
    {"negative after blanks", " -1", UINT64_MAX, 0, false, 0},
    {"high edge", "255", 255, 10, true, 255},
    {"above high", "256", 255, 10, false, 0},
    {"uint64 max", "18446744073709551615", UINT64_MAX, 10, true, UINT64_MAX},
    {"overflow", "18446744073709551616", UINT64_MAX, 10, false, 0},
    {"word in hex", "0xFFFFFFFF", 0xFFFFFFFF, 0, true, 0xFFFFFFFF},
    {"past the word", "0x100000000", 0xFFFFFFFF, 0, false, 0},
    {"hex in base 10", "0x1", 100, 10, false, 0},
};

TEST(CliParseUint64, TableOfTexts) {
  for (const Uint64Case& c : kUint64Cases) {
    std::uint64_t value = kUntouched;
    EXPECT_EQ(cli_parse_uint64(c.text, c.high, &value, c.base), c.ok) << c.name;
    EXPECT_EQ(value, c.ok ? c.value : kUntouched) << c.name;
  }
}

struct DoubleCase {
  const char* name;
  const char* text;
  bool ok;
  double value;
};

// "1e-400" is refused because strtod reports ERANGE on underflow as well as on overflow.
constexpr DoubleCase kDoubleCases[] = {
    {"plain", "2.5", true, 2.5},
    {"whole", "1000", true, 1000.0},
    {"negative", "-0.25", true, -0.25},
    {"exponent", "1e3", true, 1000.0},
    {"leading blanks", "  3", true, 3.0},
    {"empty", "", false, 0},
    {"not a number", "fast", false, 0},
    {"trailing junk", "1.5x", false, 0},
    {"trailing blank", "1.5 ", false, 0},
    {"nan", "nan", false, 0},
    {"infinity", "inf", false, 0},
    {"negative infinity", "-infinity", false, 0},
    {"overflow", "1e400", false, 0},
    {"underflow", "1e-400", false, 0},
};

TEST(CliParseDouble, TableOfTexts) {
  for (const DoubleCase& c : kDoubleCases) {
    double value = kUntouched;
    EXPECT_EQ(cli_parse_double(c.text, &value), c.ok) << c.name;
    EXPECT_EQ(value, c.ok ? c.value : kUntouched) << c.name;
  }
}

// Standard error of the calls made in the scope, as text.
class StderrCapture {
 public:
  // For as long as the object lives, file descriptor 2 is redirected to a file under testkit_dir.
  StderrCapture() {
    path_ = testkit_dir() + "/stderr";
    // stderr is flushed before the redirection, so text that was buffered earlier does not end up
    // in the capture.
    std::fflush(stderr);
    // saved_ keeps a duplicate of the original descriptor 2 so restore can put it back.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // After dup2, descriptor 2 refers to the file, so the descriptor from open is no longer
    // needed.
    close(fd);
  }
  ~StderrCapture() { restore(); }

  std::string text() {
    // Restores first, which flushes stderr into the file, and then reads everything that was
    // captured.
    restore();
    std::string out;
    if (std::FILE* f = std::fopen(path_.c_str(), "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
      std::fclose(f);
    }
    return out;
  }

 private:
  void restore() {
    // A saved_ below 0 means the descriptor was already restored, so the destructor does nothing
    // after text().
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int saved_ = -1;
};

TEST(CliPrinters, FailAndErrorNameTheTool) {
  // The tool name is module-wide state in cli, so each test sets it before capturing.
  cli_program("tool");
  StderrCapture capture;
  // cli_fail returns CLI_FAILURE, which is 1.
  EXPECT_EQ(cli_fail("cannot open %s: %s", "x.dat", "No such file"), 1);
  cli_error("%d blocks left", 3);
  EXPECT_EQ(capture.text(), "tool: cannot open x.dat: No such file\ntool: 3 blocks left\n");
}

// Every tool gives the same hint after a usage error.
TEST(CliPrinters, UsageErrorTryHelp) {
  cli_program("tool");
  StderrCapture capture;
  EXPECT_EQ(cli_usage_error("bad port \"%s\"", "x"), 2);
  cli_usage_hint();
  // The hint appears twice: once from cli_usage_error and once from the direct call to
  // cli_usage_hint.
  EXPECT_EQ(capture.text(), "tool: bad port \"x\"\nTry 'tool --help'.\nTry 'tool --help'.\n");
}

}  // namespace
