// Fault traps and reporting: report and reportandquit, the strict trap with
// real bus errors and segmentation faults, the tolerant recovery point, and
// faults that have no recovery point. Every path that ends the process runs
// in a child.
#include "exec/dacqTraps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "exec/dacqSignals.h"
#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"

namespace {

int read_pid_exec() {
  int value = -1;
  readNetInt("PID_EXEC", 0, 1, &value);
  return value;
}

// A page of a mapping that lies beyond the end of its (empty) file: touching
// it is a real bus error.
volatile unsigned char* bus_error_page() {
  std::string path = testkit_dir() + "/truncated";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return static_cast<volatile unsigned char*>(page);
}

void make_bus_error() { bus_error_page()[0] = 1; }

// A page nobody may touch: a real segmentation fault, not a null store that
// the undefined-behaviour checks would stop first.
void make_segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  static_cast<volatile unsigned char*>(page)[0] = 1;
}

TEST(Report, PrintsTheMessageAndLogsItAsAnError) {
  std::string out = testkit_capture_stdout([] {
    message_format("%s %d", "disk", 3);
    report();
  });
  EXPECT_EQ(out, "disk 3\n");
  auto records = exec_log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, 9);
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].text, "disk 3");
}

TEST(Report, MessageIsCutToItsBuffer) {
  std::string longer(400, 'x');
  message_format("%s", longer.c_str());
  EXPECT_EQ(std::string(message), std::string(DACQ_MESSAGE_SIZE - 1, 'x'));
  sigtrapset(longer.c_str());
  EXPECT_EQ(std::string(sigtrapreason), std::string(DACQ_TRAPREASON_SIZE - 1, 'x'));
}

TEST(ReportAndQuit, LogsBothLinesMarksTheExecEndedAndExits16) {
  assignNetInt("PID_EXEC", 0, 1, 1234);
  ExecChildResult child = exec_run_child([]() -> int {
    message_format("Unable to open the bridge");
    reportandquit();
  });
  EXPECT_EQ(child.status, 16);
  EXPECT_EQ(child.out, "Unable to open the bridge\nQX4T Data Acquisition will now terminate\n");
  EXPECT_EQ(exec_log_texts(),
            (std::vector<std::string>{"Unable to open the bridge", "QX4T Data Acquisition will now terminate"}));
  EXPECT_EQ(read_pid_exec(), 255);
}

// A strict trap in the child's frame, then a real fault: the fault text with
// the phase, the termination line, PID_EXEC 255, status 16.
TEST(StrictTrap, FaultsEndTheExecWithThePhaseText) {
  struct Case {
    const char* name;
    void (*fault)();
    const char* line;
  };
  const Case cases[] = {
      {"bus error", make_bus_error, "SIGBUS ERROR - Error detected setting up DACQ module - Please check your hardware"},
      {"segmentation fault", make_segfault,
       "SIGSEGV ERROR - Error detected setting up DACQ module - Please check your hardware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assignNetInt("PID_EXEC", 0, 1, 0);
    ExecChildResult child = exec_run_child([&] {
      signal_setup();
      DACQ_TRAP_STRICT("Error detected setting up DACQ module - Please check your hardware");
      c.fault();
      return 0;
    });
    EXPECT_EQ(child.status, 16);
    EXPECT_NE(child.out.find(std::string(c.line) + "\nQX4T Data Acquisition will now terminate\n"),
              std::string::npos)
        << child.out;
    EXPECT_EQ(read_pid_exec(), 255);
  }
}

// The tolerant pattern: the recovery point is re-entered after each fault,
// which the on_fault routine sees with its code, and execution goes on after
// the arming statement with the signal mask of the arming.
volatile int faults_seen[3];
void count_fault(int code) { faults_seen[code] = faults_seen[code] + 1; }

TEST(TolerantTrap, EachFaultReturnsToTheRecoveryPointWithItsKind) {
  ExecChildResult child = exec_run_child([] {
    signal_setup();
    volatile int passes = 0;
    DACQ_TRAP_ARM("Error detected during data acquisition", count_fault);
    passes = passes + 1;
    if (passes == 1) make_bus_error();
    if (passes == 2) make_segfault();
    if (passes == 3) make_bus_error();
    // The fault signals were unblocked again by the jump.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGBUS) || sigismember(&mask, SIGSEGV)) return 3;
    sigtrap_disarm();
    if (std::string(sigtrapreason) != "Error detected during data acquisition") return 4;
    return passes == 4 && faults_seen[1] == 2 && faults_seen[2] == 1 ? 0 : 5;
  });
  EXPECT_EQ(child.status, 0);
}

// Without a valid recovery point (before any arming, after disarming, or in
// a thread other than the armer) the fault ends the process at once.
TEST(NoRecoveryPoint, FaultEndsTheProcessWithStatus16) {
  struct Case {
    const char* name;
    int (*body)();
  };
  const Case cases[] = {
      {"never armed",
       [] {
         signal_setup();
         make_bus_error();
         return 0;
       }},
      {"another thread",
       [] {
         signal_setup();
         DACQ_TRAP_ARM("Error detected during data acquisition", count_fault);
         pthread_t thread;
         pthread_create(
             &thread, nullptr,
             [](void*) -> void* {
               make_segfault();
               return nullptr;
             },
             nullptr);
         pthread_join(thread, nullptr);
         return 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assignNetInt("PID_EXEC", 0, 1, 0);
    ExecChildResult child = exec_run_child(c.body);
    EXPECT_EQ(child.status, 16);
    EXPECT_NE(child.out.find("ERROR - fault with no recovery point"), std::string::npos) << child.out;
    EXPECT_EQ(read_pid_exec(), 255);
  }
}

}  // namespace
