// Run records: what they cost run control, and how fast the runs list is.
//
// 1. Go and stop round trips through the run-control library (as runctl,
//    the web page and Python make them) against an idle vxreadout on a
//    private node, once with the run database (VXDAQ_RUNDB a file) and once
//    without (VXDAQ_RUNDB=none); medians, 99th percentiles and the ratio
//    with/without. Each mode runs in a child of its own (the library keeps
//    its views of one node for the life of the process).
// 2. `runctl runs --last 20` on a database of 100,000 runs generated here
//    through the records module (in one transaction), timed as a process
//    from start to end; baseline in the same run: `runctl get X` on the
//    same node, a process that opens one NetVar. Goal: under 50 ms.
//
//   build/bench/rundb_bench [ROUND_TRIPS (default 100)] [RUNS (default 100000)]
// A stop of an idle readout waits up to 200 ms for the module to show
// itself halted, so stops take that long with or without the database.
// VXDAQ_SHM_DIR (bench/run.sh sets a private one) holds the nodes and files.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/runControl.h"
#include "records/runConfig.h"
#include "records/runDb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Bin;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Runs a program of build/bin with its output thrown away; its exit status.
int run(const std::vector<std::string>& args) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One mode's round trips, in a child process: the medians written to `out`.
int round_trips(const std::string& node, const char* rundb, int count, const std::string& out) {
  mkdir(node.c_str(), 0755);
  setenv("VXDAQ_SHM_DIR", node.c_str(), 1);
  setenv("VXDAQ_LOGGER", (node + "/logger").c_str(), 1);
  setenv("VXDAQ_SIM", "1", 1);
  setenv("VXDAQ_RUNDB", rundb, 1);
  if (FILE* f = std::fopen((node + "/logger").c_str(), "w")) std::fclose(f);
  if (run({Bin + "/vxreadout", "bench"}) != 0) return 1;
  if (!rc_exec_running(rc_wait_exec(20))) return 1;
  const RcAction* setup = rc_find_action("setup");
  const RcAction* stop = rc_find_action("stop");
  const RcAction* go = rc_find_action("go");
  if (!rc_ok(rc_perform(*setup, nullptr, 5)) || !rc_ok(rc_perform(*stop, nullptr, 5))) return 1;
  std::vector<double> gos, stops;
  // A pause before each request, as between an operator's commands: a
  // record written right after an answer overlaps the next request only
  // when requests follow each other within milliseconds.
  const timespec pause{0, 20 * 1000 * 1000};
  for (int i = 0; i < count; i++) {
    nanosleep(&pause, nullptr);
    Clock::time_point t = Clock::now();
    if (!rc_ok(rc_perform(*go, nullptr, 5))) return 1;
    gos.push_back(ms_since(t));
    nanosleep(&pause, nullptr);
    t = Clock::now();
    if (!rc_ok(rc_perform(*stop, nullptr, 5))) return 1;
    stops.push_back(ms_since(t));
  }
  rc_quit(10);
  FILE* f = std::fopen(out.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%f %f %f %f\n", percentile(gos, 0.5), percentile(gos, 0.99), percentile(stops, 0.5),
               percentile(stops, 0.99));
  std::fclose(f);
  return 0;
}

bool measure_mode(const std::string& dir, const char* name, const char* rundb, int count,
                  std::array<double, 4>* figures) {
  const std::string out = dir + "/" + name + ".figures";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(round_trips(dir + "/node-" + name, rundb, count, out));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  FILE* f = std::fopen(out.c_str(), "r");
  if (!f) return false;
  const bool ok =
      std::fscanf(f, "%lf %lf %lf %lf", &(*figures)[0], &(*figures)[1], &(*figures)[2], &(*figures)[3]) == 4;
  std::fclose(f);
  return ok;
}

int generate(const std::string& path, long long runs) {
  RunDb* db = nullptr;
  std::string error;
  if (rundb_open(path, false, 1000, &db, &error) != 0) {
    std::fprintf(stderr, "rundb_bench: %s\n", error.c_str());
    return -1;
  }
  std::string config;
  runconfig_read(&config, &error);
  const std::string sha = runconfig_sha256(config);
  std::array<int, RUNDB_STATS> stats{};
  const int rc = rundb_batch(db, [&] {
    for (long long r = 1; r <= runs; r++) {
      stats[2] = static_cast<int>(r * 1000);
      stats[63] = static_cast<int>(r % 7);
      if (rundb_begin(db, r, r % 3 ? "readout" : "merger", "2026-12-13T00:00:00.000Z", "generated", config, sha) != 0 ||
          rundb_end(db, r, RUNDB_STOPPED, "2026-12-13T00:01:00.000Z", stats) != 0)
        return -1;
    }
    return 0;
  });
  if (rc != 0) std::fprintf(stderr, "rundb_bench: %s\n", rundb_error(db).c_str());
  rundb_close(db);
  return rc;
}

std::vector<double> timed_runs(const std::vector<std::string>& args, int times) {
  std::vector<double> ms;
  for (int i = 0; i < times; i++) {
    Clock::time_point t = Clock::now();
    if (run(args) != 0) return {};
    ms.push_back(ms_since(t));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 100;
  const long long runs = argc > 2 ? std::atoll(argv[2]) : 100000;
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  std::string build(self);
  build = build.substr(0, build.rfind('/'));
  Bin = build.substr(0, build.rfind('/')) + "/bin";
  const char* shm = std::getenv("VXDAQ_SHM_DIR");
  const std::string dir = std::string(shm && *shm ? shm : "/tmp") + "/rundb-bench";
  mkdir(dir.c_str(), 0755);

  std::array<double, 4> with{}, without{};
  if (!measure_mode(dir, "none", "none", trips, &without) ||
      !measure_mode(dir, "db", (dir + "/trips.sqlite").c_str(), trips, &with)) {
    std::fprintf(stderr, "rundb_bench: the round trips failed\n");
    return 1;
  }
  std::printf("go/stop round trips (%d each, idle readout), median / 99th percentile in ms:\n", trips);
  std::printf("  without the run database   go %.3f / %.3f   stop %.3f / %.3f\n", without[0], without[1], without[2],
              without[3]);
  std::printf("  with the run database      go %.3f / %.3f   stop %.3f / %.3f\n", with[0], with[1], with[2], with[3]);
  std::printf("  ratio with/without (median)  go %.2f   stop %.2f\n", with[0] / without[0], with[2] / without[2]);

  const std::string big = dir + "/runs-" + std::to_string(runs) + ".sqlite";
  setenv("VXDAQ_SHM_DIR", (dir + "/node-none").c_str(), 1);
  Clock::time_point t = Clock::now();
  if (generate(big, runs) != 0) return 1;
  std::printf("%lld runs generated in %.1f s (%lld bytes)\n", runs, ms_since(t) / 1000, [&] {
    struct stat st {};
    stat(big.c_str(), &st);
    return static_cast<long long>(st.st_size);
  }());
  setenv("VXDAQ_RUNDB", big.c_str(), 1);
  std::vector<double> list = timed_runs({Bin + "/runctl", "runs", "--last", "20"}, 20);
  std::vector<double> base = timed_runs({Bin + "/runctl", "get", "TS_Server"}, 20);
  if (list.empty() || base.empty()) {
    std::fprintf(stderr, "rundb_bench: runctl failed\n");
    return 1;
  }
  std::printf(
      "runctl runs --last 20 on %lld runs: median %.2f ms (goal under 50), baseline runctl get %.2f ms, ratio %.2f\n",
      runs, percentile(list, 0.5), percentile(base, 0.5), percentile(list, 0.5) / percentile(base, 0.5));
  unlink(big.c_str());
  return 0;
}
