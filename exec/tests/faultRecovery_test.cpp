// A fault that jumps from inside the output path back to the loop's recovery
// point must leave the output usable: the block lock given back, the busy
// flag clear, no half-written event in the block and nothing written after a
// block's trailer. Each case runs in a child, which arms the tolerant trap
// in its own frame and faults for real.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exec/dacqSignals.h"
#include "exec/dacqTraps.h"
#include "exec/tests/execTestKit.h"
#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/outputSettings.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "output/blockParse.h"

namespace {

// What the stand-in transfer link was handed; its send faults while
// `faultingSends` is above 0.
std::vector<std::vector<unsigned char>> sentBlocks;
int faultingSends = 0;

void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  static_cast<volatile unsigned char*>(page)[0] = 1;
}

const xfer_Link faultingLink = {
    [](int) { return 0; },
    [](int, const void* block, int, int length) {
      if (faultingSends > 0) {
        --faultingSends;
        segfault();
      }
      const auto* p = static_cast<const unsigned char*>(block);
      sentBlocks.emplace_back(p, p + length);
      return 0;
    },
    [](int) { return 0; },
    [](int) { return 1; },
};

int txEnable = 1, ebTxEnable = 0, ignoreNull = 0, trace = 0;

void configureOutput() {
  dacq_TxEnable = &txEnable;
  dacq_EBTxEnable = &ebTxEnable;
  dacq_IgnoreNullEvents = &ignoreNull;
  dacq_Trace = &trace;
  xfer_setLink(XferLinkKind::Tcp, &faultingLink);
  XferMode = EBXferMode = 3;
  Format_Option = blockfmt::MBS;
  Output_BufferSize = 16384;
  Buffer_Offset = 32;
  Output_Buffer_Length = Output_BufferSize - Buffer_Offset;
  xfer_initBuffers();
  DACQ_State = 2;
  insert_block_header();
}

std::uint32_t goodEvent[3] = {0x1FF80007, 0x2FF80000, 0x01010005};

void appendGood() {
  EventBufferAddr = goodEvent;
  EventBufferLen = 3;
  xfer_event(XFER_EVENT);
}

// Whether another thread can take the block lock now (the heartbeat's view).
bool lockFreeForOthers() {
  bool took = false;
  std::thread([&] {
    if (xfer_blockLock.try_lock()) {
      took = true;
      xfer_blockLock.unlock();
    }
  }).join();
  return took;
}

// Events of the blocks shipped, and whether each block parsed.
int shippedEvents() {
  int events = 0;
  for (const auto& b : sentBlocks) {
    BlockInfo info;
    if (blockParse(b.data(), b.size(), blockfmt::MBS, static_cast<long>(b.size()), &info) != 0) return -1;
    events += info.events;
  }
  return events;
}

volatile int faultsSeen = 0;
void countFault(int) { faultsSeen = faultsSeen + 1; }

// The event writer faults on the event's memory: the lock it held comes back
// and the block keeps only whole events.
TEST(FaultRecovery, FaultWhileAnEventIsWrittenLeavesTheBlockWholeAndUnlocked) {
  ExecChildResult child = exec_run_child([] {
    signal_setup();
    configureOutput();
    appendGood();
    const int before = OutputBufferLen;
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    DACQ_TRAP_ARM("Error detected during data acquisition", countFault);
    if (faultsSeen == 0) {
      EventBufferAddr = static_cast<std::uint32_t*>(page);
      EventBufferLen = 8;
      xfer_event(XFER_EVENT);
      return 3;  // the event memory did not fault
    }
    sigtrap_disarm();
    if (!lockFreeForOthers()) return 4;
    if (xfer_blockLock.held_here()) return 5;
    if (OutputBufferLen != before) return 6;
    appendGood();
    DACQ_State = 1;
    xfer_block();
    return shippedEvents() == 2 && sentBlocks.size() == 1 ? 0 : 7;
  });
  EXPECT_EQ(child.status, 0) << child.out;
}

// The dispatch faults while sending: the busy flag is cleared (no "xfer_block
// busy" for ever after), the closed block is dropped and counted, and the
// next block ships with the events that came after.
TEST(FaultRecovery, FaultWhileABlockShipsClearsTheBusyFlag) {
  ExecChildResult child = exec_run_child([] {
    signal_setup();
    configureOutput();
    appendGood();
    DACQ_TRAP_ARM("Error detected during data acquisition", countFault);
    if (faultsSeen == 0) {
      faultingSends = 1;
      xfer_block();
      return 3;
    }
    sigtrap_disarm();
    if (xfer_pushDisable.load() != 0) return 4;
    if (!lockFreeForOthers()) return 5;
    if (Stats[14].load() != 1) return 6;
    appendGood();
    appendGood();
    DACQ_State = 1;
    xfer_block();
    return sentBlocks.size() == 1 && shippedEvents() == 2 ? 0 : 7;
  });
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_EQ(child.out.find("xfer_block busy"), std::string::npos) << child.out;
}

}  // namespace
