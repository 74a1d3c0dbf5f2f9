// Test support for the GANIL link: the GANIL side's end of a connection
// (plain sockets, so the link is not tested against its own helpers) and a
// capture of the process's standard output, where the link prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Big-endian words, as on the wire.
Bytes gc_words(std::initializer_list<std::uint32_t> words);
// An address request of 24 bytes with the command in byte 15.
Bytes gc_addr_request(std::uint8_t command);

// Connects to 127.0.0.1:port; -1 on failure.
int gc_connect(int port);
bool gc_send(int fd, const Bytes& bytes);
// Reads n bytes or fewer when the peer closes or the deadline passes.
Bytes gc_recv(int fd, std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// True when the peer closes the connection (end of stream or reset) before
// the deadline; bytes still arriving are read and dropped.
bool gc_closed_by_peer(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// True when nothing arrives and the connection stays open for the duration.
bool gc_silent_for(int fd, std::chrono::milliseconds duration);

// Sends fd 1 to a file in the test's private directory for the life of the
// object; text() reads what has been printed so far. When the running test
// has failed, the destructor prints the file to the restored fd 1: GoogleTest
// reports failures on fd 1, so they are in there.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const;
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Occurrences of needle printed so far.
  int count(const std::string& needle) const;

 private:
  std::string path_;
  int saved_ = -1;
};

// With the link's verbose trace on (GANILtransferSetVerbose(1)): true once
// its data service has finished the frames handed to it and waits for the
// next one, false when the deadline passes first. Only then is the end of a
// transfer after a goodbye certain: a goodbye said while a frame is still in
// the service's hands may end the transfer with that frame; said later, it
// ends it after the next one.
bool gc_link_waits_for_frame(const StdoutCapture& out, std::chrono::milliseconds deadline = std::chrono::seconds(10));
