// Checking output link of the data-path harnesses (see fuzzOutput.h).
#include "fuzz/fuzzOutput.h"

#include <cstdio>
#include <cstdlib>

#include "exec/dacqGlobals.h"
#include "output/outputBlock.h"
#include "output/xferEvent.h"
#include "output/blockParse.h"

namespace {

// Only the transmission switch points at a word holding 1; the other three switch views share
// `off`, so they all read 0.
int tx_enable = 1;
int off = 0;

// A block of zero or negative length is accepted without parsing; any other is parsed in
// Format_Option's format with its own length passed as the known length too, so a block that
// parses but stops short of length also counts as a failure.
int check_block(int, const void* block, int, int length) {
  if (length <= 0) return 0;
  BlockInfo info;
  if (blockParse(static_cast<const unsigned char*>(block), static_cast<std::size_t>(length), Format_Option, length,
                 &info) != 0) {
    std::fprintf(stderr, "shipped %s block does not parse: %s at %zu\n", blockFormatName(Format_Option),
                 info.error.c_str(), info.errorOffset);
    std::abort();
  }
  return 0;
}

const xfer_Link checking_link = {
    [](int) { return 0; },
    check_block,
    [](int) { return 0; },
    [](int) { return 1; },
};

}  // namespace

void fuzz_output_setup(XferProfile profile) {
  dacq_TxEnable = &tx_enable;
  dacq_EBTxEnable = &off;
  dacq_IgnoreNullEvents = &off;
  dacq_Trace = &off;
  xfer_setLink(XferLinkKind::Tcp, &checking_link);
  xfer_setLink(XferLinkKind::Ganil, nullptr);
  xfer_setProfile(profile);
  XferMode = EBXferMode = 3;
}

// Stats are zeroed so the counters of one input do not carry over into the next run.
void fuzz_output_go() {
  for (auto& s : Stats) s = 0;
  xfer_initBuffers();
  DACQ_State = 2;
  insert_block_header();
  xfer_event(XFER_START_MARKER);
}

// DACQ_State is set to 1 before the stop marker, and then xfer_block ships the block that holds
// it.
void fuzz_output_stop() {
  DACQ_State = 1;
  xfer_event(XFER_STOP_MARKER);
  xfer_block();
}
