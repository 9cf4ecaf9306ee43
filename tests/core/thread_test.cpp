// Thread start and priority: only the threads that ask for real-time scheduling get it; threads
// they start run at normal priority.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/thread.h"

namespace qv {
namespace {

struct Scheduling {
  int policy = -1;
  int nice = 0;
  std::string name;
};

Scheduling current_scheduling() {
  Scheduling s;
  s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  s.name = name;
  return s;
}

TEST(Threads, RaisedThreadStartsNormalOnes) {
  Scheduling raised, joined, detached;
  bool granted = false;
  std::atomic<bool> detached_done{false};
  std::thread parent([&] {
    granted = raise_thread_priority();
    raised = current_scheduling();
    spawn_named("child-of-raised", [&] { joined = current_scheduling(); }).join();
    ASSERT_TRUE(spawn_detached("detached-child", 64 * 1024, [&] {
      detached = current_scheduling();
      detached_done = true;
    }));
  });
  parent.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!detached_done && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(detached_done);

  // Either real-time, or (without that right) a lower nice value, or unchanged without any right.
  EXPECT_EQ(granted, raised.policy == SCHED_FIFO);
  if (geteuid() == 0) {
    EXPECT_TRUE(raised.policy == SCHED_FIFO || raised.nice < 0);
  }
  for (const auto& child : {joined, detached}) {
    EXPECT_EQ(child.policy, SCHED_OTHER) << child.name;
    EXPECT_GE(child.nice, 0) << child.name;
  }
  EXPECT_EQ(joined.name, "child-of-raised");
  EXPECT_EQ(detached.name, "detached-child");
}

// A thread raised some other way (a library's own thread, say) still starts normal threads.
TEST(Threads, InheritedRealtimePolicyIsReset) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the right to real-time scheduling";
  Scheduling parent_s, child;
  std::thread parent([&] {
    sched_param p{};
    p.sched_priority = 5;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &p), 0);
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -5), 0);
    parent_s = current_scheduling();
    spawn_named("child", [&] { child = current_scheduling(); }).join();
  });
  parent.join();
  EXPECT_EQ(parent_s.policy, SCHED_FIFO);
  EXPECT_EQ(child.policy, SCHED_OTHER);
  EXPECT_EQ(child.nice, 0);
}

TEST(Threads, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string name;
  spawn_named("a-very-long-thread-name", [&] { name = current_scheduling().name; }).join();
  EXPECT_EQ(name, "a-very-long-thr");
}

}  // namespace
}  // namespace qv
