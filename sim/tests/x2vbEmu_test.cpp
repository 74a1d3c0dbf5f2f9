// The X2VB emulator on its own: a small list RAM laid out by the test (as the
// readout's bridge set-up lays it out), events offered step by step, and the
// buffers, list entries, registers and interrupts the module leaves behind.
#include "sim/x2vbEmu.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/simNode.h"
#include "sim/vxiCrateData.h"
#include "core/byteorder.h"

namespace {

constexpr std::uint32_t kReg = 0xE00000;
constexpr std::uint32_t kRam = 0x4000000;

std::uint16_t reg(std::uint32_t offset) {
  std::uint16_t v = 0;
  EXPECT_EQ(sim_vme_read16(SIM_A24, kReg + offset, &v), 0);
  return v;
}
void set_reg(std::uint32_t offset, std::uint16_t v) { ASSERT_EQ(sim_vme_write16(SIM_A24, kReg + offset, v), 0); }
std::uint16_t entry(int i, int word) { return reg(0x800 + static_cast<std::uint32_t>(i) * 16 + static_cast<std::uint32_t>(word) * 2); }
void set_entry(int i, int word, std::uint16_t v) { set_reg(0x800 + static_cast<std::uint32_t>(i) * 16 + static_cast<std::uint32_t>(word) * 2, v); }
std::uint32_t ram_word(std::uint32_t byte_offset) {
  std::uint32_t v = 0;
  EXPECT_EQ(sim_vme_read32(SIM_A32, kRam + byte_offset, &v), 0);
  return v;
}

// The ring as the bridge set-up writes it: `buffers` buffers of `size`
// bytes, high-water mark `hwm` bytes, the last entry carrying the end mark;
// then go (control 0x2100, interrupts enabled). Like the readout's set-up and
// stop it writes the RAM base register, which ends the module's run.
void lay_out_ring(int buffers, int size, int hwm) {
  set_reg(0x2, 0x2000);
  set_reg(0xC, static_cast<std::uint16_t>(kRam >> 16));
  set_reg(0x0, 0);
  set_reg(0x8, 0xF0);
  set_reg(0xA, 0);
  for (int i = 0; i < buffers; ++i) {
    set_entry(i, 0, static_cast<std::uint16_t>(i * size / 32));
    set_entry(i, 1, static_cast<std::uint16_t>((size - hwm) / 4));
    set_entry(i, 2, static_cast<std::uint16_t>(size / 4 - 16));
    set_entry(i, 3, 0);
    set_entry(i, 4, 0);
    set_entry(i, 5, static_cast<std::uint16_t>(i == buffers - 1 ? 0x8000 : (i + 1) * 16));
  }
  set_reg(0x2, 0x2100);
  set_reg(0x6, 0xC7);
}

// Gives entry i back as the readout does after reading it.
void give_back(int i) {
  set_entry(i, 3, 0);
  set_entry(i, 4, 0);
}

X2vbEmuConfig config(int events_per_buffer) {
  X2vbEmuConfig c;
  c.events_per_buffer = events_per_buffer;
  return c;
}

// Words of event `number` as the emulator builds it with its defaults
// (crate 15, four items).
std::vector<std::uint32_t> expected_event(std::uint32_t number) {
  VxiEvent e;
  e.event_number = number;
  VxiCrateBlock b;
  b.crate = 15;
  for (unsigned k = 0; k < 4; ++k) b.items.push_back(vxi_item(0, k, 15, (number * 7u + k * 131u) & 0xFFFFu));
  e.blocks.push_back(b);
  std::vector<std::uint32_t> words;
  vxi_event_words(e, words);
  return words;
}

TEST(X2vbEmu, FillsBufferWithCrateBlocksAndMarksItsEntry) {
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(config(3)), 0);
  EXPECT_EQ(x2vbemu_fill(3), 3);

  EXPECT_EQ(entry(0, 3), 1) << "buffer 0 complete";
  EXPECT_EQ(entry(0, 4), 24) << "three events of eight words";
  EXPECT_EQ(reg(0xA), 16) << "list pointer on entry 1";
  EXPECT_EQ(reg(0x0) & 0x7, 0x2) << "ready, not halted";
  EXPECT_EQ(entry(1, 3), 0);

  std::uint32_t at = 0;
  for (std::uint32_t n = 0; n < 3; ++n)
    for (std::uint32_t w : expected_event(n)) {
      EXPECT_EQ(ram_word(at), w) << "event " << n << " byte " << at;
      at += 4;
    }
  X2vbEmuStats s = x2vbemu_stats();
  EXPECT_EQ(s.events, 3u);
  EXPECT_EQ(s.buffers, 1u);
  EXPECT_EQ(s.next_event, 3u);
}

TEST(X2vbEmu, RaisesVectorF0ForEveryClosedBuffer) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
  int slot = sim_int_register(getpid());
  ASSERT_GE(slot, 0);
  ASSERT_EQ(sim_int_set_signal(slot, getpid(), SIGUSR1), 0);
  ASSERT_EQ(sim_int_enable_vector(slot, getpid(), 0xF0), 0);

  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(config(1)), 0);
  ASSERT_EQ(x2vbemu_fill(1), 1);
  timespec wait{10, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), SIGUSR1);
  EXPECT_EQ(x2vbemu_stats().interrupts, 1u);

  // Without an interrupt enable (a readout that polls) nothing is raised.
  set_reg(0x6, 0);
  ASSERT_EQ(x2vbemu_fill(1), 1);
  EXPECT_EQ(x2vbemu_stats().interrupts, 1u);
  sim_int_unregister(slot, getpid());
}

TEST(X2vbEmu, HaltsAfterTheEndMarkAndGoesOnWhenGivenBackAndRearmed) {
  lay_out_ring(2, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(config(1)), 0);
  EXPECT_EQ(x2vbemu_fill(3), 2) << "two buffers, then halted";
  EXPECT_TRUE(x2vbemu_halted());
  EXPECT_EQ(reg(0x0) & 0x1, 1);
  EXPECT_EQ(reg(0xA), 0) << "the end mark's link leads back to entry 0";
  EXPECT_EQ(x2vbemu_stats().refused, 1u);

  // Given back but not re-armed: still halted.
  give_back(0);
  EXPECT_EQ(x2vbemu_fill(1), 0);
  set_reg(0x0, 0);  // re-arm
  EXPECT_EQ(x2vbemu_fill(1), 1);
  EXPECT_EQ(entry(0, 3), 1);
  EXPECT_EQ(reg(0xA), 16);
  EXPECT_EQ(reg(0x0) & 0x1, 1) << "entry 1 has not been given back";
}

TEST(X2vbEmu, RefusesEventsWhileNotEnabled) {
  struct Case {
    const char* name;
    std::uint16_t control;
  } const cases[] = {{"idle", 0x2000}, {"flush", 0x2800}, {"push", 0x2000 & 0xF000}, {"cleared", 0}};
  for (const Case& c : cases) {
    lay_out_ring(4, 0x4000, 0x400);
    set_reg(0x2, c.control);
    ASSERT_EQ(x2vbemu_attach(config(0)), 0);
    EXPECT_EQ(x2vbemu_fill(5), 0) << c.name;
    EXPECT_EQ(entry(0, 4), 0) << c.name;
  }
}

TEST(X2vbEmu, FlushClosesThePartlyFilledBuffer) {
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(config(0)), 0);
  ASSERT_EQ(x2vbemu_fill(2), 2);
  EXPECT_EQ(x2vbemu_poll(), 0) << "enabled: nothing to close";
  EXPECT_EQ(entry(0, 3), 0);

  set_reg(0x2, 0x2800);
  EXPECT_EQ(x2vbemu_poll(), 1);
  EXPECT_EQ(entry(0, 3), 1);
  EXPECT_EQ(entry(0, 4) & 0x7FFF, 16) << "the reader ignores bit 15 of the count";
  EXPECT_EQ(x2vbemu_poll(), 0) << "an empty buffer is not closed";
}

TEST(X2vbEmu, ClosesAtTheHighWaterMarkAndKeepsEventsUnderTheLimit) {
  // 512-byte buffers: limit 112 words, high-water mark (512 - 64) / 4 = 112:
  // 14 events of 8 words reach it exactly.
  lay_out_ring(4, 512, 64);
  ASSERT_EQ(x2vbemu_attach(config(0)), 0);
  EXPECT_EQ(x2vbemu_fill(14), 14);
  EXPECT_EQ(entry(0, 3), 1);
  EXPECT_EQ(entry(0, 4), 112);

  // High-water mark above the limit: the event that would cross the limit
  // goes to the next buffer, which is closed first.
  lay_out_ring(4, 512, 16);
  ASSERT_EQ(x2vbemu_attach(config(0)), 0);
  EXPECT_EQ(x2vbemu_fill(15), 15);
  EXPECT_EQ(entry(0, 3), 1);
  EXPECT_EQ(entry(0, 4), 112);
  EXPECT_EQ(entry(1, 4), 8);
  EXPECT_EQ(ram_word(512), expected_event(14)[0]) << "event 14 starts buffer 1";
}

TEST(X2vbEmu, RefusesAnEventLargerThanABuffer) {
  lay_out_ring(4, 128, 0);  // limit 16 words
  X2vbEmuConfig c = config(0);
  c.items_per_crate = 20;
  ASSERT_EQ(x2vbemu_attach(c), 0);
  EXPECT_EQ(x2vbemu_fill(1), 0);
  EXPECT_EQ(x2vbemu_stats().refused, 1u);
  EXPECT_EQ(entry(0, 4), 0);
}

TEST(X2vbEmu, SetUpAgainStartsNumberingAgain) {
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(config(1)), 0);
  ASSERT_EQ(x2vbemu_fill(2), 2);
  EXPECT_EQ(x2vbemu_stats().next_event, 2u);
  lay_out_ring(4, 0x4000, 0x400);  // set-up again: list pointer back to 0
  ASSERT_EQ(x2vbemu_fill(1), 1);
  EXPECT_EQ(ram_word(0), expected_event(0)[0]);
}

// The periodic push writes X2VB_EnableFlags & 0xF000 (0x2000, the same word
// as the end of a stop) while the module runs. It closes a buffer that holds
// data and never stops the module; a stop (which rewrites the RAM base
// register) does. A push that found the buffer empty used to leave the module
// refusing events for good: no buffer closed, so nothing re-armed it.
TEST(X2vbEmu, PushClosesWhatItFindsAndAcquisitionGoesOn) {
  struct Case {
    const char* name;
    int events_before;
    int closed;
  } const cases[] = {{"empty buffer", 0, 0}, {"partly filled buffer", 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out_ring(4, 0x4000, 0x400);
    ASSERT_EQ(x2vbemu_attach(config(0)), 0);
    ASSERT_EQ(x2vbemu_fill(c.events_before), c.events_before);
    EXPECT_EQ(x2vbemu_poll(), 0);
    set_reg(0x2, 0x2100 & 0xF000);  // the push
    EXPECT_EQ(x2vbemu_poll(), c.closed);
    EXPECT_EQ(x2vbemu_poll(), 0) << "one push closes one buffer";
    EXPECT_EQ(x2vbemu_fill(3), 3) << "still acquiring after the push";
    EXPECT_EQ(entry(c.closed, 4), 3 * 8);

    // A stop: quiet sequence (RAM base written), then idle.
    set_reg(0x2, 0x0200);
    set_reg(0x2, 0);
    set_reg(0xC, static_cast<std::uint16_t>(kRam >> 16));
    set_reg(0x2, 0x2000);
    EXPECT_EQ(x2vbemu_poll(), 1) << "the stop closes the partly filled buffer";
    EXPECT_EQ(x2vbemu_fill(2), 0) << "stopped";
  }
}

// The count word has 15 bits: with buffers of 256 KiB and more the entry's
// limit and high-water mark lie beyond what it can count. The module closes
// such a buffer at 0x7FFF words and goes on with the next, where it used to
// write over its own events for ever without closing one.
TEST(X2vbEmu, LargeBuffersCloseBeforeTheCountOverflows) {
  for (int size : {0x40000, 0x100000}) {
    SCOPED_TRACE(size);
    lay_out_ring(2, size, 0x400);
    ASSERT_EQ(x2vbemu_attach(config(0)), 0);
    const int fit = 0x7FFF / 8;  // 8-word events
    EXPECT_EQ(x2vbemu_fill(fit + 1), fit + 1);
    EXPECT_EQ(entry(0, 3), 1);
    EXPECT_EQ(entry(0, 4) & 0x7FFF, fit * 8);
    EXPECT_EQ(entry(1, 4) & 0x7FFF, 8);
    EXPECT_EQ(x2vbemu_stats().refused, 0u);
  }
}

// With tag_runs the first item of each event carries the run number, and the
// runs list says how many events each run took; a stop and go starts a run.
TEST(X2vbEmu, RunsAreTaggedAndCounted) {
  lay_out_ring(4, 0x4000, 0x400);
  X2vbEmuConfig c = config(0);
  c.tag_runs = true;
  c.first_run = 7;
  ASSERT_EQ(x2vbemu_attach(c), 0);
  ASSERT_EQ(x2vbemu_fill(2), 2);
  EXPECT_EQ(ram_word(3 * 4) & 0xFFFF, 7u) << "first item of event 0";
  EXPECT_EQ(ram_word(8 * 4 + 3 * 4) & 0xFFFF, 7u) << "first item of event 1";
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_fill(3), 3);
  EXPECT_EQ(ram_word(3 * 4) & 0xFFFF, 8u);
  EXPECT_EQ(x2vbemu_stats().next_event, 3u);
  const auto& runs = x2vbemu_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].run, 7u);
  EXPECT_EQ(runs[0].events, 2u);
  EXPECT_EQ(runs[1].run, 8u);
  EXPECT_EQ(runs[1].events, 3u);
}

TEST(X2vbEmu, SeveralCratesAndTitrisFollowTheConfiguration) {
  lay_out_ring(4, 0x4000, 0x400);
  X2vbEmuConfig c = config(1);
  c.crate_map = 0x8008;
  c.items_per_crate = 2;
  c.titris = true;
  ASSERT_EQ(x2vbemu_attach(c), 0);
  ASSERT_EQ(x2vbemu_fill(1), 1);
  // Crate 3 (2 items + 3 titris words: 9 words), then crate 15 (6 words).
  EXPECT_EQ(entry(0, 4), 15);
  EXPECT_EQ(ram_word(0) >> 24, 0x03u);
  EXPECT_EQ(ram_word(0) & 0xFFF0, 9u << 4);
  EXPECT_EQ(ram_word(12) >> 16, 0x00F7u) << "titris words lead the first block's items";
  EXPECT_EQ(ram_word(36) >> 24, 0x0Fu);
}

// The emulator patches a prepared template per event; every word must be what
// the crate-data builder gives for the same event (titris times in all three
// parts, the run tag, several crates, each block's checksum).
TEST(X2vbEmu, EventsAreTheBuildersWordsForEachNumberAndTime) {
  lay_out_ring(4, 0x4000, 0x400);
  X2vbEmuConfig c = config(0);
  c.crate_map = 0x8024;
  c.items_per_crate = 3;
  c.titris = true;
  c.time_step = 0x123456789ull;
  c.tag_runs = true;
  c.first_run = 0x4321;
  ASSERT_EQ(x2vbemu_attach(c), 0);
  ASSERT_EQ(x2vbemu_fill(3), 3);
  std::uint32_t at = 0;
  for (std::uint32_t n = 0; n < 3; ++n) {
    VxiEvent e;
    e.event_number = n;
    e.titris_time = (n * c.time_step) & 0xFFFFFFFFFFFFull;
    for (int crate : {2, 5, 15}) {
      VxiCrateBlock b;
      b.crate = crate;
      for (unsigned k = 0; k < 3; ++k)
        b.items.push_back(vxi_item(0, k, static_cast<unsigned>(crate), (n * 7u + k * 131u) & 0xFFFFu));
      e.blocks.push_back(b);
    }
    e.blocks[0].items[0] = (e.blocks[0].items[0] & 0xFFFF0000u) | 0x4321u;
    std::vector<std::uint32_t> words;
    vxi_event_words(e, words);
    for (std::uint32_t w : words) {
      EXPECT_EQ(ram_word(at), w) << "event " << n << " byte " << at;
      at += 4;
    }
  }
}

// Interrupts of vector 0xF0 to this process as SIGUSR1, blocked so that a
// test (any of its threads) takes them with sigtimedwait; none left pending.
class Interrupts {
 public:
  Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGUSR1);
    EXPECT_EQ(sigprocmask(SIG_BLOCK, &set_, nullptr), 0);
    slot_ = sim_int_register(getpid());
    EXPECT_GE(slot_, 0);
    EXPECT_EQ(sim_int_set_signal(slot_, getpid(), SIGUSR1), 0);
    EXPECT_EQ(sim_int_enable_vector(slot_, getpid(), 0xF0), 0);
    drain();
  }
  ~Interrupts() {
    sim_int_unregister(slot_, getpid());
    drain();
  }
  bool wait(long seconds) {
    timespec t{seconds, 0};
    return sigtimedwait(&set_, nullptr, &t) == SIGUSR1;
  }
  bool pending() {
    timespec t{0, 0};
    return sigtimedwait(&set_, nullptr, &t) == SIGUSR1;
  }
  void drain() {
    while (pending()) {
    }
  }

 private:
  sigset_t set_;
  int slot_ = -1;
};

X2vbEmuConfig relevel_at_once(int events_per_buffer) {
  X2vbEmuConfig c = config(events_per_buffer);
  c.relevel_us = 0;
  return c;
}

// The readout re-arms by clearing the status register; a buffer completed
// between its read of the register and that clearing used to lose its ready
// bit for good (the last buffers of a run stayed unread). While the module
// holds a completed buffer the ready bit and the interrupt come back.
TEST(X2vbEmu, ReadyComesBackWhileACompletedBufferIsNotGivenBack) {
  Interrupts interrupts;
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(relevel_at_once(1)), 0);
  ASSERT_EQ(x2vbemu_fill(1), 1);
  ASSERT_TRUE(interrupts.wait(10));
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_FALSE(interrupts.pending()) << "the bit still shows: nothing to raise";

  set_reg(0x0, 0);  // a re-arm just after the buffer completed
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0) & 0x3, 0x2) << "ready again, not halted";
  EXPECT_TRUE(interrupts.wait(10));
  EXPECT_EQ(x2vbemu_stats().relevels, 1u);
  EXPECT_EQ(x2vbemu_stats().interrupts, 2u);

  // Read and given back, then re-armed: nothing held, nothing raised.
  give_back(0);
  set_reg(0x0, 0);
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0), 0);
  EXPECT_FALSE(interrupts.pending());
  EXPECT_EQ(x2vbemu_fill(1), 1) << "acquisition goes on";

  // The level waits relevel_us before it comes back: a readout in the middle
  // of its pass is not signalled again at every poll.
  X2vbEmuConfig patient = config(1);
  patient.relevel_us = 3600u * 1000000u;
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(patient), 0);
  ASSERT_EQ(x2vbemu_fill(1), 1);
  interrupts.drain();
  set_reg(0x0, 0);
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0), 0);
  EXPECT_FALSE(interrupts.pending());
}

// A full ring halts the module; a re-arm that clears the halted bit while
// the entry at the list pointer is still complete used to leave both sides
// waiting: the module for a free entry, the readout for a signal.
TEST(X2vbEmu, HaltedComesBackWhileHeldAtAnEntryNotYetFree) {
  Interrupts interrupts;
  lay_out_ring(2, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(relevel_at_once(1)), 0);
  ASSERT_EQ(x2vbemu_fill(3), 2);
  ASSERT_EQ(reg(0x0) & 0x3, 0x3);
  interrupts.drain();

  set_reg(0x0, 0);
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0) & 0x3, 0x3) << "halted and ready again";
  EXPECT_TRUE(interrupts.wait(10));
  EXPECT_EQ(x2vbemu_fill(1), 0) << "still halted";

  // Entry 0 read and given back, the module re-armed; entry 1 still waits:
  // ready again, but no longer halted, and events go to entry 0.
  give_back(0);
  set_reg(0x0, 0);
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0) & 0x3, 0x2);
  EXPECT_TRUE(interrupts.wait(10));
  EXPECT_EQ(x2vbemu_fill(1), 1);
  EXPECT_EQ(entry(0, 3), 1);
}

// Outside a run (a stop rewrites the RAM base register) buffers left
// complete raise nothing: they belong to the stop, not to a level.
TEST(X2vbEmu, NoLevelAfterAStop) {
  Interrupts interrupts;
  lay_out_ring(4, 0x4000, 0x400);
  ASSERT_EQ(x2vbemu_attach(relevel_at_once(1)), 0);
  ASSERT_EQ(x2vbemu_fill(2), 2);
  set_reg(0x2, 0x0200);
  set_reg(0x2, 0);
  set_reg(0xC, static_cast<std::uint16_t>(kRam >> 16));
  set_reg(0x2, 0x2000);
  set_reg(0x0, 0);
  interrupts.drain();
  EXPECT_EQ(x2vbemu_poll(), 0);
  EXPECT_EQ(reg(0x0), 0x0001) << "halted (stopped), no ready level";
  EXPECT_FALSE(interrupts.pending());
  EXPECT_EQ(x2vbemu_stats().relevels, 0u);
}

// A whole free-running run against a readout that takes one buffer per
// signal, only when the status register says one is ready, and re-arms after
// it (every buffer completed meanwhile, and every one still waiting, is then
// hidden). Every buffer is read without a stop, and the emulator ends once
// they all are; with an edge-only module the buffers left at the end of the
// data stayed unread.
TEST(X2vbEmu, EveryBufferOfAFullRateRunIsReadByAReadoutThatRearmsLate) {
  Interrupts interrupts;
  constexpr int kRing = 8;
  constexpr std::uint64_t kBuffers = 200;
  lay_out_ring(kRing, 0x4000, 0x400);
  X2vbEmuConfig c = config(2);
  c.relevel_us = 200;
  ASSERT_EQ(x2vbemu_attach(c), 0);
  volatile std::sig_atomic_t stop = 0;
  int ran = -1;
  std::thread emulator([&] { ran = x2vbemu_run(0, kBuffers, &stop); });

  std::uint64_t read = 0;
  int next = 0;
  bool stalled = false;
  while (read < kBuffers) {
    if (!interrupts.wait(10)) {
      stalled = true;
      break;
    }
    if ((reg(0x0) & 0x3) == 0) continue;  // nothing said ready: nothing read
    if (entry(next, 3) != 0) {
      give_back(next);
      next = (next + 1) % kRing;
      ++read;
    }
    set_reg(0x0, 0);
  }
  if (stalled) stop = 1;
  emulator.join();
  EXPECT_FALSE(stalled) << read << " of " << kBuffers << " buffers read, status 0x" << std::hex << reg(0x0);
  EXPECT_EQ(read, kBuffers);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(x2vbemu_stats().buffers, kBuffers);
}

TEST(X2vbEmu, AttachRefusesBadConfigurations) {
  X2vbEmuConfig crate0;
  crate0.crate_map = 0x8001;
  X2vbEmuConfig items;
  items.items_per_crate = 65;
  X2vbEmuConfig reg_out;
  reg_out.reg_base = 0xFFFF00;
  for (const X2vbEmuConfig& c : {crate0, items, reg_out}) EXPECT_EQ(x2vbemu_attach(c), -1);
  EXPECT_EQ(x2vbemu_fill(1), -1) << "not attached";
}

}  // namespace
