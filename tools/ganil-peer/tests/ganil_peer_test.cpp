// ganil-peer against the GANIL link running in this test process (the test
// plays the readout's dispatch), and ganil-peer against ganil-feed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ganil/GANILtransfer.h"
#include "ganil/tests/ganil_client.h"
#include "core/byteorder.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A program running in the background with its output in files.
class Background {
 public:
  // The static serial gives each instance its own output files, so two runs of the same program
  // never share them.
  Background(const std::string& name, const std::vector<std::string>& args) {
    static int serial = 0;
    std::string stem = testkit_dir() + "/" + name + "." + std::to_string(serial++);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    // Everything the child needs is prepared here: after fork it only
    // redirects and execs (this process has threads).
    std::vector<std::string> all{testkit_program(name)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both files are opened before fork, so the child only has to dup2 and exec.
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      // Reached only if execv fails; _exit skips the parent's exit handlers and destructors, which
      // the forked copy must not run.
      _exit(127);
    }
    // The child holds its own copies of the descriptors, so the parent closes its copies at once.
    close(out);
    close(err);
  }
  ~Background() {
    if (status_ == kRunning) testkit_wait_child(pid_, 1ms);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }
  // Rereads the whole output file until the needle appears or the deadline, 10 s by default,
  // passes.
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline = 10s) const {
    return testkit_wait_until([&] { return out().find(needle) != std::string::npos; }, deadline);
  }
  // The status is kept, so later calls return it without waiting on the child again.
  int wait(std::chrono::milliseconds deadline = 20s) {
    if (status_ == kRunning) status_ = testkit_wait_child(pid_, deadline);
    return status_;
  }

 private:
  // A value no exit status can take, marking a child not yet waited for.
  static constexpr int kRunning = -1000;
  pid_t pid_ = -1;
  int status_ = kRunning;
  std::string out_path_;
  std::string err_path_;
};

struct Block {
  std::vector<std::uint8_t> mem;
  // A whole frame whose 12-byte head stays zero; byte i of the rest is seed*31+i cut to 8 bits,
  // e.g. seed 1 gives 43 at i 12, so blocks with different seeds differ.
  explicit Block(std::uint8_t seed) : mem(GANIL_FRAME_SIZE) {
    for (std::size_t i = GANIL_FRAME_HEAD; i < mem.size(); i++) mem[i] = static_cast<std::uint8_t>(seed * 31 + i);
  }
  std::uint8_t* block() { return mem.data() + GANIL_FRAME_HEAD; }
  // The block part alone, which is what -b writes and what follows the head of a full frame.
  std::string payload() const { return std::string(mem.begin() + GANIL_FRAME_HEAD, mem.end()); }
};

class GanilPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link is asked for ports 0 and reports the ports it actually got; ganil-peer receives
    // them explicitly through ports().
    setenv("VXDAQ_GANIL_ADDR_PORT", "0", 1);
    setenv("VXDAQ_GANIL_DATA_PORT", "0", 1);
  }

  void start_link(const char* source) {
    ASSERT_EQ(GANILtransferInit(source), 0);
    // Both ports must be known before any ganil-peer is started against them.
    ASSERT_TRUE(testkit_wait_until([] { return GANILtransferAddrPort() != 0 && GANILtransferDataPort() != 0; }));
  }

  std::vector<std::string> ports() const {
    return {"-a", std::to_string(GANILtransferAddrPort()), "-d", std::to_string(GANILtransferDataPort())};
  }

  static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static bool ship(Block& b, int length) {
    // Retries until the link accepts the block, so the first block waits for ganil-peer to connect
    // and start the transfer.
    return testkit_wait_until([&] { return GANILtransferTxData(b.block(), 1, length) == 0; });
  }

  // The block handed after ganil-peer said goodbye by itself: sent (true),
  // unless the goodbye came while the frame before was still in the link's
  // hands and ended the transfer with it. The link sends at most one more
  // frame after a goodbye, and which of the two it is depends on timing.
  static bool one_more(Block& b, int length) { return GANILtransferTxData(b.block(), 1, length) == 0; }

  // Ships until the link leaves the data transfer; how many went out.
  static int ship_until_refused(Block& b) {
    // At most 200 tries, so a link that keeps accepting cannot hang the test; the caller expects
    // fewer.
    int shipped = 0;
    while (shipped < 200 && GANILtransferTxData(b.block(), 1, 100) == 0) shipped++;
    return shipped;
  }

  // Captures the link's standard output in this process, so tests can wait for its messages.
  StdoutCapture link_out;
};

TEST_F(GanilPeer, FullSessionWritesFramesAndSaysGoodbye) {
  start_link("src-1");
  std::string file = testkit_dir() + "/frames.bin";
  // With -n 2 the goodbye is due after the second data frame; the empty frame between them does
  // not count.
  Background peer("ganil-peer", with(ports(), {"-n", "2", "-o", file}));
  std::array<Block, 3> blocks{Block(1), Block(2), Block(3)};
  ASSERT_TRUE(ship(blocks[0], 100));
  Block empty(0);
  // A length of 0 ships an empty frame, which ganil-peer reports with the data count so far.
  ASSERT_EQ(GANILtransferTxData(empty.block(), 1, 0), 0);
  ASSERT_EQ(GANILtransferTxData(blocks[1].block(), 1, 100), 0);
  ASSERT_TRUE(peer.wait_for("goodbye acknowledged\n"));
  // Three data frames if the extra block still went out before the goodbye ended the transfer,
  // otherwise two.
  const std::size_t sent = one_more(blocks[2], 100) ? 3 : 2;
  EXPECT_EQ(peer.wait(), 0) << peer.err();
  EXPECT_EQ(peer.out(),
            "data source: src-1\n"
            "session initialized\n"
            "transfer started\n"
            "empty frame after 1 data frames\n"
            "goodbye acknowledged\n"
            "data connection closed by readout\n"
            "frames: " + std::to_string(sent) + " data, 1 empty\n");
  std::string frames = slurp(file);
  ASSERT_EQ(frames.size(), sent * GANIL_FRAME_SIZE);
  for (std::size_t k = 0; k < sent; k++) {
    SCOPED_TRACE(k);
    // A data frame's code word is 0, so the first four bytes of each frame in the file are zero.
    EXPECT_EQ(frames.substr(k * GANIL_FRAME_SIZE, 4), std::string(4, '\0'));
    EXPECT_EQ(frames.substr(k * GANIL_FRAME_SIZE + GANIL_FRAME_HEAD, GANIL_BLOCK_MAX), blocks[k].payload());
  }
  EXPECT_TRUE(link_out.wait_for("Supplied address src-1 to GANIL server\n"));
}

TEST_F(GanilPeer, BlocksOptionWritesOnlyTheBlocks) {
  start_link("src-2");
  std::string file = testkit_dir() + "/blocks.bin";
  Background peer("ganil-peer", with(ports(), {"--no-address", "-n", "1", "-b", "-o", file}));
  Block b(7);
  ASSERT_TRUE(ship(b, 100));
  ASSERT_TRUE(peer.wait_for("goodbye acknowledged\n"));
  // One or two copies of the same payload, depending on whether the link took the block after
  // goodbye.
  const std::string expected = one_more(b, 100) ? b.payload() + b.payload() : b.payload();
  EXPECT_EQ(peer.wait(), 0) << peer.err();
  EXPECT_EQ(slurp(file), expected);
  // --no-address skips the address service, so no data source line appears.
  EXPECT_EQ(peer.out().find("data source"), std::string::npos);
}

TEST_F(GanilPeer, SigintSaysGoodbye) {
  GANILtransferSetVerbose(1);  // for gc_link_waits_for_frame
  start_link("src-3");
  Background peer("ganil-peer", with(ports(), {"--no-address"}));
  ASSERT_TRUE(peer.wait_for("transfer started\n"));
  Block b(4);
  ASSERT_TRUE(ship(b, 64));
  // The goodbye comes when the link waits for the next frame: it ends the
  // transfer after that frame, not with the one before.
  ASSERT_TRUE(gc_link_waits_for_frame(link_out));
  kill(peer.pid(), SIGINT);
  ASSERT_TRUE(peer.wait_for("goodbye acknowledged\n"));
  // The frame after the goodbye is the last one the link sends, giving two data frames in all.
  ASSERT_EQ(GANILtransferTxData(b.block(), 1, 64), 0);
  EXPECT_EQ(peer.wait(), 0) << peer.err();
  EXPECT_NE(peer.out().find("frames: 2 data, 0 empty\n"), std::string::npos) << peer.out();
}

TEST_F(GanilPeer, ReadoutClosingTheTransferEndsTheRun) {
  start_link("src-4");
  Background peer("ganil-peer", with(ports(), {"--no-address"}));
  Block b(5);
  ASSERT_TRUE(ship(b, 64));
  // Closing the link ends the transfer from the readout's side: one empty frame, then the close,
  // with no goodbye from ganil-peer.
  GANILtransferClose();
  EXPECT_EQ(peer.wait(), 0) << peer.err();
  EXPECT_EQ(peer.out(),
            "session initialized\n"
            "transfer started\n"
            "empty frame after 1 data frames\n"
            "data connection closed by readout\n"
            "frames: 1 data, 1 empty\n");
}

TEST_F(GanilPeer, Misbehaviours) {
  struct Case {
    const char* mode;
    const char* peer_says;
    const char* link_says;
  };
  const std::array cases{
      Case{"start-without-init", "start refused with status 1\nconnection ended with status 0\n", nullptr},
      Case{"unknown-command", "connection closed by readout without reply\n", "Unknown command code 0x12345\n"},
      Case{"close-mid-frame", "transfer started\nclosed mid-frame after 8192 bytes\n",
           "TcpWrite error at location 6: code 0x10009\n"},
  };
  start_link("src-5");
  // Each case must add exactly one "Network connection closed" line to the link's output before
  // the next case starts, showing the link dropped that connection.
  int closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Background peer("ganil-peer", with(ports(), {"--no-address", "--misbehave", c.mode}));
    if (std::string(c.mode) == "close-mid-frame") {
      Block b(6);
      ASSERT_TRUE(ship(b, 100));
      ASSERT_TRUE(peer.wait_for("closed mid-frame"));
      // After ganil-peer left mid-frame, the link must stop accepting blocks well before the
      // 200-try cap.
      EXPECT_LT(ship_until_refused(b), 200);
    }
    EXPECT_EQ(peer.wait(), 0) << peer.err();
    EXPECT_EQ(peer.out(), c.peer_says);
    if (c.link_says) {
      EXPECT_TRUE(link_out.wait_for(c.link_says));
    }
    EXPECT_TRUE(testkit_wait_until([&] { return link_out.count("Network connection closed\n") == closed + 1; }));
    closed++;
  }
  // A normal run after all the faults shows the link still serves a new peer.
  Background normal("ganil-peer", with(ports(), {"--no-address", "-n", "1"}));
  Block b(9);
  ASSERT_TRUE(ship(b, 100));
  ASSERT_TRUE(normal.wait_for("goodbye acknowledged\n"));
  one_more(b, 100);
  EXPECT_EQ(normal.wait(), 0) << "the link serves again after the faults: " << normal.err();
}

// The one slow case: the link's 15-second command timeout, as is.
TEST_F(GanilPeer, SilentPeerIsDroppedAfterTheCommandTimeout) {
  start_link("src-6");
  Background peer("ganil-peer", with(ports(), {"--no-address", "--misbehave", "silent"}));
  // 40 s leaves room around the link's 15-second command timeout.
  EXPECT_EQ(peer.wait(40s), 0) << peer.err();
  EXPECT_EQ(peer.out(), "connection closed by readout after 15 seconds\n");
  EXPECT_TRUE(link_out.wait_for("TcpRead error at location 1: code 0x1000a\nNetwork connection closed\n"));
}

TEST(GanilPeerCommandLine, UsageAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  // A port bound but not listened on refuses connections, and stays ours
  // (a closed one could be taken by a test running beside this one).
  int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 makes the kernel choose a free port, read back with getsockname; with no listen,
  // connections to it are refused.
  int refused_port = 0;
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len);
    refused_port = ntohs(addr.sin_port);
  }
  std::string port = std::to_string(refused_port);
  // Connection-refused failures carry TcpOpen's code, 0x10006.
  std::string refused = "ganil-peer: cannot connect to 127.0.0.1 port " + port + ": code 0x10006\n";
  const std::vector<Case> cases{
      {{"--help"}, 0, "usage: ganil-peer [options] [host]", ""},
      {{"-n", "x"}, 2, "", "ganil-peer: bad frame count \"x\""},
      {{"-a", "70000"}, 2, "", "ganil-peer: bad port \"70000\""},
      {{"--misbehave", "rude"}, 2, "", "ganil-peer: unknown misbehaviour \"rude\""},
      {{"--bogus"}, 2, "", "usage: ganil-peer"},
      {{"-a", port}, 1, "", refused.c_str()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit_program("ganil-peer")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    TestkitResult r = testkit_run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Closed only after every case has run, so the refused port stays held for the whole test.
  close(bound);
}

TEST(GanilPeerAndFeed, FeedBlocksArriveIntact) {
  setenv("VXDAQ_GANIL_ADDR_PORT", "0", 1);
  setenv("VXDAQ_GANIL_DATA_PORT", "0", 1);
  // The feed listens on ports it chooses and prints them on its "listening:" line.
  Background feed("ganil-feed", {"-n", "4", "-e", "2", "-s", "64", "src-F"});
  ASSERT_TRUE(feed.wait_for("listening:")) << feed.err();
  int addr_port = 0;
  int data_port = 0;
  std::string out = feed.out();
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("listening:"), "listening: address port %d, data port %d", &addr_port,
                        &data_port),
            2);
  std::string file = testkit_dir() + "/feed.bin";
  // Without -n the peer runs until the feed closes the data connection.
  Background peer("ganil-peer", {"-a", std::to_string(addr_port), "-d", std::to_string(data_port), "-b", "-o", file});
  EXPECT_EQ(peer.wait(), 0) << peer.err();
  EXPECT_EQ(feed.wait(), 0) << feed.err();
  // Three empty frames: two from the feed's run and one sent before it closed the data connection.
  EXPECT_EQ(peer.out(),
            "data source: src-F\n"
            "session initialized\n"
            "transfer started\n"
            "empty frame after 2 data frames\n"
            "empty frame after 4 data frames\n"
            "empty frame after 4 data frames\n"
            "data connection closed by readout\n"
            "frames: 4 data, 3 empty\n");
  EXPECT_NE(feed.out().find("shipped 4 blocks, 2 empty\n"), std::string::npos) << feed.out();
  std::string blocks = slurp(file);
  // With -b the file holds exactly four block parts, 4 × 16372 bytes.
  ASSERT_EQ(blocks.size(), 4u * GANIL_BLOCK_MAX);
  for (std::uint32_t k = 0; k < 4; k++)
    for (std::uint32_t i = 0; i < 16; i++)
      EXPECT_EQ(be::load32(blocks.data() + k * GANIL_BLOCK_MAX + 4 * i), (k << 16) | i) << "block " << k << " word " << i;
}

}  // namespace
