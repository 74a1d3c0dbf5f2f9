// Figures for the operator; see runNumbers.h.
#include "control/runNumbers.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Three significant digits of value / scale, e.g. 1.20, 12.3, 645.
std::string rn_three(double value, double scale, const char* unit) {
  const double v = value / scale;
  const double a = std::fabs(v);
  char text[48];
  // The precision comes from the scaled value's size, two decimals below 9.995, one below 99.95,
  // none above, so the text keeps three significant digits even where rounding carries: 12345 /
  // 1e3 = 12.345 gives "12.3 k", and 9.996 gives "10.0" rather than "10.00".
  std::snprintf(text, sizeof text, "%.*f %s", a < 9.995 ? 2 : a < 99.95 ? 1 : 0, v, unit);
  return text;
}

}  // namespace

std::string rn_count(std::int64_t value) {
  const bool negative = value < 0;
  // Digits of the magnitude, as unsigned so that the lowest value has one.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); i++) {
    // A comma goes before each digit that starts a group of three counted from the right: for
    // "1234567" (7 digits) that is before i = 1 and i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return negative ? "-" + text : text;
}

std::string rn_short(double value) {
  const double a = std::fabs(value);
  if (!std::isfinite(value)) return "-";
  // Anything that rounds to at most 9999 is shown as the count itself; the later bounds at 999.5
  // keep 999,600 from printing as "1000 k" and make it "1.00 M" instead.
  if (a < 9999.5) return rn_count(std::llround(value));
  if (a < 999.5e3) return rn_three(value, 1e3, "k");
  if (a < 999.5e6) return rn_three(value, 1e6, "M");
  return rn_three(value, 1e9, "G");
}

std::string rn_rate(double value) {
  const double a = std::fabs(value);
  if (!std::isfinite(value)) return "-";
  // Values whose two-decimal text would be "0.00" or "-0.00" print as a plain "0".
  if (a < 0.005) return "0";
  char text[32];
  if (a < 99.5) {
    std::snprintf(text, sizeof text, "%.*f", a < 9.995 ? 2 : 1, value);
    // 7.50 -> 7.5, 2.00 -> 2: no digits that say nothing.
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
  }
  // From 99.5 up, rn_short takes over: whole counts with separators below 10,000, and units above
  // that.
  return rn_short(value);
}

std::string rn_clock(std::int64_t wall_s) {
  const auto t = static_cast<std::time_t>(wall_s);
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared one, so calls from several threads
  // do not overwrite each other's result.
  localtime_r(&t, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

std::string rn_bytes(double value) {
  const double a = std::fabs(value);
  if (!std::isfinite(value)) return "-";
  // Below 999.5 the exact byte count is shown; above that it uses powers of 1000, not 1024, so
  // 16400 gives "16.4 kB".
  if (a < 999.5) return rn_count(std::llround(value)) + " B";
  if (a < 999.5e3) return rn_three(value, 1e3, "kB");
  if (a < 999.5e6) return rn_three(value, 1e6, "MB");
  return rn_three(value, 1e9, "GB");
}
