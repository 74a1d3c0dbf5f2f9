// Device layer: real device files or the simulated node; see vxdev.h.
#include "support/vxdev.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool vxdev_forced_sim() {
  const char* sim = std::getenv("VXDAQ_SIM");
  // Only the exact value "1" forces simulation; anything else leaves the choice to the file
  // checks.
  return sim && std::strcmp(sim, "1") == 0;
}

bool vxdev_exists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

bool vxdev_simulated(const char* path) {
  // Paths the simulated node does not serve always go to the real system calls.
  if (!sim_device_path(path)) return false;
  if (vxdev_forced_sim()) return true;
  if (std::strcmp(path, "/dev/mem") == 0) return !vxdev_exists("/dev/vmeint");
  return !vxdev_exists(path);
}

int vxdev_open(const char* path, int flags) {
  if (vxdev_simulated(path)) return sim_open(path, flags);
  return open(path, flags);
}

int vxdev_ioctl(int fd, unsigned long request, void* record) {
  // Routing is by descriptor: those sim_owns claims go to the simulator, all others to the system
  // call.
  if (sim_owns(fd)) return sim_ioctl(fd, request, record);
  return ioctl(fd, request, record);
}

void* vxdev_mmap(void* address, std::size_t length, int prot, int flags, int fd, off_t offset) {
  if (sim_owns(fd)) return sim_mmap(address, length, prot, flags, fd, offset);
  return mmap(address, length, prot, flags, fd, offset);
}

// Unlike the others, this call always goes to sim_munmap.
int vxdev_munmap(void* address, std::size_t length) { return sim_munmap(address, length); }

int vxdev_close(int fd) {
  if (sim_owns(fd)) return sim_close(fd);
  return close(fd);
}

void vxdev_set_windows(const SimWindow* windows, int count) {
  // The test follows vxdev_simulated's rule for /dev/mem, which depends on /dev/vmeint.
  if (vxdev_simulated("/dev/mem")) sim_set_windows(windows, count);
}
