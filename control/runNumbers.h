// Numbers as an operator reads them on a status page: counts with thousands
// separators, big values and rates with k/M/G units and a precision that
// suits their size, byte counts in decimal units. runctl, logread and the
// run's verdict form their texts here, so a figure reads the same
// everywhere.
#pragma once

#include <cstdint>
#include <string>

// 1234567 -> "1,234,567"; negative values keep their sign.
std::string rn_count(std::int64_t value);
// Below 10,000 the count itself ("9,999"); above, three significant digits
// with a unit: "12.3 k", "645 k", "1.20 M", "3.41 G".
std::string rn_short(double value);
// Per-second rates: "0", "0.25", "7.5", "42", "645 k" (rn_short from 100 up).
std::string rn_rate(double value);
// Bytes in decimal units: "512 B", "16.4 kB", "1.20 MB", "3.41 GB".
std::string rn_bytes(double value);
// A wall-clock second as the local time of day, "03:12:05".
std::string rn_clock(std::int64_t wall_s);
