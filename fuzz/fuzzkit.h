// Support shared by the fuzz harnesses: a private node for each harness
// process, and a reader that takes typed values from the front of an input.
//
// Every harness defines LLVMFuzzerTestOneInput and LLVMFuzzerInitialize. The
// fuzzing build (VXDAQ_FUZZ=ON, clang with -fsanitize=fuzzer) links them with
// libFuzzer's main; the normal build links them with replay_main.cpp, which
// runs the seed corpus and the kept regression inputs once, so `make test`
// keeps every input that ever crashed a harness from crashing it again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Makes a private directory and points VXDAQ_SHM_DIR, VXDAQ_LOGGER and
// VXDAQ_SIM=1 at it, as the testkit does for a test process, so a harness
// never touches the node's real shared memory or logger. Removed at exit.
// Returns the directory.
const std::string& fuzzkit_private_node();

// Removes every file of the private directory whose name starts with prefix
// (a harness that creates objects named by its input keeps the directory small).
void fuzzkit_remove_objects(const char* prefix);

// Creates the spectrum object `name` of `bytes` bytes and registers it in
// slot `slot` of registry block 0, as sasctl would; aborts when it cannot.
void fuzzkit_register_spectrum(int slot, const char* name, int bytes);

// The far end of a stream connection (a socket pair): it sends the given
// bytes, ends its half and discards whatever comes back. fd() is the near
// end, for the code under test; close it (or let that code close it) before
// the peer goes. A stream that fits the socket's buffer is written at once,
// which saves a thread per input; a longer one is written by a thread.
class FuzzPeer {
 public:
  explicit FuzzPeer(std::vector<std::uint8_t> bytes);
  ~FuzzPeer();
  FuzzPeer(const FuzzPeer&) = delete;
  FuzzPeer& operator=(const FuzzPeer&) = delete;
  int fd() const { return near_; }

 private:
  int near_ = -1;
  int far_ = -1;
  std::thread writer_;
};

// Takes values from the front of the input; past its end every value is 0 or
// empty, so a harness never reads beyond what it was given.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - at_; }

  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() { return u32() | static_cast<std::uint64_t>(u32()) << 32; }
  bool flag() { return u8() & 1; }
  // A value in [0, n); 0 when n is 0.
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : u32() % n; }

  // Up to max bytes, ended early by a zero byte (which is consumed).
  std::string text(std::size_t max) {
    std::string s;
    while (s.size() < max && at_ < size_) {
      const char c = static_cast<char>(data_[at_++]);
      if (c == '\0') break;
      s.push_back(c);
    }
    return s;
  }
  // Exactly n bytes, zero-filled past the end of the input.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n, 0);
    const std::size_t take = std::min(n, left());
    if (take > 0) std::memcpy(b.data(), data_ + at_, take);
    at_ += take;
    return b;
  }
  // Whatever is left.
  std::vector<std::uint8_t> rest() { return bytes(left()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};
