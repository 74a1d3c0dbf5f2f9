// The exclusion between the exec's event writers and the heartbeat's push:
// one thread appends events while another pushes the current block over the
// GANIL link as fast as it can. Every event must arrive exactly once, in
// order, inside well-formed blocks, and the shipping counters must add up.
// Built into the ThreadSanitizer run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "output/blockFormat.h"
#include "output/tests/outputFixture.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"
#include "output/blockParse.h"

namespace {

using namespace blockfmt;

class XferThreadedTest : public OutputTest {};

constexpr int kEvents = 20000;

TEST_F(XferThreadedTest, PushNeverClosesABlockWhileAnEventIsAppended) {
  for (int format : {EXOGAM, MBS, EUROGAM}) {
    SCOPED_TRACE(blockFormatName(format));
    SetUp();
    unsigned char regs[16] = {};
    nudgeInto(regs);
    XferMode = 5;
    xfer_setLink(XferLinkKind::Ganil, &recordingGanil);
    configure(format, 1024);
    go();

    std::atomic<bool> done{false};
    std::atomic<int> pushes{0};
    std::thread heartbeat([&] {
      while (!done.load()) {
        xfer_push();
        pushes++;
        std::this_thread::yield();
      }
    });
    std::vector<std::uint32_t> words(8);
    for (int i = 0; i < kEvents; i++) {
      words.assign(static_cast<std::size_t>(1 + i % 8), static_cast<std::uint32_t>(i));
      setEvent(words);
      xfer_event(XFER_EVENT);
      // Now and then let the heartbeat push a block that holds events.
      if (i % 1000 == 999) {
        const int seen = pushes.load();
        if (!testkit_wait_until([&] { return pushes.load() > seen + 1; })) {
          ADD_FAILURE() << "the heartbeat thread stopped pushing";
          break;
        }
      }
    }
    stop();
    done = true;
    heartbeat.join();

    int next = 0;
    int blocks = 0;
    long long bytes = 0;
    for (const Bytes& b : rec.sent[0]) {
      if (b.empty()) continue;  // a push of a block without events
      BlockInfo info;
      ASSERT_EQ(blockParse(b.data(), b.size(), format, static_cast<long>(b.size()), &info,
                           [&](const BlockRecord& r) {
                             if (r.type != kMbsEvent) return;
                             ASSERT_EQ(r.words, 1 + next % 8);
                             ASSERT_EQ(be::load32(r.data), static_cast<std::uint32_t>(next));
                             next++;
                           }),
                0)
          << "block " << blocks << ": " << info.error << " at " << info.errorOffset;
      blocks++;
      bytes += static_cast<long long>(b.size());
    }
    EXPECT_EQ(next, kEvents);
    EXPECT_GT(rec.otherThreadBlocks, 0);
    EXPECT_EQ(Stats[4].load(), blocks);
    EXPECT_EQ(Stats[5].load(), bytes);
    EXPECT_EQ(Stats[14].load(), 0);
    EXPECT_EQ(Stats[XFER_STAT_TOO_LARGE].load(), 0);
  }
}

}  // namespace
