// Signal machinery: signal_setup publishes the process and installs the
// handlers; cond_wait_for_signal takes counted signals one at a time, data
// ready first, loses none that arrive while the loop is busy, and is not
// fooled by other signals; signal_block keeps the control signals away from
// a thread.
#include "exec/dacqSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "exec/tests/execTestKit.h"
#include "netvar/netVar.h"

namespace {

void reset_counts() {
  signal_occurred = 0;
  sigint_occurred = 0;
  sigusr1_occurred = 0;
  sigusr2_occurred = 0;
}

TEST(SignalSetup, PublishesTheProcessIdAndAnnouncesItself) {
  std::string out = testkit_capture_stdout([] { signal_setup(); });
  EXPECT_EQ(out, "Installing signal handlers\nDone\n");
  int pid = 0;
  readNetInt("PID_EXEC", 0, 1, &pid);
  EXPECT_EQ(pid, getpid());
}

// A run control may signal the pid the moment it appears: by then the
// handlers must be in place (the default action would end the exec).
TEST(SignalSetup, HandlersAreInPlaceOnceThePidIsPublished) {
  assignNetInt("PID_EXEC", 0, 1, 0);
  std::atomic<bool> published{false};
  std::atomic<int> handled_at_publication{-1};
  std::thread watcher([&] {
    int pid = 0;
    testkit_wait_until([&] { return readNetInt("PID_EXEC", 0, 1, &pid) == 0 && pid == getpid(); },
                       std::chrono::seconds(10));
    struct sigaction current {};
    sigaction(SIGUSR1, nullptr, &current);
    handled_at_publication = current.sa_handler == SIG_DFL ? 0 : 1;
    published = true;
  });
  testkit_capture_stdout([] { signal_setup(); });
  watcher.join();
  ASSERT_TRUE(published);
  EXPECT_EQ(handled_at_publication, 1);
}

// Each counting handler runs with the other control signals blocked: all
// three update signal_occurred, and a handler cut into by another between its
// read and its write would lose a count, leaving an action unserved until
// some unrelated signal came.
TEST(SignalSetup, CountingHandlersBlockEachOther) {
  testkit_capture_stdout([] { signal_setup(); });
  const int control[] = {SIGINT, SIGUSR1, SIGUSR2};
  for (int sig : control) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    for (int other : control)
      EXPECT_EQ(sigismember(&current.sa_mask, other), 1) << strsignal(sig) << " handler leaves " << strsignal(other)
                                                         << " open";
  }
}

// Three data-ready signals and one of each action arrive before the loop
// waits: every one is taken, data ready first.
TEST(CondWait, TakesCountedSignalsByPriorityWithoutMerging) {
  testkit_capture_stdout([] { signal_setup(); });
  reset_counts();
  raise(SIGUSR2);
  raise(SIGINT);
  raise(SIGUSR1);
  raise(SIGINT);
  raise(SIGINT);
  EXPECT_EQ(signal_occurred, 5);
  std::vector<int> taken;
  for (int i = 0; i < 5; ++i) {
    cond_wait_for_signal();
    taken.push_back(Signal);
  }
  EXPECT_EQ(taken, (std::vector<int>{SIGINT, SIGINT, SIGINT, SIGUSR1, SIGUSR2}));
  EXPECT_EQ(signal_occurred, 0);
  EXPECT_EQ(sigint_occurred + sigusr1_occurred + sigusr2_occurred, 0);
}

// After a wait the control signals stay blocked, so a signal sent while the
// loop works is held by the system and taken by the next wait.
TEST(CondWait, SignalSentWhileBusyIsTakenByTheNextWait) {
  testkit_capture_stdout([] { signal_setup(); });
  reset_counts();
  sigint_received(SIGINT);
  cond_wait_for_signal();
  ASSERT_EQ(Signal, SIGINT);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGINT) && sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGUSR2));
  kill(getpid(), SIGUSR2);
  EXPECT_EQ(signal_occurred, 0);  // held, not yet handled
  cond_wait_for_signal();
  EXPECT_EQ(Signal, SIGUSR2);
  EXPECT_EQ(signal_occurred, 0);
}

std::atomic<int> alarms{0};
void alarm_received(int) { alarms.fetch_add(1); }

// A signal the machinery does not count ends the suspend too; the wait goes
// on instead of taking a signal that never came.
TEST(CondWait, OtherSignalsDoNotEndTheWait) {
  testkit_capture_stdout([] { signal_setup(); });
  reset_counts();
  struct sigaction action {};
  action.sa_handler = alarm_received;
  sigaction(SIGALRM, &action, nullptr);
  pid_t self = getpid();
  std::thread sender([self] {
    signal_block();
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    kill(self, SIGALRM);
    testkit_wait_until([] { return alarms.load() > 0; });
    kill(self, SIGUSR1);
  });
  cond_wait_for_signal();
  sender.join();
  EXPECT_EQ(alarms.load(), 1);
  EXPECT_EQ(Signal, SIGUSR1);
  EXPECT_EQ(signal_occurred, 0);
}

TEST(SignalBlock, BlocksTheThreeControlSignalsInTheCallingThreadOnly) {
  std::thread worker([] {
    signal_block();
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGINT));
    EXPECT_TRUE(sigismember(&mask, SIGUSR1));
    EXPECT_TRUE(sigismember(&mask, SIGUSR2));
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
  });
  worker.join();
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGUSR1));
}

}  // namespace
