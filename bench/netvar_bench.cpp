// Benchmarks of the NetVar store, each beside the baseline it is judged by:
//   by-name assignNetInt / readNetInt  vs  open + pread + close of a small file
//                                          in the same directory
//   read through a memory view          vs  a volatile load from a local array
//   claim + post, uncontended            vs  pthread mutex lock + unlock
//   claim + post, against a forked child vs  a process-shared pthread mutex
//   hammering the same lock                  against a child doing the same
// The objects live in a private directory made here (VXDAQ_SHM_DIR), removed
// at the end.
//
// DESIGN: the contended cases fork one child per measurement run; it loops on
// the lock until the parent raises a stop word that sits in shared memory
// outside the lock. The child starts no threads and leaves with _exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netvar/netVar.h"

namespace {

std::string bench_dir;

void bench_make_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/netvar-bench-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  bench_dir = templ;
  setenv("VXDAQ_SHM_DIR", bench_dir.c_str(), 1);
}

void bench_remove_dir() {
  if (DIR* dir = opendir(bench_dir.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        unlink((bench_dir + "/" + entry->d_name).c_str());
    closedir(dir);
  }
  rmdir(bench_dir.c_str());
}

// --- By name versus a plain file ------------------------------------------------

void BM_FileOpenPreadClose(benchmark::State& state) {
  std::string path = bench_dir + "/plain";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  int zero = 0;
  if (fd < 0 || pwrite(fd, &zero, sizeof zero, 0) != sizeof zero) {
    state.SkipWithError("cannot create the baseline file");
    return;
  }
  close(fd);
  int value = 0;
  for (auto _ : state) {
    int f = open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(pread(f, &value, sizeof value, 0));
    close(f);
  }
}
BENCHMARK(BM_FileOpenPreadClose);

void BM_AssignNetInt(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(assignNetInt("Bench_ByName", 0, 1, i++));
}
BENCHMARK(BM_AssignNetInt);

void BM_ReadNetInt(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(readNetInt("Bench_ByName", 0, 1, &value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadNetInt);

// --- Memory view versus a plain load -----------------------------------------------

void BM_VolatileLoad(benchmark::State& state) {
  volatile int local[2] = {1, 2};
  for (auto _ : state) {
    int value = local[0];
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VolatileLoad);

void BM_MemoryViewRead(benchmark::State& state) {
  volatile int* view = getNetIntMem("Bench_View");
  if (!view) {
    state.SkipWithError("no view");
    return;
  }
  for (auto _ : state) {
    int value = *view;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_MemoryViewRead);

// --- The lock, uncontended ----------------------------------------------------------

void BM_MutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
  benchmark::ClobberMemory();
}
BENCHMARK(BM_MutexLockUnlock);

void BM_ClaimPost(benchmark::State& state) {
  void* view = getNetVar("Bench_Lock");
  for (auto _ : state) {
    claimNetVar(view);
    postNetVar(view);
  }
  unmapNetVar(view);
}
BENCHMARK(BM_ClaimPost);

void BM_AssignNetIntMem(benchmark::State& state) {
  void* view = getNetVar("Bench_Lock");
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(assignNetIntMem(view, 0, 1, i++));
  unmapNetVar(view);
}
BENCHMARK(BM_AssignNetIntMem);

// --- The lock, contended by another process -----------------------------------------

// Shared with the child: a stop word and a process-shared mutex.
struct Contention {
  int stop;
  pthread_mutex_t mutex;
};

Contention* contention_map() {
  void* p = mmap(nullptr, sizeof(Contention), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* c = static_cast<Contention*>(p);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&c->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  c->stop = 0;
  return c;
}

bool contention_stopped(Contention* c) { return __atomic_load_n(&c->stop, __ATOMIC_RELAXED) != 0; }

void contention_end(Contention* c, pid_t child) {
  __atomic_store_n(&c->stop, 1, __ATOMIC_RELAXED);
  waitpid(child, nullptr, 0);
  pthread_mutex_destroy(&c->mutex);
  munmap(c, sizeof(Contention));
}

void BM_SharedMutexContended(benchmark::State& state) {
  Contention* c = contention_map();
  if (!c) {
    state.SkipWithError("mmap failed");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    while (!contention_stopped(c)) {
      pthread_mutex_lock(&c->mutex);
      pthread_mutex_unlock(&c->mutex);
    }
    _exit(0);
  }
  for (auto _ : state) {
    pthread_mutex_lock(&c->mutex);
    pthread_mutex_unlock(&c->mutex);
  }
  contention_end(c, child);
}
BENCHMARK(BM_SharedMutexContended)->UseRealTime();

void BM_ClaimPostContended(benchmark::State& state) {
  Contention* c = contention_map();
  void* view = getNetVar("Bench_Contended");
  if (!c || !view) {
    state.SkipWithError("set-up failed");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    void* mine = getNetVar("Bench_Contended");
    while (!contention_stopped(c)) {
      claimNetVar(mine);
      postNetVar(mine);
    }
    _exit(0);
  }
  for (auto _ : state) {
    claimNetVar(view);
    postNetVar(view);
  }
  contention_end(c, child);
  unmapNetVar(view);
}
BENCHMARK(BM_ClaimPostContended)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_make_dir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench_remove_dir();
  return 0;
}
