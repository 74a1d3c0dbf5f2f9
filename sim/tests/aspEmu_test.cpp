// The ASP producer emulator alone: item layout, the producer's side of the
// flow control over a ring and counter pair published by bus address, its
// restart when the merger zeroes the counters, the time-stamp pattern, and
// the free-running mode's stop.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "sim/aspEmu.h"
#include "sim/simNode.h"
#include "core/byteorder.h"
#include "core/shmobj.h"
#include "testkit/testkit.h"

namespace {

constexpr std::uint32_t kItems = ASP_EMU_BUFFER_BYTES / 8;
constexpr int kUnits = static_cast<int>(kItems / 8);

// A shared range bound to a bus address, as the merger publishes its buffers.
std::uint8_t* bound(const char* name, std::uint32_t size, std::uint32_t* bus) {
  int fd = shmobj_open(name, O_RDWR | O_CREAT, 0600);
  EXPECT_NE(fd, -1);
  EXPECT_EQ(ftruncate(fd, size), 0);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  EXPECT_NE(p, MAP_FAILED);
  EXPECT_EQ(sim_bus_bind(p, size, bus), 0);
  return static_cast<std::uint8_t*>(p);
}

struct Item {
  std::uint32_t w0, w1;
};
Item item_at(const std::uint8_t* p) { return {be::load32(p), be::load32(p + 4)}; }

class AspEmu : public ::testing::Test {
 protected:
  std::uint8_t* ring = nullptr;
  std::uint8_t* pair = nullptr;
  std::uint32_t ring_bus = 0, pair_bus = 0;
  void SetUp() override {
    static int n = 0;
    std::string r = "aspemu_ring" + std::to_string(n), c = "aspemu_pair" + std::to_string(n++);
    ring = bound(r.c_str(), ASP_EMU_BUFFER_BYTES, &ring_bus);
    pair = bound(c.c_str(), 4096, &pair_bus);
  }
  std::uint32_t produced() const { return be::load32(pair); }
  void consume(std::uint32_t units) { be::store32(pair + 4, units); }
};

TEST(AspEmuEncode, ItemsHaveTheMergersLayout) {
  struct Case {
    int type;
    std::uint64_t time;
    std::uint32_t data;
    std::uint32_t w0, w1;
  } cases[] = {
      {ASP_ITEM_SYNC, 0x123450000010ull, 0, 0x80412345, 0x00000010},
      {ASP_ITEM_PAUSE, 0x5FFFFFFFull, 0, 0x80200005, 0x0FFFFFFF},
      {ASP_ITEM_RESUME, 0x10000001ull, 0, 0x80300001, 0x00000001},
      {ASP_ITEM_ADC, 0x4FFFFFF00ull, 0x0050123, 0xC0050123, 0x0FFFFF00},
      {ASP_ITEM_ADC, 0x1, 0xFFFFFFFF, 0xCFFFFFFF, 0x1},  // data cannot leak into the type bits
      {ASP_ITEM_PILEUP, 0x4F0002000ull, 0x3F00001F, 0xBF10001F, 0x00002000},
      {ASP_ITEM_PILEUP, 0x0, 0xFFFFFFFF, 0xBF1FFFFF, 0x0},
  };
  for (const Case& c : cases) {
    std::uint8_t item[8];
    aspEmu_encode(item, c.type, c.time, c.data);
    Item got = item_at(item);
    EXPECT_EQ(got.w0, c.w0) << c.type;
    EXPECT_EQ(got.w1, c.w1) << c.type;
  }
}

TEST_F(AspEmu, AttachRefusesWhatCannotWork) {
  AspEmuPattern ok;
  EXPECT_EQ(aspEmu_attach(8, ring_bus, pair_bus, ok), -1);
  EXPECT_EQ(aspEmu_attach(-1, ring_bus, pair_bus, ok), -1);
  AspEmuPattern crowded;
  crowded.period = 16;
  crowded.per_sync = 15;
  EXPECT_EQ(aspEmu_attach(0, ring_bus, pair_bus, crowded), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(aspEmu_attach(0, 0xFFFF0000u, pair_bus, ok), -1);  // nothing published there
  EXPECT_EQ(aspEmu_step(0, 1), -1);
  EXPECT_EQ(aspEmu_room(0), -1);
}

TEST_F(AspEmu, ProducerKeepsWithinTheRoomTheMergerGives) {
  AspEmuPattern pattern;
  ASSERT_EQ(aspEmu_attach(2, ring_bus, pair_bus, pattern), 0);
  EXPECT_EQ(aspEmu_room(2), kUnits);
  EXPECT_EQ(aspEmu_step(2, kUnits + 100), kUnits);
  EXPECT_EQ(produced(), static_cast<std::uint32_t>(kUnits));
  EXPECT_EQ(aspEmu_step(2, 1), 0);
  EXPECT_EQ(aspEmu_stats(2).waits, 2u);  // both steps ended on a full ring
  Item first = item_at(ring);
  EXPECT_EQ(first.w0 & 0xC0F00000u, 0x80400000u);  // starts with a Sync Pulse
  // The merger hands 3 units back: exactly 3 more go in, at the ring's start.
  std::uint8_t before[8];
  std::copy(ring + 24 * 8, ring + 25 * 8, before);
  consume(3);
  EXPECT_EQ(aspEmu_room(2), 3);
  EXPECT_EQ(aspEmu_step(2, 10), 3);
  EXPECT_EQ(produced(), static_cast<std::uint32_t>(kUnits + 3));
  EXPECT_FALSE(item_at(ring).w0 == first.w0 && item_at(ring).w1 == first.w1);  // overwritten
  EXPECT_EQ(0, std::memcmp(before, ring + 24 * 8, 8));  // the 4th unit is untouched
  // Given units are written as they stand.
  consume(kUnits + 3);
  std::uint8_t unit[64];
  for (int i = 0; i < 64; ++i) unit[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(aspEmu_putUnit(2, unit), 0);
  EXPECT_EQ(0, std::memcmp(unit, ring + 24 * 8, 64));
  aspEmu_detach(2);
}

TEST_F(AspEmu, ZeroedCountersStartTheProducerAgainAtTheStart) {
  AspEmuPattern pattern;
  ASSERT_EQ(aspEmu_attach(1, ring_bus, pair_bus, pattern), 0);
  ASSERT_EQ(aspEmu_step(1, 5), 5);
  be::store32(pair, 0);  // the merger's set-up or reset
  consume(0);
  std::memset(ring, 0, 64);
  ASSERT_EQ(aspEmu_step(1, 1), 1);
  EXPECT_EQ(produced(), 1u);
  EXPECT_NE(be::load32(ring), 0u);
  EXPECT_EQ(aspEmu_stats(1).restarts, 1u);
  aspEmu_detach(1);
}

// A reset zeroes Produced while the merger may still read the buffer: the
// producer writes again only once Consumed reads 0, whatever room the old
// Consumed would give a count of 0 (the merger keeps it one unit behind 0
// while it reads, when nothing had been merged).
TEST_F(AspEmu, AfterAResetTheProducerWaitsForConsumedToReadZero) {
  AspEmuPattern pattern;
  ASSERT_EQ(aspEmu_attach(4, ring_bus, pair_bus, pattern), 0);
  ASSERT_EQ(aspEmu_step(4, 5), 5);
  std::uint8_t before[64];
  std::memcpy(before, ring, sizeof before);
  consume(0xFFFFFFFFu);  // the merger reads what the 5 units hold ...
  be::store32(pair, 0);  // ... having taken the count
  EXPECT_EQ(aspEmu_step(4, 1), 0);
  EXPECT_EQ(0, std::memcmp(before, ring, sizeof before)) << "written over while the merger reads";
  EXPECT_EQ(produced(), 0u);
  consume(0);  // the buffer handed back
  EXPECT_EQ(aspEmu_step(4, 1), 1);
  EXPECT_EQ(produced(), 1u);
  EXPECT_NE(0, std::memcmp(before, ring, sizeof before));
  EXPECT_EQ(aspEmu_stats(4).restarts, 1u);
  aspEmu_detach(4);
}

// Times of one ASP's items, decoded with the Sync Pulse before them.
std::vector<std::pair<int, std::uint64_t>> stream(int asp, int count) {
  std::vector<std::pair<int, std::uint64_t>> out;
  std::uint64_t sync = 0;
  for (int i = 0; i < count; ++i) {
    std::uint8_t item[8];
    int type = aspEmu_next(asp, item);
    Item w = item_at(item);
    std::uint64_t t = 0;
    if (type == ASP_ITEM_ADC || type == ASP_ITEM_PILEUP)
      t = (sync & ~0x0FFFFFFFull) + w.w1 + ((w.w1 < (sync & 0x0FFFFFFF)) ? 0x10000000ull : 0);
    else
      t = (std::uint64_t{w.w0 & 0xFFFFF} << 28) + w.w1;
    if (type == ASP_ITEM_SYNC) sync = t;
    out.emplace_back(type, t);
  }
  return out;
}

TEST_F(AspEmu, PatternIsMonotonicCommonInSyncAndInterleaved) {
  AspEmuPattern a;
  a.start = 0xFFFF0000;  // crosses a 2^28 boundary of the short time stamps
  a.per_sync = 9;
  a.interleave = 100;
  a.jitter = 50;
  a.pileup_every = 4;
  a.pause_every = 2;
  AspEmuPattern b = a;
  b.index = 1;
  ASSERT_EQ(aspEmu_attach(0, ring_bus, pair_bus, a), 0);
  ASSERT_EQ(aspEmu_attach(5, ring_bus, pair_bus, b), 0);
  auto s0 = stream(0, 200), s5 = stream(5, 200);
  std::vector<std::uint64_t> sync0, sync5;
  int pauses = 0, resumes = 0, pileups = 0;
  for (std::size_t i = 0; i < s0.size(); ++i) {
    if (i) {
      EXPECT_GT(s0[i].second, s0[i - 1].second) << i;
      EXPECT_GT(s5[i].second, s5[i - 1].second) << i;
    }
    if (s0[i].first == ASP_ITEM_SYNC) sync0.push_back(s0[i].second);
    if (s5[i].first == ASP_ITEM_SYNC) sync5.push_back(s5[i].second);
    if (s5[i].first == ASP_ITEM_ADC) {
      EXPECT_GT(s5[i].second, s0[i].second) << "ASP index 1 runs later " << i;
    }
    pauses += s0[i].first == ASP_ITEM_PAUSE;
    resumes += s0[i].first == ASP_ITEM_RESUME;
    pileups += s0[i].first == ASP_ITEM_PILEUP;
    if (!sync0.empty()) {
      EXPECT_LT(s0[i].second, sync0.back() + a.period);
    }
  }
  EXPECT_EQ(sync0, sync5);
  ASSERT_GE(sync0.size(), 10u);
  EXPECT_EQ(sync0[0], 0xFFFF0000u);
  EXPECT_EQ(sync0[1], 0x100000000u);
  EXPECT_GT(pauses, 0);
  EXPECT_EQ(pauses, resumes);
  EXPECT_GT(pileups, 0);
  // The same pattern and seed give the same items.
  ASSERT_EQ(aspEmu_attach(0, ring_bus, pair_bus, a), 0);
  EXPECT_EQ(stream(0, 200), s0);
  aspEmu_detach(0);
  aspEmu_detach(5);
}

// Tagged ADC Data items name their ASP and number, numbered on from
// first_item; a new period puts every ASP at the same next Sync Pulse.
TEST_F(AspEmu, TaggedItemsNameThemselvesAndANewPeriodIsCommon) {
  AspEmuPattern a;
  a.per_sync = 5;
  a.tag_items = true;
  a.pileup_every = 2;  // no Pileup when tagged: every data item names itself
  a.first_item = (1u << 24) + 7;
  AspEmuPattern b = a;
  b.index = 1;
  ASSERT_EQ(aspEmu_attach(7, ring_bus, pair_bus, a), 0);
  ASSERT_EQ(aspEmu_attach(2, ring_bus, pair_bus, b), 0);
  std::uint32_t expected = a.first_item;
  for (int i = 0; i < 20; ++i) {
    std::uint8_t item[8];
    const int type = aspEmu_next(7, item);
    int asp = -1;
    std::uint32_t number = 0;
    EXPECT_EQ(aspEmu_identity(be::load32(item), &asp, &number), type == ASP_ITEM_ADC) << i;
    ASSERT_NE(type, ASP_ITEM_PILEUP);
    if (type != ASP_ITEM_ADC) continue;
    EXPECT_EQ(asp, 7);
    EXPECT_EQ(number, expected++);
  }
  EXPECT_EQ(aspEmu_nextItem(7), expected);
  std::uint8_t item[8];
  aspEmu_next(2, item);  // ASP 2 has written only its first pulse
  const int both[] = {7, 2};
  aspEmu_newPeriod(both, 2);
  // ASP 7 wrote 20 items of periods of 6: it was in its fourth period.
  const std::uint64_t next = a.start + 4 * a.period;
  EXPECT_EQ(aspEmu_nextSync(7), next);
  EXPECT_EQ(aspEmu_nextSync(2), next);
  for (int asp : both) {
    EXPECT_EQ(aspEmu_next(asp, item), ASP_ITEM_SYNC);
    EXPECT_EQ((std::uint64_t{be::load32(item) & 0xFFFFF} << 28) + be::load32(item + 4), next) << asp;
  }
  aspEmu_detach(7);
  aspEmu_detach(2);
}

TEST_F(AspEmu, FreeRunningStopsAfterTheItemsAsked) {
  AspEmuPattern pattern;
  ASSERT_EQ(aspEmu_attach(3, ring_bus, pair_bus, pattern), 0);
  int asps[] = {3};
  aspEmu_run(asps, 1, 0, 1001, nullptr);
  EXPECT_EQ(aspEmu_stats(3).items, 1008u);  // whole units
  EXPECT_EQ(produced(), 126u);
  volatile std::sig_atomic_t stop = 1;
  aspEmu_run(asps, 1, 0, 0, &stop);  // returns at once
  EXPECT_EQ(aspEmu_stats(3).items, 1008u);
  aspEmu_detach(3);
}

// Neither a rate nor a limit: as fast as there is room, until stopped (the
// unit count once overflowed here and nothing at all was written).
TEST_F(AspEmu, FreeRunningWithoutRateOrLimitFillsTheRoom) {
  AspEmuPattern pattern;
  ASSERT_EQ(aspEmu_attach(4, ring_bus, pair_bus, pattern), 0);
  int asps[] = {4};
  volatile std::sig_atomic_t stop = 0;
  std::thread producer([&] { aspEmu_run(asps, 1, 0, 0, &stop); });
  const bool filled = testkit_wait_until([&] { return produced() == static_cast<std::uint32_t>(kUnits); });
  stop = 1;
  producer.join();
  EXPECT_TRUE(filled) << produced();
  EXPECT_EQ(aspEmu_stats(4).items, kItems);
  aspEmu_detach(4);
}

}  // namespace
