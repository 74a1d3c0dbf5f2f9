// Merge pass on prepared items: Merge_mergeStreams over 1, 2 or 6 input
// queues already filled with the items of interleaved ASP streams (a common
// Sync Pulse every 0x10000 ticks, ADC Data items between them), from the
// first synchronisation until a queue runs empty. Each pass does the time-
// stamp merge, shipping every 255 items as one RAW event into 64 KiB output
// blocks, which go to a link that accepts them at once (no network).
//
// Baseline: a std::priority_queue k-way merge of the same items (keyed by the
// time stamp decoded from each queue's front item, each item copied to an
// output array), in the same run. Counters: items/s (items written to the
// event buffer) and x_pqueue, the merge's rate as a multiple of the
// baseline's (higher is better).
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "bench/bench_util.h"
#include "exec/dacqGlobals.h"
#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "core/byteorder.h"
#include "support/vxdev.h"

namespace {

constexpr int kTotalItems = 96 * 1024;  // over all queues, so each pass does the same work
constexpr std::uint64_t kStart = 0x10000000;
constexpr std::uint64_t kPeriod = 0x10000;
constexpr int kPerSync = 1000;  // items of one stream between two Sync Pulses

int one = 1, zero = 0;

const xfer_Link acceptingLink = {
    [](int) { return 0; },
    [](int, const void*, int, int) { return 0; },
    [](int) { return 0; },
    [](int) { return 1; },
};

struct Buffer {
  std::uint8_t* data = nullptr;
  int items = 0;
};
Buffer buffers[MERGE_MAX_SLOTS];

void put(std::uint8_t*& p, std::uint32_t w0, std::uint32_t w1) {
  be::store32(p, w0);
  be::store32(p + 4, w1);
  p += MERGE_ITEM_BYTES;
}

// Stream k of n: a Sync Pulse at the start of every period, then kPerSync
// ADC Data items whose times interleave with the other streams'.
void prepare(int n) {
  const int perQueue = kTotalItems / n;
  for (int k = 0; k < n; ++k) {
    Buffer& b = buffers[k];
    std::free(b.data);
    // Page-aligned like the real input buffers; room for one more unit so
    // the queue is never full.
    const std::size_t bytes = (static_cast<std::size_t>(perQueue + 8) * MERGE_ITEM_BYTES + 4095) & ~std::size_t{4095};
    b.data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, bytes));
    std::uint8_t* p = b.data;
    std::uint64_t sync = kStart;
    int written = 0;
    while (written < perQueue) {
      put(p, 0x80400000u | static_cast<std::uint32_t>(sync >> 28), static_cast<std::uint32_t>(sync & 0x0FFFFFFF));
      ++written;
      for (int j = 0; j < kPerSync && written < perQueue; ++j, ++written) {
        const std::uint64_t t = sync + 1 + static_cast<std::uint64_t>(j) * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(k);
        const std::uint32_t channel = static_cast<std::uint32_t>(k * 8 + j % 8);
        put(p, 0xC0000000u | channel << 16 | static_cast<std::uint32_t>(j & 0xFFF),
            static_cast<std::uint32_t>(t & 0x0FFFFFFF));
      }
      sync += kPeriod;
    }
    b.items = written;
  }
}

// Queues over the prepared items, as after set-up with all of them taken in.
void fillQueues(int n) {
  std::uint8_t* starts[MERGE_MAX_SLOTS];
  for (int k = 0; k < n; ++k) starts[k] = buffers[k].data;
  Merge_initialiseQueues(starts, n, buffers[0].items + 8);
  for (int k = 0; k < n; ++k) {
    MergeQueue& q = Queues[k];
    q.back = q.start + static_cast<std::size_t>(buffers[k].items) * MERGE_ITEM_BYTES;
    q.empty = 0;
    decodeFront(&q);
  }
  TimeFrame = MergeTimeFrame{};
  data_State = MERGE_FIND_ANY_SYNC;
}

void setUp(int n) {
  dacq_TxEnable = &one;
  dacq_EBTxEnable = dacq_IgnoreNullEvents = dacq_Trace = dacq_HistEnable = &zero;
  merge_OutputAll = &zero;
  xfer_setLink(XferLinkKind::Tcp, &acceptingLink);
  xfer_setProfile(XferProfile::Merger);
  Format_Option = blockfmt::RAW;
  XferMode = EBXferMode = 3;
  Output_BufferSize = 65536;
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  xfer_initBuffers();
  DACQ_State = 2;
  insert_block_header();
  EventBufferAddr = Output = pOutput = EventBuffer;
  EventBufferLen = ItemBufferLen = 0;
  if (fd_vmeint < 0) fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
  for (int k = 0; k < MERGE_MAX_SLOTS; ++k) {
    aspNums[k] = k;
    aspProduced[k] = aspConsumed[k] = nullptr;  // everything is taken in already
  }
  global_numAsps = n;
  prepare(n);
}

// The baseline: items per second of a priority-queue merge of the same items.
double pqueueRate(int n) {
  using Entry = std::pair<std::uint64_t, int>;  // time, queue
  std::vector<std::uint32_t> out(static_cast<std::size_t>(kTotalItems) * 2);
  auto timeOf = [](const std::uint8_t* item) {
    const std::uint32_t w0 = be::load32(item), w1 = be::load32(item + 4);
    return (std::uint64_t{w0 & 0xFFFFFu} << 28) + (w1 & 0x0FFFFFFFu);
  };
  double merged = 0;
  const double start = bench_cpuSeconds();
  double elapsed = 0;
  while (elapsed < 0.3) {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    const std::uint8_t* front[MERGE_MAX_SLOTS];
    const std::uint8_t* end[MERGE_MAX_SLOTS];
    for (int k = 0; k < n; ++k) {
      front[k] = buffers[k].data;
      end[k] = front[k] + static_cast<std::size_t>(buffers[k].items) * MERGE_ITEM_BYTES;
      heap.emplace(timeOf(front[k]), k);
    }
    std::size_t at = 0;
    while (!heap.empty()) {
      const int k = heap.top().second;
      heap.pop();
      out[at] = be::load32(front[k]);
      out[at + 1] = be::load32(front[k] + 4);
      at += 2;
      front[k] += MERGE_ITEM_BYTES;
      if (front[k] != end[k]) heap.emplace(timeOf(front[k]), k);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    merged += static_cast<double>(at / 2);
    elapsed = bench_cpuSeconds() - start;
  }
  return merged / elapsed;
}

void BM_MergePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  setUp(n);
  const double baseline = pqueueRate(n);
  double items = 0;
  const double cpuStart = bench_cpuSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    fillQueues(n);
    const int before = Stats[MERGE_STAT_ITEMS_OUT];
    state.ResumeTiming();
    int s = MERGE_FIND_ANY_SYNC;
    s = Merge_mergeStreams(s, n);
    benchmark::DoNotOptimize(s);
    items += Stats[MERGE_STAT_ITEMS_OUT] - before;
  }
  if (items < 0.9 * kTotalItems * static_cast<double>(state.iterations()))
    state.SkipWithError("the merge stopped early");
  state.counters["items/s"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
  // The queue set-up between passes is counted too: a few stores per queue.
  state.counters["x_pqueue"] = items / (bench_cpuSeconds() - cpuStart) / baseline;
  for (Buffer& b : buffers) {
    std::free(b.data);
    b = Buffer{};
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The cache invalidation of a consumed page goes to the simulated node.
  setenv("VXDAQ_SIM", "1", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_MergePass", BM_MergePass)->Arg(1)->Arg(2)->Arg(6)->ArgName("queues");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
