// The merger's debugging dumps: the exact lines of the time frame, item and
// queue dumps on standard output and in the logger, the window of LognQun
// going round the buffer, and invalidate_cache_F.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "exec/tests/execTestKit.h"
#include "merger/tests/merge_fixture.h"

namespace {

using MergeDiagnostics = MergeTest;

// Formats like printf into a 256-byte buffer, truncating longer text. The expected lines with %p
// therefore print pointers exactly as the dumps do.
__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

TEST_F(MergeDiagnostics, TimeFrameDumpAndLog) {
  // The dump traces the value: LastSync is the value itself and NextSync is 0x10000 above it.
  // HighBits keeps everything above the low 16 bits (123450000000), and SyncBits is those low bits
  // (10).
  Merge_setTimeFrame(0x123450000010);
  LastTime = 0xABC;
  testing::internal::CaptureStdout();
  DumpTF("sync", &TimeFrame);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Time Frame at sync:\nLastTime abc\nLastSync 123450000010, NextSync 123450010010\n"
            "HighBits 123450000000, AltHighBits 123450000000\nSyncBits 10\n");
  // The log is cleared so the records hold only LogTF's five lines, each with the same source and
  // level.
  exec_log_clear();
  LogTF("sync", &TimeFrame);
  const std::vector<LogRecord> records = exec_log_records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].text, "Time Frame at sync:");
  EXPECT_EQ(records[4].text, "SyncBits 10");
  for (const LogRecord& r : records) {
    EXPECT_EQ(r.source, 9);
    EXPECT_EQ(r.level, 2);
  }
}

TEST_F(MergeDiagnostics, ItemAndQueueDumps) {
  useQueues(1);
  push(0, {syncAt(0x123450000010), adc(0x20)});
  // The front pointer is taken before the dump because the dump prints it.
  const void* front = Queues[0].front;
  // "consumed" prints aspDrained in hex: 0x11 shows as 11.
  aspDrained[0] = 0x11;
  testing::internal::CaptureStdout();
  DumpQu("merging", &Queues[0]);
  const MergeQueue& q = Queues[0];
  const std::string expected =
      "Queue for Asp 0 when merging \n" +
      text("start %p, end %p, consumed 11\n", static_cast<void*>(q.start), static_cast<void*>(q.end)) +
      text("front %p, back %p, full 0, empty 0\n", static_cast<void*>(q.front), static_cast<void*>(q.back)) +
      "Front Event in DumpQu\n" + text("%p => Type Sync Pulse, data 80412345, timestamp 00000010\n", front) +
      "Time 123450000010\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

  struct {
    Item item;
    const char* type;
  } const names[] = {
      {syncAt(1), "Sync Pulse"}, {resumeAt(1), "Resume"}, {pauseAt(1), "Pause"},
      {pileup(1), "Pileup"},     {adc(1), "ADC Data"},    {unknownItem(), "Unknown"},
  };
  for (const auto& n : names) {
    std::uint8_t raw[8];
    // Each item is stored big-endian, as a queue holds it, so DumpEv reads the type from the first
    // word.
    be::store32(raw, n.item.first);
    be::store32(raw + 4, n.item.second);
    testing::internal::CaptureStdout();
    DumpEv("label", raw);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              text("label\n%p => Type %s, data %08x, timestamp %08x\n", static_cast<void*>(raw), n.type,
                   n.item.first, n.item.second));
  }
}

TEST_F(MergeDiagnostics, LognQunShowsTenItemsEachSideGoingRound) {
  useQueues(1, 16);
  Items items;
  for (std::uint32_t i = 0; i < 16; ++i) items.push_back(adc(i));
  push(0, items);
  // After three advances the front is item 3. LognQun logs five header lines, then 21 items from
  // 10 before to 10 after the front, even though the header says +/- 4.
  for (int i = 0; i < 3; ++i) advanceQueue(&Queues[0]);  // front at item 3
  exec_log_clear();
  LognQun("late", &Queues[0], 4);
  const std::vector<std::string> lines = exec_log_texts();
  ASSERT_EQ(lines.size(), 5u + 21u);
  EXPECT_EQ(lines[0], "Queue (+/- 4) for Asp 0 when late");
  EXPECT_EQ(lines[4], "Time 3");
  const std::uint8_t* start = Queues[0].start;
  for (int d = -10; d <= 10; ++d) {
    // The index wraps around the 16-item buffer: d = -10 gives ((3-10)%16+16)%16 = 9, so the first
    // item line shows item 9 at start + 72.
    const int index = ((3 + d) % 16 + 16) % 16;
    EXPECT_EQ(lines[static_cast<std::size_t>(15 + d)],
              text("Item %p: data %08x, timestamp %08x", static_cast<const void*>(start + 8 * index), 0xC0010002u,
                   static_cast<unsigned>(index)))
        << d;
  }
}

TEST_F(MergeDiagnostics, InvalidateCacheReportsFailure) {
  std::uint8_t* start = buffers[0];
  testing::internal::CaptureStdout();
  // Four 8-byte items from offset 0x100 end with the last one at 0x100 + 3*8 = 0x118. Success
  // returns 0.
  EXPECT_EQ(invalidate_cache_F(start + 0x100, 4, start), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            text("Start %p: 4 items back 100 -> 118\n", static_cast<void*>(start)));
  const int saved = fd_vmeint;
  // With no device descriptor the ioctl fails: the call returns 1 and reports on standard error.
  // The descriptor is restored afterwards for later tests.
  fd_vmeint = -1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(invalidate_cache_F(start, 1, start), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("IOCTL to invalidate cache failed"), std::string::npos);
  fd_vmeint = saved;
}

}  // namespace
