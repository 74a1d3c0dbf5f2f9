// Test fixture of the event output: configures the globals the output path
// reads, and puts a recording link in place of the transfer client (and of
// the GANIL link) so every shipped block can be inspected byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "output/blockFormat.h"
#include "output/outputBlock.h"
#include "output/outputSettings.h"
#include "output/xferBlock.h"
#include "output/xferEvent.h"
#include "core/byteorder.h"

using Bytes = std::vector<unsigned char>;

// What the recording links saw. Touched only under xfer_blockLock (the
// dispatch and the push call links with it held) or by the test thread.
struct RecordingLink {
  std::vector<Bytes> sent[2];     // blocks per user, as many bytes as the length said
  std::vector<std::string> calls;  // "wait0", "send1", "ganil-send0", ...
  int sendStatus[2] = {0, 0};
  int waitResult = 0;
  int connected[2] = {1, 1};
  int inFlight = 0;
  std::thread::id execThread = std::this_thread::get_id();
  int otherThreadBlocks = 0;  // non-empty blocks sent from a thread other than execThread
};
inline RecordingLink rec;

inline int recordSend(const char* tag, int user, const void* block, int length) {
  rec.calls.push_back(tag + std::to_string(user));
  const auto* p = static_cast<const unsigned char*>(block);
  rec.sent[user].emplace_back(p, p + (length > 0 ? length : 0));
  if (length > 0 && std::this_thread::get_id() != rec.execThread) rec.otherThreadBlocks++;
  return rec.sendStatus[user];
}

inline const xfer_Link recordingTcp = {
    [](int user) { rec.calls.push_back("wait" + std::to_string(user)); return rec.waitResult; },
    [](int user, const void* b, int, int n) { return recordSend("send", user, b, n); },
    [](int) { return rec.inFlight; },
    [](int user) { return rec.connected[user]; },
};

inline const xfer_Link recordingGanil = {
    [](int user) { rec.calls.push_back("ganil-wait" + std::to_string(user)); return rec.waitResult; },
    [](int user, const void* b, int, int n) { return recordSend("ganil-send", user, b, n); },
    [](int) { return rec.inFlight; },
    [](int) { return 1; },
};

// Stands in for the readout's bridge: the push's nudge writes the control
// word (bytes 2-3) of a register window the test owns.
inline unsigned char* nudgeRegs = nullptr;
inline void nudgeInto(unsigned char* regs) {
  nudgeRegs = regs;
  xfer_setPushNudge([] { be::store16(nudgeRegs + 2, 0x2000); });
}

class OutputTest : public ::testing::Test {
 protected:
  int txEnable = 1, ebTxEnable = 0, ignoreNull = 0, trace = 0;
  std::vector<std::uint32_t> event;

  void SetUp() override {
    rec = RecordingLink{};
    txEnable = 1;
    ebTxEnable = ignoreNull = trace = 0;
    dacq_TxEnable = &txEnable;
    dacq_EBTxEnable = &ebTxEnable;
    dacq_IgnoreNullEvents = &ignoreNull;
    dacq_Trace = &trace;
    for (auto& s : Stats) s = 0;
    xfer_setLink(XferLinkKind::Tcp, &recordingTcp);
    xfer_setLink(XferLinkKind::Ganil, nullptr);
    xfer_setProfile(XferProfile::Readout);
    xfer_pushDisable = 0;
    xfer_setPushNudge(nullptr);
    XferMode = EBXferMode = 3;
    EventNumberMSW = EventNumberLSW = 0;
    Block_Sequence_Number = 0;
    configure(blockfmt::RAW, 16384);
    DACQ_State = 1;
  }
  void TearDown() override {
    xfer_setLink(XferLinkKind::Tcp, nullptr);
    xfer_setPushNudge(nullptr);
    dacq_TxEnable = dacq_EBTxEnable = dacq_IgnoreNullEvents = dacq_Trace = nullptr;
  }

  // A fresh program: format, block size in bytes, transfer header room.
  void configure(int format, int outputBufferSize, int offset = 32) {
    Format_Option = format;
    Output_BufferSize = outputBufferSize;
    Buffer_Offset = offset;
    Output_Buffer_Length = outputBufferSize - offset;
    xfer_initBuffers();
  }

  void setEvent(std::initializer_list<std::uint32_t> words) { setEvent(std::vector<std::uint32_t>(words)); }
  void setEvent(std::vector<std::uint32_t> words) {
    event = std::move(words);
    EventBufferAddr = event.data();
    EventBufferLen = static_cast<int>(event.size());
  }
  void append(std::initializer_list<std::uint32_t> words) {
    setEvent(words);
    xfer_event(XFER_EVENT);
  }
  // An event of n words counting up from first.
  void appendCounting(int n, std::uint32_t first = 0) {
    std::vector<std::uint32_t> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) w[static_cast<std::size_t>(i)] = first + static_cast<std::uint32_t>(i);
    setEvent(std::move(w));
    xfer_event(XFER_EVENT);
  }

  // The exec's go and stop actions, as far as the output is concerned.
  void go() {
    DACQ_State = 2;
    insert_block_header();
    xfer_event(XFER_START_MARKER);
  }
  void stop() {
    DACQ_State = 1;
    xfer_event(XFER_STOP_MARKER);
    xfer_block();
  }

  // Bytes of the block being filled (OutputBufferLen words).
  Bytes current() const { return Bytes(CurrentOutputBuffer, CurrentOutputBuffer + 4 * OutputBufferLen); }
};

// Hex text -> bytes, blanks ignored: "20 45 42".
inline Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ',') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}
