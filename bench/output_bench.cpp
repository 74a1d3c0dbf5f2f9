// Event formatter throughput: xfer_event for each output format, with full
// blocks shipped to a link that accepts them at once (no network), against a
// plain memcpy of the same event bytes into a 64 KiB buffer in the same run.
//
// Counters: events/s, bytes_per_second (event payload), and vs_memcpy, the
// formatter's throughput as a fraction of memcpy's for the same event size.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "output/outputSettings.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"

namespace {

int enabled = 1, disabled = 0;

const xfer_Link acceptingLink = {
    [](int) { return 0; },
    [](int, const void*, int, int) { return 0; },
    [](int) { return 0; },
    [](int) { return 1; },
};

std::vector<std::uint32_t> makeEvent(int words) {
  std::vector<std::uint32_t> e(static_cast<std::size_t>(words));
  for (int i = 0; i < words; i++) e[static_cast<std::size_t>(i)] = 0x01020304u * static_cast<std::uint32_t>(i + 1);
  return e;
}

// memcpy of `words`-word events, packed into a 64 KiB buffer: bytes per second.
double memcpyRate(int words) {
  static std::map<int, double> cache;
  if (auto it = cache.find(words); it != cache.end()) return it->second;
  static std::vector<unsigned char> buffer(65536);
  const std::vector<std::uint32_t> event = makeEvent(words);
  const std::size_t bytes = event.size() * 4;
  std::size_t at = 0;
  long long copied = 0;
  // Thread CPU time, as the benchmark's own rates use.
  auto cpuSeconds = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  const double start = cpuSeconds();
  double elapsed = 0;
  while (elapsed < 0.3) {
    for (int i = 0; i < 4096; i++) {
      if (at + bytes > buffer.size()) at = 0;
      std::memcpy(buffer.data() + at, event.data(), bytes);
      benchmark::ClobberMemory();
      at += bytes;
      copied += static_cast<long long>(bytes);
    }
    elapsed = cpuSeconds() - start;
  }
  return cache[words] = static_cast<double>(copied) / elapsed;
}

void BM_Memcpy(benchmark::State& state) {
  const int words = static_cast<int>(state.range(0));
  std::vector<unsigned char> buffer(65536);
  const std::vector<std::uint32_t> event = makeEvent(words);
  const std::size_t bytes = event.size() * 4;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + bytes > buffer.size()) at = 0;
    std::memcpy(buffer.data() + at, event.data(), bytes);
    benchmark::ClobberMemory();
    at += bytes;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(bytes));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_XferEvent(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const int words = static_cast<int>(state.range(1));
  const double baseline = memcpyRate(words);

  dacq_TxEnable = &enabled;
  dacq_EBTxEnable = &disabled;
  dacq_IgnoreNullEvents = &disabled;
  dacq_Trace = &disabled;
  xfer_setLink(XferLinkKind::Tcp, &acceptingLink);
  Format_Option = format;
  XferMode = EBXferMode = 3;
  Output_BufferSize = 65536;
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  xfer_initBuffers();
  DACQ_State = 2;
  insert_block_header();
  std::vector<std::uint32_t> event = makeEvent(words);
  EventBufferAddr = event.data();
  EventBufferLen = words;

  for (auto _ : state) {
    xfer_event(XFER_EVENT);
    benchmark::ClobberMemory();
  }
  const long long bytes = state.iterations() * static_cast<long long>(words) * 4;
  state.SetBytesProcessed(bytes);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Filled in after the run: payload rate over memcpy's rate for the same events.
  state.counters["vs_memcpy"] =
      benchmark::Counter(static_cast<double>(bytes) / baseline, benchmark::Counter::kIsRate);
  state.SetLabel(blockfmt::EXOGAM == format    ? "EXOGAM"
                 : blockfmt::MBS == format     ? "MBS"
                 : blockfmt::EUROGAM == format ? "EUROGAM"
                                               : "RAW");
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(16)->Arg(510);
BENCHMARK(BM_XferEvent)
    ->ArgsProduct({{blockfmt::EXOGAM, blockfmt::MBS, blockfmt::EUROGAM, blockfmt::RAW}, {16, 510}})
    ->ArgNames({"format", "words"});

BENCHMARK_MAIN();
