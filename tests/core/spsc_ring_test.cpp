#include "core/spsc_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(SpscRing, KeepsOrderAndRefusesWhenFull) {
  SpscRing<int> ring(2);
  int a = 1, b = 2, c = 3, out = 0;
  EXPECT_TRUE(ring.try_push(a));
  EXPECT_TRUE(ring.try_push(b));
  EXPECT_FALSE(ring.try_push(c));
  EXPECT_EQ(c, 3);  // left alone
  EXPECT_EQ(ring.size(), 2u);
  ASSERT_TRUE(ring.try_pop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(ring.try_push(c));
  ASSERT_TRUE(ring.try_pop(out));
  EXPECT_EQ(out, 2);
  ASSERT_TRUE(ring.try_pop(out));
  EXPECT_EQ(out, 3);
  EXPECT_FALSE(ring.try_pop(out));
  EXPECT_EQ(ring.size(), 0u);
}

// A third thread (a watcher asking how full it is) reads while both ends move: whatever it sees must
// be a count the ring could hold.
TEST(SpscRing, SizeSeenFromAThirdThreadStaysWithinTheCapacity) {
  SpscRing<int> ring(2);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    int v = 0;
    while (!done.load(std::memory_order_relaxed)) (void)ring.try_push(v);
  });
  std::thread consumer([&] {
    int v = 0;
    while (!done.load(std::memory_order_relaxed)) (void)ring.try_pop(v);
  });
  size_t largest = 0;
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) largest = std::max(largest, ring.size());
  }
  done = true;
  producer.join();
  consumer.join();
  EXPECT_LE(largest, ring.capacity());
}

}  // namespace
}  // namespace qv
