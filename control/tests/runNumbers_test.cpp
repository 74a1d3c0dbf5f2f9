// Figures as the operator reads them: separators, units and precision at the
// edges where a unit or a precision changes.
#include "control/runNumbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: a formatter, the value given to it and the exact text it must produce;
// name labels the row when it fails.
struct Figure {
  const char* name;
  // A plain function pointer, so that rn_short, rn_rate, rn_bytes and the count wrapper can share
  // one table.
  std::string (*format)(double);
  double value;
  const char* text;
};

// Adapts rn_count, which takes an integer, to the table's double signature; the cast truncates, so
// each count row uses a whole value, and 4294967295.0 fits in int64 without loss.
std::string count(double v) { return rn_count(static_cast<std::int64_t>(v)); }

// Rows sit where the output changes: 999 against 1000 for the separator, 9999 against 10000 for
// the k unit, and 999600 rounding up into "1.00 M" rather than "1000 k".
const Figure kFigures[] = {
    {"count 0", count, 0, "0"},
    {"count 999", count, 999, "999"},
    {"count 1000", count, 1000, "1,000"},
    {"count 1234567", count, 1234567, "1,234,567"},
    {"count negative", count, -1234567, "-1,234,567"},
    {"count 32-bit top", count, 4294967295.0, "4,294,967,295"},
    {"short below 10 k", rn_short, 9999, "9,999"},
    {"short 10 k", rn_short, 10000, "10.0 k"},
    {"short 644608", rn_short, 644608, "645 k"},
    {"short rounds into M", rn_short, 999600, "1.00 M"},
    {"short 1.2 M", rn_short, 1200000, "1.20 M"},
    {"short G", rn_short, 3.41e9, "3.41 G"},
    {"rate 0", rn_rate, 0, "0"},
    {"rate tiny", rn_rate, 0.001, "0"},
    {"rate quarter", rn_rate, 0.25, "0.25"},
    {"rate 7.5", rn_rate, 7.5, "7.5"},
    {"rate 2", rn_rate, 2, "2"},
    {"rate 42.26", rn_rate, 42.26, "42.3"},
    {"rate 644608.0", rn_rate, 644608.0, "645 k"},
    {"rate 20000", rn_rate, 20000, "20.0 k"},
    {"bytes 512", rn_bytes, 512, "512 B"},
    {"bytes 16384", rn_bytes, 16384, "16.4 kB"},
    {"bytes 1.2 MB", rn_bytes, 1200000, "1.20 MB"},
    {"bytes 3.41 GB", rn_bytes, 3.41e9, "3.41 GB"},
};

TEST(RunNumbers, Figures) {
  // EXPECT_EQ does not stop the loop, so every failing row is reported, each tagged with its name.
  for (const Figure& f : kFigures) EXPECT_EQ(f.format(f.value), f.text) << f.name;
}

}  // namespace
