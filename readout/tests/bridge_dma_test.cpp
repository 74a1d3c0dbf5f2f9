// VME interrupts and DMA on the simulated node: the windows and the
// interrupt registration of the start-up (an interrupt from the bus arrives
// as SIGINT), the input buffer and the DMA options, and VME_xfer copying a
// buffer the X2VB emulator filled, by DMA and by program loop.
#include <csignal>
#include <cstring>

#include "exec/dacqTraps.h"
#include "readout/tests/bridge_fixture.h"
#include "sim/x2vbEmu.h"
#include "core/byteorder.h"

namespace {

// Builds the pointer text the way the expected mapping messages show it: 0x followed by unpadded
// lower-case hex.
std::string hex_pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", reinterpret_cast<unsigned long>(p));
  return text;
}

TEST(BridgeInterrupts, SetupMapsTheWindowsAndRoutesTheBridgeVectorsToSigint) {
  // A size of -1 switches the A16 window off, as checked below.
  bridge_set("VMEA16Size", -1);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // SIGINT is blocked, so each interrupt stays pending for sigtimedwait to collect instead of
  // running a handler or ending the test.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);

  std::string out = testkit_capture_stdout([] { VME_int_setup(); });
  EXPECT_EQ(out, "Mapped VME A32 address 0x0 to virtual address " + hex_pointer(VMEA32Base) +
                     " for 0x5800000 bytes\n"
                     "Mapped VME A24 address 0x0 to virtual address " +
                     hex_pointer(VMEA24Base) +
                     " for 0x1000000 bytes\n"
                     "Installing VME interrupt handlers\n"
                     "Done\n");
  EXPECT_EQ(VMEA16Base, nullptr) << "A16 switched off";
  EXPECT_NE(VMEA32Base, nullptr);
  EXPECT_GE(vfd, 0);

  timespec wait{10, 0};
  // Each of the eight vectors 0xF0 to 0xF7 must turn into one SIGINT within 10 seconds; the
  // neighbouring vectors 0xEF and 0xF8 are not routed, and the simulator reports 0 for them.
  for (int vector = 0xF0; vector <= 0xF7; ++vector) {
    EXPECT_EQ(sim_raise_interrupt(vector), 1) << vector;
    EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), SIGINT) << vector;
  }
  EXPECT_EQ(sim_raise_interrupt(0xEF), 0) << "not a bridge vector";
  EXPECT_EQ(sim_raise_interrupt(0xF8), 0) << "not a bridge vector";
}

TEST(BridgeInterrupts, DefaultA16WindowIsMappedFromAddressZero) {
  std::string out = testkit_capture_stdout([] { VME_int_setup(); });
  EXPECT_NE(out.find("Mapped VME A16 address 0x0 to virtual address " + hex_pointer(VMEA16Base) +
                     " for 0x10000 bytes\n"),
            std::string::npos)
      << out;
  EXPECT_NE(VMEA16Base, nullptr);
}

// Each test gets the mapped windows, its own open interrupt device in vfd, the initial DMA flags
// and DMA allowed. TearDown closes the device and drops any trace pointer a test set.
class BridgeDma : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_map_windows();
    vfd = vxdev_open("/dev/vmeint", O_RDWR);
    ASSERT_GE(vfd, 0);
    dma_flags_struct = VME_DMA_FLAGS_INITIAL;
    DMAInhibit = 0;
  }
  void TearDown() override {
    vxdev_close(vfd);
    vfd = -1;
    dacq_Trace = nullptr;
  }
  std::string dma_setup(int size = 0x4000) {
    // The size is set before the call because VME_dma_setup reads DACQ_BufferSize; the default
    // 0x4000 is the 16384 bytes the setup message reports.
    DACQ_BufferSize = size;
    return testkit_capture_stdout([] { VME_dma_setup(); });
  }
  // The emulator fills buffer 0 of a started 16 KB ring with three events.
  std::uint32_t fill_first_buffer() {
    bridge_setup(4, 16);
    testkit_capture_stdout([] { X2VB_go(); });
    X2vbEmuConfig c;
    c.events_per_buffer = 3;
    EXPECT_EQ(x2vbemu_attach(c), 0);
    EXPECT_EQ(x2vbemu_fill(3), 3);
    // A 1 in field 3 marks buffer 0 as complete. Field 4 times 4 is then used as the byte length,
    // which is 96 here.
    EXPECT_EQ(bridge_entry(0, 3), 1);
    return bridge_entry(0, 4) * 4u;
  }
};

TEST_F(BridgeDma, SetupAllocatesZeroesAndReportsTheInputBuffer) {
  std::string out = dma_setup();
  ASSERT_NE(DACQ_InputBuffer, nullptr);
  char at[32];
  std::snprintf(at, sizeof at, "0x%08lx", reinterpret_cast<unsigned long>(DACQ_InputBuffer));
  EXPECT_EQ(out, std::string("Setting up DMA access to Hardware Buffer RAM\n"
                             "DMA buffer of size 16384 allocated at ") +
                     at +
                     "\nZeroing DMA buffer\nDone\n"
                     "VMEbus maximum datawidth (vdw) = 32 bits\n"
                     "VMEbus address space (vas) = 32 bits\n"
                     "VMEbus cycle type (vct) = SC\n");
  EXPECT_EQ(DACQ_InputBufferSize, 0x4000);
  EXPECT_NE(DACQ_Kernel_InputBuffer, 0u);
  EXPECT_EQ(PCIAddressOffset, 0u);
  // The bus address the driver returned reaches the same memory as DACQ_InputBuffer.
  std::uint32_t* bus = static_cast<std::uint32_t*>(sim_bus_map(DACQ_Kernel_InputBuffer, 0x4000));
  ASSERT_NE(bus, nullptr);
  bus[5] = 0x12345678;
  EXPECT_EQ(DACQ_InputBuffer[5], 0x12345678u) << "the mapping is the DMA target";
}

TEST_F(BridgeDma, NoBufferSizeSetsNothingUp) {
  DACQ_InputBuffer = nullptr;
  DACQ_InputBufferSize = 0;
  EXPECT_EQ(dma_setup(0), "");
  EXPECT_EQ(DACQ_InputBuffer, nullptr);
}

TEST_F(BridgeDma, InhibitedDmaStillGetsItsInputBuffer) {
  bridge_set("DMAInhibit", 1);
  std::string out = dma_setup();
  EXPECT_EQ(out.rfind("DMA is inhibited - data readout will be via program loop\n"
                      "Setting up DMA access to Hardware Buffer RAM\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(DMAInhibit, 1);
  ASSERT_NE(DACQ_InputBuffer, nullptr);
  EXPECT_EQ(DACQ_InputBuffer[0], 0u);
}

TEST_F(BridgeDma, OptionsSetTheRecordCodesOrKeepTheDefaults) {
  struct Case {
    const char* netvar;
    int value;
    const char* line;
    std::uint32_t vme_dma_flags::*field;
    std::uint32_t code;
  } const cases[] = {
      {"DMAFlags_vdw", 16, "VMEbus maximum datawidth (vdw) = 16 bits\n", &vme_dma_flags::data_width, 1},
      {"DMAFlags_vdw", 64, "VMEbus maximum datawidth (vdw) = 64 bits\n", &vme_dma_flags::data_width, 3},
      {"DMAFlags_vdw", 8, "Unknown VDW option (8) - using program default = 32 bits\n", &vme_dma_flags::data_width, 2},
      {"DMAFlags_vas", 24, "VMEbus address space (vas) = 24 bits\n", &vme_dma_flags::address_space, 1},
      {"DMAFlags_vas", 16, "Unknown VAS option (16) - using program default = 32 bits\n",
       &vme_dma_flags::address_space, 2},
      {"DMAFlags_vct", 2, "VMEbus cycle type (vct) = BLT\n", &vme_dma_flags::cycle_type, 1},
      {"DMAFlags_vct", 1, "VMEbus cycle type (vct) = SC\n", &vme_dma_flags::cycle_type, 0},
      {"DMAFlags_vct", 3, "Unknown VCT option (3) - using program default = SC\n", &vme_dma_flags::cycle_type, 0},
  };
  // Each case sets one option, runs the setup and checks both the printed line and the code in the
  // record. An unknown value prints a warning and keeps the default code (2 for 32 bits, 0 for
  // SC). The option goes back to 0, so the next case starts from the defaults.
  for (const Case& c : cases) {
    dma_flags_struct = VME_DMA_FLAGS_INITIAL;
    bridge_set(c.netvar, c.value);
    std::string out = dma_setup();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.netvar << " " << c.value << ":\n" << out;
    EXPECT_EQ(dma_flags_struct.*(c.field), c.code) << c.netvar << " " << c.value;
    bridge_set(c.netvar, 0);
  }
}

TEST_F(BridgeDma, XferCopiesTheEmulatorsBufferByDmaAndByProgramLoop) {
  std::uint32_t bytes = fill_first_buffer();
  ASSERT_EQ(bytes, 96u);
  const auto* ram = static_cast<const unsigned char*>(sim_vme_map(SIM_A32, kBridgeRam, bytes));
  dma_setup();
  for (int inhibit : {0, 1}) {
    // 0xFF fill makes any word the transfer leaves untouched visible.
    std::memset(DACQ_InputBuffer, 0xFF, 0x4000);
    DMAInhibit = inhibit;
    // Asking for bytes + 4 = 100 bytes moves 25 words: the 24 filled ones plus one zero word from
    // the RAM. The word after that keeps its fill.
    VME_xfer(kBridgeRam, bytes + 4);
    EXPECT_EQ(std::memcmp(DACQ_InputBuffer, ram, bytes), 0) << "inhibit " << inhibit;
    EXPECT_EQ(DACQ_InputBuffer[bytes / 4], 0u) << "the word after the buffer, from RAM";
    EXPECT_EQ(DACQ_InputBuffer[bytes / 4 + 1], 0xFFFFFFFFu) << "nothing more";
  }
}

TEST_F(BridgeDma, TraceShowsTheTransfer) {
  std::uint32_t bytes = fill_first_buffer();
  dma_setup();
  int trace = 1;
  dacq_Trace = &trace;
  std::string out = testkit_capture_stdout([&] { VME_xfer(kBridgeRam, bytes + 4); });
  char expected[128];
  // The 100 bytes are the 96 filled plus the 4 asked beyond them; the VME side is kBridgeRam.
  std::snprintf(expected, sizeof expected,
                "Setting DMA GO for 100 bytes from 0x04000000 (VME) to 0x%08x (RAM)\nDMA completed\n",
                DACQ_Kernel_InputBuffer);
  EXPECT_EQ(out, expected);
}

TEST_F(BridgeDma, LoopCopiesWholeWordsOnly) {
  bridge_set_ram(0, 0x11223344);
  bridge_set_ram(4, 0x55667788);
  dma_setup();
  DMAInhibit = 1;
  DACQ_InputBuffer[1] = 0xFFFFFFFF;
  // 6 bytes is one whole word plus two spare bytes, so only word 0 is copied and word 1 keeps its
  // 0xFFFFFFFF.
  VME_xfer(kBridgeRam, 6);
  EXPECT_EQ(be::load32(&DACQ_InputBuffer[0]), 0x11223344u);
  EXPECT_EQ(DACQ_InputBuffer[1], 0xFFFFFFFFu);
}

TEST_F(BridgeDma, XferNeverWritesPastTheInputBuffer) {
  dma_setup(0x1000);
  // The next buffer the driver hands out, as another user of its RAM.
  std::uint32_t record[2] = {0x1000, 0};
  // A second 0x1000-byte driver buffer gets a sentinel in its first word. A request for 0x1000 +
  // 64 bytes must stop at the input buffer's 0x1000 bytes, by DMA and by loop, and the record's
  // byte count ends at 0x1000.
  ASSERT_EQ(vxdev_ioctl(vfd, VMEINT_ALLOC_DMA_BUFFER, record), 0);
  auto* next = static_cast<std::uint32_t*>(sim_bus_map(record[0], 64));
  ASSERT_NE(next, nullptr);
  for (std::uint32_t at = 0; at < 0x1000 + 64; at += 4) bridge_set_ram(at, 0xA5A5A5A5);
  for (int inhibit : {0, 1}) {
    next[0] = 0x600DF00D;
    DACQ_InputBuffer[0x1000 / 4 - 1] = 0;
    DMAInhibit = inhibit;
    VME_xfer(kBridgeRam, 0x1000 + 64);
    EXPECT_EQ(next[0], 0x600DF00Du) << "inhibit " << inhibit;
    EXPECT_EQ(DACQ_InputBuffer[0x1000 / 4 - 1], 0xA5A5A5A5u) << "the buffer itself is filled";
  }
  EXPECT_EQ(dma_flags_struct.byte_count, 0x1000u);
}

TEST_F(BridgeDma, DriverFailureEndsTheProgram) {
  dma_setup();
  // PID_EXEC is given a known value so that its change to 255 on failure can be seen.
  bridge_set("PID_EXEC", 1234);
  auto [status, out] = bridge_child_output([] {
    // A width code of 9 makes the driver refuse the record; the child must exit with status 16 and
    // print the errno text and the termination line.
    dma_flags_struct.data_width = 9;  // the driver refuses the record
    VME_xfer(kBridgeRam, 64);
    return 0;
  });
  EXPECT_EQ(status, 16);
  EXPECT_EQ(out, "ioctl DMA_PGM failed. (Errno 22 - Invalid argument)\nQX4T Data Acquisition will now terminate\n");
  EXPECT_EQ(bridge_get("PID_EXEC"), 255);
}

// Three ways out of the mapped windows: a 64-byte read starting 8 bytes before the end of the
// 0x5800000-byte A32 window, no A32 mapping, and an A24 record with no A24 mapping. Each must die
// by SIGBUS in the child that EXPECT_EXIT runs.
TEST_F(BridgeDma, LoopOutsideTheWindowIsABusError) {
  dma_setup();
  DMAInhibit = 1;
  EXPECT_EXIT(VME_xfer(0x5800000 - 8, 64), ::testing::KilledBySignal(SIGBUS), "");
  VMEA32Base = nullptr;
  EXPECT_EXIT(VME_xfer(kBridgeRam, 64), ::testing::KilledBySignal(SIGBUS), "");
  dma_flags_struct.address_space = VME_DMA_A24;  // A24 window, unmapped in this process
  VMEA24Base = nullptr;
  EXPECT_EXIT(VME_xfer(0x1000, 64), ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
