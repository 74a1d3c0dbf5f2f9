// Readout pass on prepared buffers: check_and_format_block over a 64 KiB
// input buffer already in memory (the X2VB module's buffer after the DMA),
// holding events of one crate of 4 or 64 items. Each pass does the crate-
// block check, the event rebuild and the RAW formatting into 64 KiB output
// blocks, shipped to a link that accepts them at once (no network); with
// histogramming on, every item also counts into its spectrum and into "Stat"
// (plain memory here, no spectrum store).
//
// Baseline: memcpy of the same 64 KiB, in the same run. Counters: words/s
// (input words checked) and x_memcpy, the pass's time as a multiple of
// memcpy's for the same bytes (lower is better).
//
// BM_HistFill: histogramming's fill alone, over one event of 4 or 64 items
// (and the two reserved words) already in cache: words/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "bench/bench_util.h"
#include "exec/dacqGlobals.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/xferBlock.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"
#include "sim/vxiCrateData.h"

namespace {

constexpr int kBufferBytes = 65536;

int one = 1, zero = 0, crates = 1, crateMap = 0x8000, histEnable = 0;

const xfer_Link acceptingLink = {
    [](int) { return 0; },
    [](int, const void*, int, int) { return 0; },
    [](int) { return 0; },
    [](int) { return 1; },
};

// One crate (15) per event, `items` items of distinct identities.
std::vector<std::uint32_t> prepareBuffer(int items) {
  VxiEventStream stream;
  stream.templ.blocks = {{.crate = 15}};
  for (int k = 0; k < items; ++k)
    stream.templ.blocks[0].items.push_back(vxi_item(0, static_cast<unsigned>(k % 64), 1 + static_cast<unsigned>(k / 64),
                                                    static_cast<unsigned>(k * 37 % 4096)));
  std::vector<std::uint32_t> buffer(kBufferBytes / 4, 0);
  const std::size_t used = vxi_fill_buffer(buffer.data(), kBufferBytes, stream);
  buffer.resize(used / 4);
  return buffer;
}

// Spectra of every identity in use and "Stat", in plain memory.
std::vector<std::uint32_t> spectra(8 * 4096);
void attachSpectra(int items) {
  VXI_Init_spectra();
  VXI_Attach_spectrum(0, spectra.data(), 4096 * 4, "Stat");
  for (int k = 0; k < items; ++k) {
    const unsigned g = 1 + static_cast<unsigned>(k / 64), i = static_cast<unsigned>(k % 64);
    VXI_Attach_spectrum(static_cast<int>(g | i << 8), spectra.data() + 4096 * 4 + 4096 * (k % 4), 4096, "Item");
  }
}

void setUp() {
  dacq_TxEnable = &one;
  dacq_HistEnable = &histEnable;
  dacq_EBTxEnable = dacq_IgnoreNullEvents = dacq_Trace = &zero;
  dacq_HistMode = dacq_RdOutEnable = dacq_TestMode = &zero;
  dacq_DebugMode1 = dacq_DebugMode2 = dacq_TitrisPresent = dacq_TimeFilter = &zero;
  dacq_NumVXICrates = &crates;
  dacq_CrateMap = &crateMap;
  xfer_setLink(XferLinkKind::Tcp, &acceptingLink);
  Format_Option = blockfmt::RAW;
  XferMode = EBXferMode = 3;
  Output_BufferSize = 65536;
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  xfer_initBuffers();
  DACQ_State = 2;
  insert_block_header();
  X2VB_RunMode = 0;
  X2VB_event_reset();
}

void BM_ReadoutPass(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  histEnable = static_cast<int>(state.range(1));
  setUp();
  std::vector<std::uint32_t> input = prepareBuffer(items);
  const std::size_t bytes = input.size() * 4;
  if (histEnable) attachSpectra(items);
  DACQ_InputBuffer = input.data();
  DACQ_InputBufferSize = DACQ_BufferSize = static_cast<int>(bytes);
  const double baseline = bench_memcpyRate(bytes);
  const int eventsBefore = Stats[X2VB_STAT_EVENTS];

  const double cpuStart = bench_cpuSeconds();
  for (auto _ : state) {
    DACQ_InputBufferLen = static_cast<int>(input.size());
    EventBufferLen = 0;
    check_and_format_block(0);
    benchmark::ClobberMemory();
  }
  const double cpu = bench_cpuSeconds() - cpuStart;
  const double words = static_cast<double>(state.iterations()) * static_cast<double>(input.size());
  if (Stats[X2VB_STAT_REJECTED_WORDS] != 0 || Stats[X2VB_STAT_EVENTS] == eventsBefore)
    state.SkipWithError("the prepared buffer did not check clean");
  state.counters["words/s"] = benchmark::Counter(words, benchmark::Counter::kIsRate);
  // Seconds for these bytes over memcpy's seconds for the same bytes.
  state.counters["x_memcpy"] = cpu / (words * 4 / baseline);
  state.SetLabel(histEnable ? "hist on" : "hist off");
  DACQ_InputBuffer = nullptr;
  VXI_Init_spectra();
}

// The fill alone, over one event's words already in cache, again and again.
void BM_HistFill(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  setUp();
  attachSpectra(items);
  std::vector<std::uint32_t> words = {0x1FF80000u, 0x2FF80000u};
  for (int k = 0; k < items; ++k)
    words.push_back(vxi_item(0, static_cast<unsigned>(k % 64), 1 + static_cast<unsigned>(k / 64), static_cast<unsigned>(k * 37 % 4096)));
  VXIhist_counts counts;
  for (auto _ : state) {
    VXIhistogram_words(words.data(), static_cast<int>(words.size()), counts);
    benchmark::ClobberMemory();
  }
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(words.size()),
                                                 benchmark::Counter::kIsRate);
  VXI_Init_spectra();
}

}  // namespace

BENCHMARK(BM_HistFill)->Arg(4)->Arg(64)->ArgName("items");
BENCHMARK(BM_ReadoutPass)->ArgsProduct({{4, 64}, {0, 1}})->ArgNames({"items", "hist"});

BENCHMARK_MAIN();
