// Test fixture of the block check: the readout's switches as plain ints, an
// input buffer exactly as large as the module's buffer (so a read past it is
// a sanitizer fault), and the event output recording every shipped block,
// from which the handed-on events are read back (EUROGAM records).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "exec/dacqGlobals.h"
#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "readout/vmeInt.h"
#include "readout/vxiHist.h"
#include "readout/x2vb.h"
#include "readout/x2vbReadout.h"
#include "sim/vxiCrateData.h"
#include "core/byteorder.h"
#include "output/blockParse.h"

using Words = std::vector<std::uint32_t>;

class ReadoutTest : public OutputTest {
 protected:
  int histEnable = 0, histMode = 0, rdOutEnable = 0, testMode = 0, debug1 = 0, debug2 = 0;
  int numCrates = 1, crateMap = 0x8000, titrisPresent = 0, timeFilter = 0;
  std::vector<std::uint32_t> input;  // the input buffer

  void SetUp() override {
    OutputTest::SetUp();
    configure(blockfmt::EUROGAM, 65536);
    dacq_HistEnable = &histEnable;
    dacq_HistMode = &histMode;
    dacq_RdOutEnable = &rdOutEnable;
    dacq_TestMode = &testMode;
    dacq_DebugMode1 = &debug1;
    dacq_DebugMode2 = &debug2;
    dacq_NumVXICrates = &numCrates;
    dacq_CrateMap = &crateMap;
    dacq_TitrisPresent = &titrisPresent;
    dacq_TimeFilter = &timeFilter;
    input.assign(4096, 0);
    DACQ_InputBuffer = input.data();
    DACQ_InputBufferSize = static_cast<int>(input.size() * 4);
    DACQ_InputBufferLen = 0;
    DACQ_BufferSize = DACQ_InputBufferSize;
    X2VB_last_count = 0;
    X2VB_RunMode = 0;
    VXI_Init_spectra();
    go();
    X2VB_event_reset();
  }
  void TearDown() override {
    dacq_HistEnable = dacq_HistMode = dacq_RdOutEnable = dacq_TestMode = nullptr;
    dacq_DebugMode1 = dacq_DebugMode2 = nullptr;
    dacq_NumVXICrates = dacq_CrateMap = dacq_TitrisPresent = dacq_TimeFilter = nullptr;
    DACQ_InputBuffer = nullptr;
    DACQ_InputBufferSize = DACQ_InputBufferLen = 0;
    OutputTest::TearDown();
  }

  // Puts words big-endian at the start of the input buffer; the valid
  // length is their count unless given.
  void load(const Words& words, int length = -1) {
    ASSERT_LE(words.size(), input.size());
    vxi_store_words(input.data(), input.size() * 4, words.data(), words.size());
    DACQ_InputBufferLen = length < 0 ? static_cast<int>(words.size()) : length;
    X2VB_last_count = DACQ_InputBufferLen * 4;
  }
  // Checks a buffer holding these words (every event handed on).
  int check(const Words& words, int run_mode = 0) {
    load(words);
    return check_and_format_block(run_mode);
  }

  // The events handed on so far, in host order (ships the current block).
  std::vector<Words> handedOn() {
    stop();
    std::vector<Words> events;
    for (const Bytes& block : rec.sent[0]) {
      BlockInfo info;
      const int parsed = blockParse(block.data(), block.size(), blockfmt::EUROGAM, static_cast<long>(block.size()),
                                    &info, [&](const BlockRecord& r) {
                                      Words w;
                                      for (int i = 0; i < r.words; ++i) w.push_back(be::load32(r.data + 4 * i));
                                      events.push_back(w);
                                    });
      EXPECT_EQ(parsed, 0) << info.error;
    }
    rec.sent[0].clear();
    go();
    return events;
  }

  // Sum of the per-code error counters.
  int errorTotal() const {
    int n = 0;
    for (int code = 1; code <= X2VB_ERROR_CODES; ++code) n += Stats[X2VB_STAT_ERROR_BASE + code];
    return n;
  }
};

// Words of an event.
inline Words eventWords(const VxiEvent& event) {
  Words w;
  vxi_event_words(event, w);
  return w;
}
inline Words concat(std::initializer_list<Words> parts) {
  Words w;
  for (const Words& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

// A good one-crate (crate 15) event.
inline VxiEvent simpleEvent(std::uint32_t number, Words items = {vxi_item(1, 1, 0x23, 7), vxi_item(0, 2, 5, 0x100)}) {
  VxiEvent e;
  e.event_number = number;
  e.blocks = {{.crate = 15, .items = std::move(items)}};
  return e;
}
