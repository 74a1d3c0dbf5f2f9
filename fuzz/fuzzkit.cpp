// Private node of a harness process (see fuzzkit.h).
#include "fuzz/fuzzkit.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "spectra/getspecmem.h"
#include "support/smem.h"

namespace {

// Empty until the first fuzzkit_private_node call; before that, fuzzkit_remove_objects iterates an
// empty path, gets an error code and removes nothing.
std::string private_dir;

constexpr std::size_t kWrittenAtOnce = 64 * 1024;

// A failed or zero-byte send stops the loop without retrying. MSG_NOSIGNAL turns a closed near end
// into an error instead of SIGPIPE, and the shutdown runs even after an early stop, so the reader
// always sees the end of the stream.
void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
  shutdown(fd, SHUT_WR);
}

void remove_private_dir() {
  std::error_code ignored;
  if (!private_dir.empty()) std::filesystem::remove_all(private_dir, ignored);
}

}  // namespace

// Later calls return the cached directory, so the environment is set and the atexit handler
// registered once. An empty TMPDIR counts as unset and gives /tmp/vxdaq-fuzz-XXXXXX; mkdtemp fills
// in the Xs in place.
const std::string& fuzzkit_private_node() {
  if (!private_dir.empty()) return private_dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxdaq-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  private_dir = pattern;
  setenv("VXDAQ_SHM_DIR", private_dir.c_str(), 1);
  setenv("VXDAQ_LOGGER", (private_dir + "/logger").c_str(), 1);
  setenv("VXDAQ_SIM", "1", 1);
  setenv("VXDAQ_RUNDB", (private_dir + "/runs.sqlite").c_str(), 1);
  std::atexit(remove_private_dir);
  return private_dir;
}

void fuzzkit_remove_objects(const char* prefix) {
  std::error_code ec;
  const std::string_view want(prefix);
  for (const auto& entry : std::filesystem::directory_iterator(private_dir, ec)) {
    if (entry.path().filename().string().starts_with(want)) std::filesystem::remove(entry.path(), ec);
  }
}

FuzzPeer::FuzzPeer(std::vector<std::uint8_t> bytes) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  near_ = fds[0];
  far_ = fds[1];
  if (bytes.size() <= kWrittenAtOnce) {
    send_all(far_, bytes);
  } else {
    writer_ = std::thread([this, b = std::move(bytes)] { send_all(far_, b); });
  }
}

// The writer is joined before far_ is closed under it. The non-blocking drain ends at the first
// recv that returns 0 or fails, including when nothing is waiting.
FuzzPeer::~FuzzPeer() {
  if (writer_.joinable()) writer_.join();
  char discard[4096];
  while (recv(far_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  close(far_);
}

// Names take 64-byte entries, so a name longer than 63 characters is cut; lengths holds two ints
// per slot, and only the first is written.
void fuzzkit_register_spectrum(int slot, const char* name, int bytes) {
  char* names = nullptr;
  int* lengths = nullptr;
  if (sasRegistryViews(0, &names, &lengths) != 0 ||
      !smem_get(name, static_cast<std::uint32_t>(bytes), SMEM_READ | SMEM_WRITE)) {
    std::fprintf(stderr, "cannot register the spectrum %s\n", name);
    std::abort();
  }
  lengths[2 * slot] = bytes;
  std::snprintf(names + 64 * slot, 64, "%s", name);
}
