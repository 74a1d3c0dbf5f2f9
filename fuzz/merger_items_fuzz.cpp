// The merger's inputs on anything the ASPs may leave: items of any content
// in queues of any size, and Produced words of any value (backwards, far
// ahead, wrapping) at every pass. The input buffers are exactly their
// capacity, so a queue reaching past one is a fault; the queues must stay
// inside their buffers and every block the merge ships must parse.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exec/dacqGlobals.h"
#include "fuzz/fuzzOutput.h"
#include "fuzz/fuzzkit.h"
#include "merger/mergeCore.h"
#include "merger/mergeHist.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "output/blockFormat.h"
#include "core/byteorder.h"
#include "support/vxdev.h"

namespace {

int output_all, off;
std::vector<std::uint32_t> event_buffer(MERGE_EVENT_BUFFER_WORDS);
alignas(8) std::uint8_t counters[MERGE_COUNTER_BYTES];

[[noreturn]] void fail(const char* what, int slot) {
  std::fprintf(stderr, "merger_items: %s (slot %d)\n", what, slot);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit_private_node();
  fuzz_output_setup(XferProfile::Merger);
  dacq_HistEnable = &off;
  merge_OutputAll = &output_all;
  Format_Option = blockfmt::EUROGAM;
  Output_BufferSize = 65536;
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
  Merge_Init_spectra();
  return fd_vmeint >= 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int count = 1 + in.u8() % MERGE_MAX_SLOTS;
  const int capacity = 1 + in.u16() % 2048;
  output_all = in.flag();
  PileupRate = in.u8() % 4;

  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(count));
  std::uint8_t* slots[MERGE_MAX_SLOTS] = {};
  for (int i = 0; i < count; ++i) {
    buffers[static_cast<std::size_t>(i)] = in.bytes(std::min<std::size_t>(in.left(), 64) & ~std::size_t{7});
    buffers[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(capacity) * MERGE_ITEM_BYTES);
    slots[i] = buffers[static_cast<std::size_t>(i)].data();
    aspNums[i] = i;
    aspDrained[i] = aspRegistered[i] = 0;
    aspProduced[i] = reinterpret_cast<std::uint32_t*>(counters + MERGE_ITEM_BYTES * i);
    aspConsumed[i] = aspProduced[i] + 1;
    be::store32(aspProduced[i], 0);
    be::store32(aspConsumed[i], 0);
  }
  global_numAsps = count;
  if (Merge_initialiseQueues(slots, count, capacity) != 0) fail("queues refused", -1);
  TimeFrame = MergeTimeFrame{};
  data_State = MERGE_FIND_ANY_SYNC;
  EventBufferAddr = Output = pOutput = event_buffer.data();
  EventBufferLen = ItemBufferLen = 0;
  fuzz_output_go();

  // Passes: each slot's Produced moves by any amount (or is set to any
  // value), items behind its back are rewritten by the "producer", then one
  // merge pass runs.
  for (int pass = 0; pass < 16 && in.left() > 0; ++pass) {
    for (int i = 0; i < count; ++i) {
      const std::uint8_t how = in.u8();
      const std::uint32_t now = be::load32(aspProduced[i]);
      be::store32(aspProduced[i], (how & 0x80) ? in.u32() : now + (how & 0x0F));
      MergeQueue& q = Queues[i];
      if (how & 0x40) {
        const std::vector<std::uint8_t> item = in.bytes(MERGE_ITEM_BYTES);
        std::memcpy(q.back, item.data(), MERGE_ITEM_BYTES);
      }
    }
    Merge_interrupt();
    for (int i = 0; i < count; ++i) {
      const MergeQueue& q = Queues[i];
      if (q.front < q.start || q.front >= q.end || q.back < q.start || q.back >= q.end) fail("queue outside its buffer", i);
    }
    if (ItemBufferLen < 0 || ItemBufferLen >= MERGE_EVENT_ITEMS) fail("item count outside an event", -1);
  }

  fuzz_output_stop();
  for (int i = 0; i < count; ++i) aspProduced[i] = aspConsumed[i] = nullptr;
  global_numAsps = 0;
  return 0;
}
