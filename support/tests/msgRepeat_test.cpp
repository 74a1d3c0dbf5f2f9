// Coalescing of repeated failures: which notes report, which summarise, and
// that every repeat is counted exactly once, on a clock the test drives.
#include "support/msgRepeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Nanoseconds per second. The series takes times as nanosecond counts, so each step's time in
// seconds is scaled by this.
constexpr std::int64_t kSecond = 1000000000;

// One call on the series: a note of text at at_s seconds, or an end when text is null, with the
// due result that call must return.
struct Step {
  const char* text;     // nullptr: the series ends (a success)
  double at_s;
  bool report;          // a full report is due
  long summary_count;   // 0: no summary due
};

struct RepeatCase {
  const char* name;
  std::vector<Step> steps;
};

// Each case runs on a fresh series with a 5 s interval. The first report is never counted, and a
// summary counts the repeats since the last report or summary, including the repeat that triggers
// it. In the second case, A at 0 reports and A at 1 is silent. A at 5, the interval after 0,
// summarises 2 (the repeats at 1 and 5). A at 6 starts a new count, which the end at 7 reports as
// 1.
const RepeatCase kCases[] = {
    {"repeats within the interval are silent, the end counts them",
     {{"A", 0, true, 0}, {"A", 1, false, 0}, {"A", 2, false, 0}, {nullptr, 3, false, 2}}},
    {"a repeat after the interval summarises and starts counting again",
     {{"A", 0, true, 0}, {"A", 1, false, 0}, {"A", 5, false, 2}, {"A", 6, false, 0}, {nullptr, 7, false, 1}}},
    {"a different failure summarises the old series and reports in full",
     {{"A", 0, true, 0}, {"A", 1, false, 0}, {"B", 2, true, 1}, {"B", 3, false, 0}, {"A", 4, true, 1}}},
    {"a single failure ends without a summary", {{"A", 0, true, 0}, {nullptr, 1, false, 0}}},
    {"after the end the same failure is new again",
     {{"A", 0, true, 0}, {nullptr, 1, false, 0}, {"A", 2, true, 0}, {"A", 3, false, 0}}},
};

TEST(MsgRepeat, ReportsSummariesAndCounts) {
  for (const RepeatCase& c : kCases) {
    MsgRepeat series(5.0);
    for (std::size_t i = 0; i < c.steps.size(); i++) {
      const Step& step = c.steps[i];
      // Scaling in double and then converting gives exact nanoseconds for these times. 2.5 s
      // becomes 2500000000, which needs the 64-bit type.
      const auto now = static_cast<std::int64_t>(step.at_s * kSecond);
      // A due summary must come with a nonzero count and a silent step with count 0, so both the
      // flag and the count are compared with summary_count.
      const MsgRepeatDue due = step.text ? series.note(step.text, now) : series.end(now);
      EXPECT_EQ(due.report, step.report) << c.name << ", step " << i;
      EXPECT_EQ(due.summary, step.summary_count != 0) << c.name << ", step " << i;
      EXPECT_EQ(due.count, step.summary_count) << c.name << ", step " << i;
    }
  }
}

TEST(MsgRepeat, SummaryTextCarriesTheFirstTextCountAndSpan) {
  MsgRepeat series(5.0);
  series.note("connect() failed:  Connection refused, host h port 1", 0);
  // Steps of 1 ms (1 to 999 ms) all fall inside the 5 s interval, so none of them summarises. The
  // end gets all 999 repeats, and the first note is left out because it was reported.
  for (int i = 1; i <= 999; i++) series.note("connect() failed:  Connection refused, host h port 1", i * kSecond / 1000);
  const MsgRepeatDue due = series.end(2 * kSecond + kSecond / 2);
  EXPECT_EQ(due.summary_text, "connect() failed:  Connection refused, host h port 1 (repeated 999 times in the last 2.5 s)");
  // A count of 1 gives the singular "time".
  EXPECT_EQ(msgRepeatText(1, 300), " (repeated 1 time in the last 300 s)");
}

// A summary fits the logger's record with its count whole, however long the
// first text (a long host name) was.
TEST(MsgRepeat, LongTextIsCutBeforeTheCount) {
  const std::string text = "connect() failed:  Connection refused, " + std::string(60, 'h') + " port 10305";
  // The second argument caps summary_text at 99 characters. The checks below expect the first text
  // to be cut, not the suffix, so the count and span survive whole.
  MsgRepeat series(5.0, 99);
  series.note(text, 0);
  // After one note nothing is held to repeat. The second identical note makes the series
  // repeating, and end() leaves it not running.
  EXPECT_FALSE(series.repeating());
  series.note(text, 1);
  EXPECT_TRUE(series.repeating());
  const MsgRepeatDue due = series.end(2 * kSecond);
  const std::string suffix = " (repeated 1 time in the last 2.0 s)";
  EXPECT_EQ(due.summary_text.size(), 99u) << due.summary_text;
  EXPECT_EQ(due.summary_text.substr(due.summary_text.size() - suffix.size()), suffix) << due.summary_text;
  // rfind at position 0 tests for a prefix: the summary still begins with the first 40 characters
  // of the text.
  EXPECT_EQ(due.summary_text.rfind(text.substr(0, 40), 0), 0u) << due.summary_text;
  EXPECT_FALSE(series.running());
}

}  // namespace
