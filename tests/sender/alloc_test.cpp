// The packet path allocates nothing in steady state: count the run thread's allocations while it
// streams a tone to two receivers, with no status updates in between.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "sender/run.h"
#include "sender_support.h"

// The replacement pair below uses malloc and free throughout; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

TEST(SenderPacketPath, AllocatesNothingPerPacket) {
  const uint16_t port = free_udp_port();
  SenderConfig config{.name = "alloc", .tone_hz = 440.0f, .port = port};
  const RunEnv env = loopback_env();
  // Status updates once an hour: the thread then only sends packets and announces.
  auto sink = std::make_shared<RecordingSink>(true, std::chrono::hours(1));
  StopFlag stop;
  std::thread run([&] {
    counting = true;
    (void)run_sender(config, stop, sink, env);
    counting = false;
  });
  struct Joiner {
    StopFlag& stop;
    std::thread& thread;
    ~Joiner() {
      stop.set();
      thread.join();
    }
  } joiner{stop, run};
  ASSERT_TRUE(sink->wait_event("  address", 5s));  // the socket is bound by then

  const net::SocketAddr addr{net::IpAddr::v4(127, 0, 0, 1), port};
  TestReceiver a(addr), b(addr);
  a.join();
  b.join();
  ASSERT_TRUE(sink->wait_event("(2 listening)", 5s));
  StreamCheck check;
  std::this_thread::sleep_for(300ms);
  a.drain();
  const uint64_t before = allocations.load();
  // About two seconds of packets; counted, not timed, so a test thread held up on a loaded machine
  // finds them waiting in its socket.
  const auto end = Clock::now() + 5s;
  a.set_nonblocking();
  b.set_nonblocking();
  while (check.packets < 700 && Clock::now() < end) {
    while (auto d = a.receive(1ms)) check.add(*d);
    b.drain();
    std::this_thread::sleep_for(2ms);
  }
  const uint64_t during = allocations.load() - before;

  // About 750 packets went out, each to two receivers; two announces may allocate a little.
  EXPECT_GE(check.packets, 700u);
  EXPECT_LT(during, 50u) << "allocations on the run thread while sending " << check.packets << " packets";
}

}  // namespace
}  // namespace qv::sender
