// A failure that repeats (a tape server that refuses every reconnection, a
// hundred times a second) is reported where it is made: the first occurrence
// in full, then one summary "(repeated N times in the last T s)" at most every
// interval while it goes on, and a last summary when it ends (a success, or a
// different failure). The logger and the terminal keep room for everything
// else.
//
// DESIGN: a MsgRepeat holds one series; it is plain data with no lock and no
// clock of its own: the caller passes the time (monotonic nanoseconds) and
// guards it when several threads report into the same series. It prints
// nothing: it says what is due and the caller reports it its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MsgRepeatDue {
  // A summary of earlier repeats is due: `summary` holds the series' first
  // text followed by " (repeated N times in the last T s)".
  bool summary = false;
  std::string summary_text;
  long count = 0;       // repeats the summary counts
  double seconds = 0;   // since the series' last report
  // This failure starts a series: report it in full (after the summary).
  bool report = false;
};

class MsgRepeat {
 public:
  // A summary text is kept within max_text characters (the logger's
  // record), its count always whole: the first text is cut to make room.
  explicit MsgRepeat(double interval_s = 5.0, std::size_t max_text = 99)
      : interval_ns_(static_cast<std::int64_t>(interval_s * 1e9)), max_text_(max_text) {}
  // A failure whose full text is `text`, at now_ns. A text equal to the
  // running series' is a repeat.
  MsgRepeatDue note(const std::string& text, std::int64_t now_ns);
  // The series has ended (the step succeeded): the summary of what it has
  // not reported yet, if any.
  MsgRepeatDue end(std::int64_t now_ns);
  // A series is running (a failure was noted and has not ended).
  bool running() const { return !text_.empty(); }
  // ... and its failure has come again at least once.
  bool repeating() const { return running() && total_ > 0; }
  // Repeats counted since the last report.
  long pending() const { return repeats_; }

 private:
  MsgRepeatDue summarise(std::int64_t now_ns);
  std::int64_t interval_ns_;
  std::size_t max_text_;
  std::string text_;  // empty: no series
  long repeats_ = 0;  // since the last report
  long total_ = 0;    // in the series
  std::int64_t reported_ns_ = 0;
};

// " (repeated N times in the last T s)": T with one decimal below 100 s.
std::string msgRepeatText(long count, double seconds);
// Monotonic clock in nanoseconds, for callers of MsgRepeat.
std::int64_t msgRepeatNow();
