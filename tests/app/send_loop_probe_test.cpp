// The sender's loop never waits for the window. A thread playing the window holds the activity's
// status lock 50 ms at a time while receivers join and leave (the control thread changes the
// listener map, which the loop takes for every packet, and reports each change once it has let the
// map go) and the loop reports its status ten times a second. Every lock the loop's thread takes is
// timed here, by wrapping pthread_mutex_lock in this program; the longest wait must stay far below
// the window's hold.

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "core/thread.h"
#include "main/workers.h"
#include "sender/run_env.h"
#include "sender_support.h"

namespace {

thread_local bool timed_thread = false;
std::atomic<bool> timing{false};
std::atomic<int64_t> longest_wait_ns{0};

}  // namespace

// Every pthread_mutex_lock of this program (std::mutex, the priority-inheriting mutex) comes here.
// The lock itself is taken with pthread_mutex_timedlock and a deadline a year away, which waits
// as the plain lock does. Not in the sanitizer builds, which wrap the lock themselves (this test is
// not built there).
namespace {
int lock_unbounded(pthread_mutex_t* mutex) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 365 * 24 * 3600;
  return pthread_mutex_timedlock(mutex, &deadline);
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  if (!timed_thread || !timing.load(std::memory_order_relaxed)) return lock_unbounded(mutex);
  if (pthread_mutex_trylock(mutex) == 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = lock_unbounded(mutex);
  const int64_t waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  int64_t seen = longest_wait_ns.load(std::memory_order_relaxed);
  while (waited > seen && !longest_wait_ns.compare_exchange_weak(seen, waited)) {
  }
  return rc;
}

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

TEST(SendLoop, NeverWaitsWhileTheWindowHoldsTheStatusLock) {
  const uint16_t port = free_udp_port();
  sender::SenderConfig config{.name = "probe", .tone_hz = 440.0f, .port = port};
  const sender::RunEnv env = loopback_env();
  auto status = std::make_shared<WorkerStatus>();
  auto sink = std::make_shared<WorkerStatusSink>(status);
  StopFlag stop;
  std::atomic<bool> realtime{false};
  std::thread run([&] {
    // As the real run asks for it (tests leave the system services out): the loop at real-time
    // priority, so a lock it shares with a normal thread passes its priority on.
    realtime = raise_thread_priority();
    timed_thread = true;
    (void)sender::run_sender(config, stop, sink, env);
  });
  StopAndJoin joiner{stop, run};

  auto events_with = [&](std::string_view part) {
    std::lock_guard lock(status->mutex);
    status->collect();
    return std::count_if(status->events.begin(), status->events.end(),
                         [&](const std::string& e) { return e.find(part) != std::string::npos; });
  };
  auto wait_for = [&](std::string_view part, const std::function<void()>& meanwhile) {
    for (const auto end = Clock::now() + 10s; events_with(part) == 0 && Clock::now() < end;) {
      meanwhile();
      std::this_thread::sleep_for(20ms);
    }
    return events_with(part) > 0;
  };
  ASSERT_TRUE(wait_for("address", [] {})) << "the socket is bound by then";
  const net::SocketAddr addr{net::IpAddr::v4(127, 0, 0, 1), port};
  TestReceiver steady(addr);
  steady.set_nonblocking();
  ASSERT_TRUE(wait_for("joined (1 listening)", [&] { steady.join(); }));

  timing = true;
  std::atomic<bool> probing{true};
  std::atomic<int> holds{0};
  std::thread window([&] {
    while (probing) {
      {
        std::lock_guard lock(status->mutex);
        std::this_thread::sleep_for(50ms);
      }
      ++holds;
      std::this_thread::sleep_for(5ms);
    }
  });
  // A second receiver comes and goes every 20 ms: joined and left lines while the lock is held.
  TestReceiver coming(addr);
  const auto end = Clock::now() + 2s;
  while (Clock::now() < end) {
    coming.join();
    std::this_thread::sleep_for(10ms);
    coming.leave();
    std::this_thread::sleep_for(10ms);
    steady.drain();
  }
  probing = false;
  window.join();
  timing = false;

  const auto longest = std::chrono::nanoseconds(longest_wait_ns.load());
  std::printf("longest wait of the send loop for a lock: %.3f ms over %d holds of 50 ms (%s)\n",
              std::chrono::duration<double, std::milli>(longest).count(), holds.load(),
              realtime ? "real-time" : "not real-time");
  EXPECT_GE(holds.load(), 20);
  EXPECT_LT(longest, 1ms);

  // What was reported while the lock was held arrives all the same, in order.
  EXPECT_GE(events_with("joined (2 listening)"), 20);
  EXPECT_GE(events_with("left (1 listening)"), 20);
  std::lock_guard lock(status->mutex);
  status->collect();
  EXPECT_TRUE(status->line.starts_with("● live")) << status->line;
}

}  // namespace
}  // namespace qv::shell
