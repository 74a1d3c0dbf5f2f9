// Helpers the benchmarks share: the memcpy baseline that pass figures are
// measured against, in the same process and the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

// Thread CPU seconds, the clock Google Benchmark's rates use by default.
inline double bench_cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Bytes per second of memcpy of `bytes` bytes from one buffer to another
// (both in cache for the sizes the passes use), measured once per size.
inline double bench_memcpyRate(std::size_t bytes) {
  static std::map<std::size_t, double> cache;
  if (auto it = cache.find(bytes); it != cache.end()) return it->second;
  std::vector<unsigned char> from(bytes, 0x5A), to(bytes);
  double copied = 0;
  const double start = bench_cpuSeconds();
  double elapsed = 0;
  while (elapsed < 0.3) {
    for (int i = 0; i < 64; i++) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::ClobberMemory();
      copied += static_cast<double>(bytes);
    }
    elapsed = bench_cpuSeconds() - start;
  }
  return cache[bytes] = copied / elapsed;
}
