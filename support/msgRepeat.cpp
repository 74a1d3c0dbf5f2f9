// Coalescing of repeated failure reports; see msgRepeat.h.
#include "support/msgRepeat.h"

#include <cstdio>
#include <ctime>

std::string msgRepeatText(long count, double seconds) {
  char text[80];
  // One decimal below 100 s and none from there: count 3 at 2.34 s gives " (repeated 3 times in
  // the last 2.3 s)", count 1 drops the plural "s", and 150.6 s prints as 151.
  std::snprintf(text, sizeof text, " (repeated %ld time%s in the last %.*f s)", count, count == 1 ? "" : "s",
                seconds < 100 ? 1 : 0, seconds);
  return text;
}

std::int64_t msgRepeatNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

MsgRepeatDue MsgRepeat::summarise(std::int64_t now_ns) {
  MsgRepeatDue due;
  if (repeats_ == 0) return due;
  due.summary = true;
  due.count = repeats_;
  due.seconds = static_cast<double>(now_ns - reported_ns_) / 1e9;
  const std::string suffix = msgRepeatText(due.count, due.seconds);
  // With max_text_ 99, that 37-character suffix leaves an 80-character text 99 - 37 - 3 = 59
  // characters, then "..." and the suffix, 99 in all.
  if (text_.size() + suffix.size() <= max_text_)
    due.summary_text = text_ + suffix;
  else
    due.summary_text = text_.substr(0, max_text_ > suffix.size() + 3 ? max_text_ - suffix.size() - 3 : 0) + "..." + suffix;
  repeats_ = 0;
  reported_ns_ = now_ns;
  return due;
}

MsgRepeatDue MsgRepeat::note(const std::string& text, std::int64_t now_ns) {
  if (!text_.empty() && text == text_) {
    repeats_++;
    total_++;
    if (now_ns - reported_ns_ >= interval_ns_) return summarise(now_ns);
    return {};
  }
  // A different text first flushes the old series' pending repeats, so summary_text still carries
  // the old text.
  MsgRepeatDue due = summarise(now_ns);
  text_ = text;
  total_ = 0;
  reported_ns_ = now_ns;
  due.report = true;
  return due;
}

MsgRepeatDue MsgRepeat::end(std::int64_t now_ns) {
  MsgRepeatDue due = summarise(now_ns);
  // Cleared so that the next note starts a new series, even with the same text.
  text_.clear();
  return due;
}
