// The run's loop allocates nothing in steady state: count the run thread's allocations while it
// streams a tone to two receivers with status updates ten times a second (as the window asks),
// announces, and, in one case, the browser radio fed with every packet.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sender/run_env.h"
#include "sender_support.h"
#include "support/count_allocations.h"

namespace qv::sender {
namespace {

using namespace std::chrono_literals;
using namespace sender_test;

TEST(SenderLoop, AllocatesNothingInSteadyState) {
  for (const bool radio : {false, true}) {
    SCOPED_TRACE(radio ? "radio on" : "radio off");
    const uint16_t port = free_udp_port();
    SenderConfig config{.name = "alloc", .tone_hz = 440.0f, .port = port};
    if (radio) {
      config.radio_port = free_tcp_port();
      ASSERT_NE(*config.radio_port, 0);
    }
    const RunEnv env = loopback_env();
    auto sink = std::make_shared<SlotSink>();
    StopFlag stop;
    std::thread run([&] {
      test::counting_allocations = true;
      (void)run_sender(config, stop, sink, env);
      test::counting_allocations = false;
    });
    StopAndJoin joiner{stop, run};
    ASSERT_TRUE(sink->wait_event("  address", 5s));  // the socket is bound by then
    ASSERT_FALSE(sink->has_event("Browser listening is off"));

    const net::SocketAddr addr{net::IpAddr::v4(127, 0, 0, 1), port};
    TestReceiver a(addr), b(addr);
    a.join();
    b.join();
    ASSERT_TRUE(sink->wait_event("(2 listening)", 5s));
    // The first updates fill the sink's slots (three, and one more to be sure they all went round).
    const uint64_t joined_updates = sink->updates();
    for (const auto end = Clock::now() + 5s; sink->updates() < joined_updates + 4 && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(sink->updates(), joined_updates + 4);
    a.set_nonblocking();
    b.set_nonblocking();
    a.drain();
    const uint64_t before = test::allocations.load();
    const uint64_t updates_before = sink->updates();
    // About 1.3 seconds of packets; counted, not timed, so a test thread held up on a loaded
    // machine finds them waiting in its socket.
    StreamCheck check;
    const auto end = Clock::now() + 5s;
    while (check.packets < 500 && Clock::now() < end) {
      while (auto d = a.receive(1ms)) check.add(*d);
      b.drain();
      std::this_thread::sleep_for(2ms);
    }
    const uint64_t during = test::allocations.load() - before;

    // About 500 packets, each to two receivers, about 13 status updates, an announce or two and,
    // with the radio, about 28 blocks handed to its encoder.
    EXPECT_GE(check.packets, 500u);
    EXPECT_GE(sink->updates() - updates_before, 8u);
    EXPECT_EQ(during, 0u) << "allocations on the run thread while sending " << check.packets << " packets";
  }
}

}  // namespace
}  // namespace qv::sender
