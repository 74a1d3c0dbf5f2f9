// The merger's input buffers and counter block on the simulated node: what is
// created, where it is published, and that a producer reaching them by bus
// address (the ASP emulator) and the merger's queues agree on every item and
// on the flow control, round the whole ring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <vector>

#include "exec/dacqGlobals.h"
#include "merger/mergeCore.h"
#include "merger/mergeInput.h"
#include "merger/mergeStart.h"
#include "netvar/netVar.h"
#include "sim/aspEmu.h"
#include "sim/simNode.h"
#include "core/byteorder.h"
#include "support/vxdev.h"
#include "testkit/testkit.h"

namespace {

int net_int(const char* name, int index) {
  int value = 0;
  EXPECT_EQ(readNetInt(name, index, 1, &value), 0);
  return value;
}

class InputBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fd_vmeint == -1) fd_vmeint = vxdev_open("/dev/vmeint", O_RDWR);
    ASSERT_NE(fd_vmeint, -1);
    debugit = 0;
  }
  // Inputs for these ASPs, as a set-up lays them out.
  void set_up(const std::vector<int>& asps) {
    global_numAsps = static_cast<int>(asps.size());
    for (int i = 0; i < global_numAsps; ++i) {
      aspNums[i] = asps[i];
      testing::internal::CaptureStderr();
      ASSERT_EQ(Merge_initDataCounters(aspDevice, asps[i], i), 0);
      aspData[i] = Merge_initInput_Buffer(aspDevice, asps[i]);
      testing::internal::GetCapturedStderr();
      ASSERT_NE(aspData[i], nullptr);
    }
    ASSERT_EQ(Merge_initialiseQueues(aspData, global_numAsps, MERGE_QUEUE_CAPACITY), 0);
  }
};

TEST_F(InputBuffers, CounterPairsArePublishedByBusAddress) {
  set_up({2, 5});
  std::uint8_t* block = DataCounters;
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(aspProduced[0]), block + 16);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(aspConsumed[0]), block + 20);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(aspProduced[1]), block + 40);
  EXPECT_EQ(net_int("asp_DataCounters", 0), VMEDataCounters);
  EXPECT_EQ(net_int("asp_DataCounters", 2), VMEDataCounters + 16);
  EXPECT_EQ(net_int("asp_DataCounters", 5), VMEDataCounters + 40);
  EXPECT_EQ(net_int("asp_DataCounters", 3), 0);

  // A producer's write through the bus is the merger's Produced word.
  auto* pair = static_cast<std::uint8_t*>(sim_bus_map(static_cast<std::uint32_t>(net_int("asp_DataCounters", 5)), 8));
  ASSERT_NE(pair, nullptr);
  be::store32(pair, 77);
  EXPECT_EQ(be::load32(aspProduced[1]), 77u);

  // Set-up again: the same block, counts zeroed, addresses published again.
  aspRegistered[1] = 9;
  aspDrained[1] = 9;
  assignNetInt("asp_DataCounters", 5, 1, 0);
  set_up({2, 5});
  EXPECT_EQ(DataCounters, block);
  EXPECT_EQ(be::load32(pair), 0u);
  EXPECT_EQ(aspRegistered[1], 0);
  EXPECT_EQ(aspDrained[1], 0);
  EXPECT_EQ(net_int("asp_DataCounters", 5), VMEDataCounters + 40);
}

TEST_F(InputBuffers, InputBufferIsPublishedInItsNetVarAndReachedByBus) {
  set_up({3});
  int bus = net_int("asp3_Data", 0);
  ASSERT_NE(bus, 0);
  auto* seen = static_cast<std::uint8_t*>(sim_bus_map(static_cast<std::uint32_t>(bus), MERGE_INPUT_BYTES));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(be::load32(seen), MERGE_BUFFER_MARK);
  be::store32(seen + MERGE_INPUT_BYTES - 4, 0xA5A5A5A5);  // the last word of the buffer
  EXPECT_EQ(be::load32(aspData[0] + MERGE_INPUT_BYTES - 4), 0xA5A5A5A5u);
  // Attaching again (as a new merger process would) finds the same object.
  testing::internal::CaptureStderr();
  std::uint8_t* again = Merge_initInput_Buffer(aspDevice, 3);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(be::load32(again + MERGE_INPUT_BYTES - 4), 0xA5A5A5A5u);
  EXPECT_EQ(net_int("asp3_Data", 0), bus);
}

TEST_F(InputBuffers, FailedBusAddressRequestFailsTheMapping) {
  int saved = fd_vmeint;
  fd_vmeint = -1;
  int bus = 0;
  void* mapped = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_cmem("asp_probe", 4096, 1, &bus, &mapped), -1);
  EXPECT_EQ(mapped, nullptr);
  fd_vmeint = saved;
  EXPECT_EQ(get_cmem("asp_probe", 4096, 1, &bus, &mapped), 0);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(be::load32(mapped), MERGE_CMEM_MARK);
}

TEST_F(InputBuffers, SlaveWindowIsProgrammed) {
  std::string out = testkit_capture_stdout([] { EXPECT_EQ(enable_VME_slave(), 1); });
  EXPECT_NE(out.find("Enabled VME slave window at 0x"), std::string::npos);
}

// The emulator's items as the queues decode them: per stream rising times,
// Sync Pulses common to every stream, items of a frame inside it; and the
// producer waits for room and goes on once the merger hands units back,
// going round the whole ring more than once.
TEST_F(InputBuffers, EmulatedAspsFeedTheQueuesRoundTheRing) {
  set_up({1, 4});
  for (auto& s : Stats) s = 0;
  AspEmuPattern pattern;
  pattern.per_sync = 61;
  pattern.interleave = 7;
  pattern.jitter = 3;
  pattern.pileup_every = 5;
  pattern.pause_every = 3;
  for (int i = 0; i < 2; ++i) {
    pattern.index = i;
    char name[32];
    std::snprintf(name, sizeof name, "asp%d_Data", aspNums[i]);
    ASSERT_EQ(aspEmu_attach(aspNums[i], static_cast<std::uint32_t>(net_int(name, 0)),
                            static_cast<std::uint32_t>(net_int("asp_DataCounters", aspNums[i])), pattern),
              0);
  }
  std::uint64_t last[2] = {0, 0};
  std::vector<std::uint64_t> syncs[2];
  std::uint64_t total = 0;
  const std::uint64_t want = 5 * static_cast<std::uint64_t>(MERGE_QUEUE_CAPACITY);  // 2.5 laps each
  while (total < want) {
    for (int i = 0; i < 2; ++i) aspEmu_step(aspNums[i], 1 << 20);
    EXPECT_EQ(aspEmu_room(aspNums[0]), 0);  // filled to the brim: must wait for the merger
    Merge_addItems(2);
    for (int i = 0; i < 2; ++i) {
      MergeQueue& q = Queues[i];
      // The streams share the one time frame: put back this stream's own.
      int frame_sync = 0;
      if (!syncs[i].empty() && !q.empty) {
        Merge_setTimeFrame(syncs[i].back());
        decodeFront(&q);
        frame_sync = 1;
      }
      while (!q.empty) {
        if (q.type == MERGE_TYPE_SYNC) {
          Merge_setTimeFrame(q.time);
          syncs[i].push_back(q.time);
          frame_sync = 1;
        }
        ASSERT_NE(q.type, MERGE_TYPE_UNKNOWN);
        ASSERT_GE(q.time, last[i]) << "stream " << i << " at item " << q.taken;
        if (frame_sync) {
          ASSERT_LT(q.time, TimeFrame.LastSync + pattern.period);
        }
        last[i] = q.time;
        advanceQueue(&q);
        ++total;
      }
    }
  }
  EXPECT_EQ(Stats[MERGE_STAT_ITEMS_ADDED], static_cast<int>(total));
  ASSERT_GE(syncs[0].size(), 100u);
  std::size_t n = std::min(syncs[0].size(), syncs[1].size());
  for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(syncs[0][k], syncs[1][k]);
  EXPECT_EQ(aspEmu_stats(aspNums[0]).restarts, 0u);
}

}  // namespace
