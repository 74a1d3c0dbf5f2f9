// Test fixture of the bridge side: the VME windows as the start-up maps them
// on the simulated node (without its one-second settling wait), big-endian
// peeks at the module's registers, list RAM and buffer RAM, and NetVar
// helpers. Every test process has a node of its own (testkit).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "exec/dacqGlobals.h"
#include "netvar/netVar.h"
#include "readout/vmeInt.h"
#include "readout/x2vb.h"
#include "sim/simNode.h"
#include "support/vlib.h"
#include "support/vxdev.h"
#include "testkit/testkit.h"

constexpr std::uint32_t kBridgeReg = 0xE00000;
constexpr std::uint32_t kBridgeRam = 0x4000000;

inline void bridge_set(const char* name, int value) { ASSERT_EQ(assignNetInt(name, 0, 1, value), 0) << name; }
inline int bridge_get(const char* name) {
  int v = 0;
  readNetInt(name, 0, 1, &v);
  return v;
}

// The A32 and A24 windows of a default start-up.
inline void bridge_map_windows() {
  VMEA32Size = 0x5800000;
  VMEA32VMEBase = 0;
  VMEA32Base = static_cast<unsigned char*>(vmeMapA32(0, VMEA32Size));
  VMEA24Size = 0x1000000;
  VMEA24VMEBase = 0;
  VMEA24Base = static_cast<unsigned char*>(vmeMapA24(0));
  ASSERT_NE(VMEA32Base, nullptr);
  ASSERT_NE(VMEA24Base, nullptr);
}

inline std::uint16_t bridge_reg(std::uint32_t offset) {
  std::uint16_t v = 0;
  EXPECT_EQ(sim_vme_read16(SIM_A24, kBridgeReg + offset, &v), 0);
  return v;
}
inline void bridge_set_reg(std::uint32_t offset, std::uint16_t v) {
  ASSERT_EQ(sim_vme_write16(SIM_A24, kBridgeReg + offset, v), 0);
}
inline std::uint16_t bridge_entry(int i, int word) {
  return bridge_reg(0x800 + static_cast<std::uint32_t>(i) * 16 + static_cast<std::uint32_t>(word) * 2);
}
inline std::uint32_t bridge_ram(std::uint32_t byte_offset) {
  std::uint32_t v = 0;
  EXPECT_EQ(sim_vme_read32(SIM_A32, kBridgeRam + byte_offset, &v), 0);
  return v;
}
inline void bridge_set_ram(std::uint32_t byte_offset, std::uint32_t v) {
  ASSERT_EQ(sim_vme_write32(SIM_A32, kBridgeRam + byte_offset, v), 0);
}

// A ring of `buffers` buffers of `size_kb` KB set up through X2VB_setup.
inline std::string bridge_setup(int buffers, int size_kb, int hwm = 0) {
  bridge_set("X2VB_MaxBuffers", buffers);
  bridge_set("X2VB_BufferSize", size_kb);
  bridge_set("X2VB_HWM", hwm);
  return testkit_capture_stdout([] { X2VB_setup(); });
}

// Runs fn in a child with standard output in a file; its exit status and
// that output.
inline std::pair<int, std::string> bridge_child_output(const std::function<int()>& fn) {
  std::string path = testkit_dir() + "/child.out";
  std::fflush(stdout);
  pid_t child = testkit_fork([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) return 126;
    return fn();
  });
  int status = testkit_wait_child(child);
  std::ifstream in(path);
  return {status, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}
