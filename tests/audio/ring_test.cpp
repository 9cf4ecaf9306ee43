#include "audio/ring.h"

#include "support/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qv::audio {
namespace {

TEST(Ring, WrapsAroundAnOddCapacityKeepingOrder) {
  auto [prod, cons] = make_ring(7);
  EXPECT_EQ(prod.free(), 7u);
  float next = 0, expect = 0;
  // Many rounds of uneven pushes and pops cross the end of the storage at every offset.
  for (int round = 0; round < 50; ++round) {
    float in[5];
    for (float& v : in) v = next++;
    ASSERT_EQ(prod.push(in, 5), 5u);
    EXPECT_EQ(cons.queued(), 5u);
    EXPECT_EQ(prod.free(), 2u);
    float out[5];
    ASSERT_EQ(cons.pop(out, 5), 5u);
    for (float v : out) EXPECT_EQ(v, expect++);
  }
}

TEST(Ring, PushStopsWhenFullAndPushAllWritesNothingThen) {
  auto [prod, cons] = make_ring(4);
  const float in[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(prod.push(in, 6), 4u);
  EXPECT_EQ(prod.free(), 0u);
  EXPECT_EQ(prod.push(in, 1), 0u);
  EXPECT_EQ(cons.drop(1), 1u);
  EXPECT_FALSE(prod.push_all(in, 2));
  EXPECT_EQ(cons.queued(), 3u);
  EXPECT_TRUE(prod.push_all(in + 4, 1));
  float out[8];
  ASSERT_EQ(cons.pop(out, 8), 4u);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(cons.drop(3), 0u);
}

TEST(Ring, DetachedEndsAreEmptyAndFull) {
  RingProducer p;
  RingConsumer c;
  float v = 1;
  EXPECT_EQ(p.free(), 0u);
  EXPECT_EQ(p.push(&v, 1), 0u);
  EXPECT_EQ(c.queued(), 0u);
  EXPECT_EQ(c.pop(&v, 1), 0u);
  EXPECT_EQ(c.drop(5), 0u);
  auto [prod, cons] = make_ring(0);
  EXPECT_EQ(prod.push(&v, 1), 0u);
  EXPECT_EQ(cons.queued(), 0u);
}

TEST(Ring, TwoThreadsPassEverySampleInOrder) {
#ifdef __SANITIZE_THREAD__
  constexpr size_t kTotal = 200'000;  // still 200 trips round the ring, at ThreadSanitizer's pace
#else
  constexpr size_t kTotal = 2'000'000;
#endif
  auto [prod, cons] = make_ring(1000);
  std::atomic<bool> give_up{false};
  std::thread writer([&p = prod, &give_up] {
    std::vector<float> block(97);
    size_t sent = 0;
    while (sent < kTotal) {
      size_t n = std::min(block.size(), kTotal - sent);
      for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 65536);
      size_t done = 0;
      while (done < n && !give_up) {
        const size_t pushed = p.push(block.data() + done, n - done);
        if (pushed == 0) std::this_thread::yield();  // full: let the reader run on a busy core
        done += pushed;
      }
      sent += n;
    }
  });
  std::vector<float> out(61);
  size_t got = 0;
  bool in_order = true;
  // Judged on progress, not speed: two threads sharing a loaded core hand over one ring's worth per
  // time slice. Only ten seconds without a single sample mean the ring lost the writer's data.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
    size_t n = cons.pop(out.data(), out.size());
    if (n == 0) {
      std::this_thread::yield();  // empty: let the writer run on a busy core
      continue;
    }
    for (size_t i = 0; i < n; ++i) in_order &= out[i] == static_cast<float>((got + i) % 65536);
    got += n;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }
  give_up = true;
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in_order);
}

// A ring is sized for the worst case; its memory must become resident only as it is written, or a
// wide, fast stream makes the receiver zero hundreds of megabytes at once.
TEST(Ring, CostsMemoryOnlyWhereWritten) {
  const uint64_t before = test::rss_bytes();
  ASSERT_GT(before, 0u);
  auto [prod, cons] = make_ring(64 * 1024 * 1024);  // 256 MB
  std::vector<float> block(4096, 0.5f);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(prod.push_all(block.data(), block.size()));  // 4 MB
  EXPECT_LT(test::rss_bytes() - std::min(before, test::rss_bytes()), 64u * 1024 * 1024);
  float out[4];
  ASSERT_EQ(cons.pop(out, 4), 4u);
  EXPECT_EQ(out[3], 0.5f);
}

// A large ring cycles through all of its memory; handing back what was read keeps it resident only
// for what it holds, and never takes a sample that is still to be read.
TEST(Ring, HandsBackWhatWasReadButNothingUnread) {
  constexpr size_t kCapacity = 16 * 1024 * 1024 + 333;  // 64 MB, not a whole number of pages
  auto [prod, cons] = make_ring(kCapacity);
  const uint64_t before = test::rss_bytes();
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(test::reset_peak_rss());
  // Uneven blocks, about 2 MB queued, through three laps of the ring: the reader checks every value.
  std::vector<float> in(70001), out(70001);
  uint32_t next_in = 0, next_out = 0;
  bool in_order = true;
  while (next_out < 3 * kCapacity) {
    for (float& v : in) v = static_cast<float>(next_in++ % 65536);
    ASSERT_TRUE(prod.push_all(in.data(), in.size()));
    prod.release_read();
    while (cons.queued() >= 500000) {
      const size_t n = cons.pop(out.data(), 65537);
      for (size_t i = 0; i < n; ++i) in_order &= out[i] == static_cast<float>(next_out++ % 65536);
    }
  }
  EXPECT_TRUE(in_order);
  // Without the hand-back the whole 64 MB would be resident by now.
  if (test::kResidentSizeIsOurs) {
    EXPECT_LT(test::peak_rss_bytes() - std::min(before, test::peak_rss_bytes()), 16u * 1024 * 1024);
  }
}

// A nearly full ring: by the time its pages are handed back, the writer has already written again
// over most of what was read since the last hand-back. Those pages hold unread samples now and must
// stay; handing them back would read them as zeros.
TEST(Ring, HandBackOfANearlyFullRingKeepsWhatWasWrittenAgain) {
  constexpr size_t kCapacity = 4 * 1024 * 1024 + 333;  // 16 MB: mapped
  constexpr size_t kKeptFree = 100'000;               // well under one hand-back's worth of samples
  auto [prod, cons] = make_ring(kCapacity);
  std::vector<float> in(70001), out(65537);
  uint64_t next_in = 0, next_out = 0, wrong = 0;
  // Values 1 ... 65536: a sample handed back reads as 0 and never passes.
  auto value = [](uint64_t i) { return static_cast<float>(i % 65536 + 1); };
  while (next_out < 3 * kCapacity) {
    while (prod.free() >= kKeptFree + in.size()) {
      for (float& v : in) v = value(next_in++);
      ASSERT_TRUE(prod.push_all(in.data(), in.size()));
    }
    prod.release_read();
    const size_t n = cons.pop(out.data(), out.size());
    ASSERT_EQ(n, out.size());
    for (size_t i = 0; i < n; ++i) wrong += out[i] != value(next_out++);
  }
  EXPECT_EQ(wrong, 0u) << "of " << next_out << " samples read";
}

TEST(Ring, WaitEndsOnTheNotifyThatCompletesWhatItWaitsFor) {
  using namespace std::chrono_literals;
  auto [prod, cons] = make_ring(64);
  const float block[8] = {};
  // Nothing comes: the wait ends at its deadline, empty-handed.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cons.wait_until(8, t0 + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  // Half a block, then the rest: the reader sleeps through the first notify and wakes on the
  // second, long before its deadline.
  std::thread writer([&p = prod, &block] {
    std::this_thread::sleep_for(20ms);
    p.push(block, 4);
    p.notify();
    std::this_thread::sleep_for(20ms);
    p.push(block, 4);
    p.notify();
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cons.wait_until(8, t1 + 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
  EXPECT_EQ(cons.queued(), 8u);
  writer.join();
}

TEST(Ring, WaitingReaderMissesNoWakeUp) {
  // Uneven blocks against fixed packets, the writer never pausing: a lost wake-up leaves the reader
  // asleep until its deadline, far longer than any wait for data that keeps coming.
  using namespace std::chrono_literals;
  constexpr size_t kPacket = 256, kPackets = 4000;
  auto [prod, cons] = make_ring(kPacket * 8);
  std::atomic<bool> done{false};
  std::thread writer([&p = prod, &done] {
    std::vector<float> block(61);
    size_t sent = 0;
    while (sent < kPacket * kPackets && !done) {
      const size_t n = std::min(block.size(), kPacket * kPackets - sent);
      for (size_t i = 0; i < n; ++i) block[i] = static_cast<float>((sent + i) % 65536);
      size_t put = 0;
      while (put < n && !done) put += p.push(block.data() + put, n - put);
      p.notify();
      sent += n;
    }
  });
  std::vector<float> packet(kPacket);
  size_t got = 0;
  bool in_order = true;
  auto longest = std::chrono::steady_clock::duration::zero();
  while (got < kPacket * kPackets && longest < 5s) {
    const auto t = std::chrono::steady_clock::now();
    const bool ready = cons.wait_until(kPacket, t + 20s);
    longest = std::max(longest, std::chrono::steady_clock::now() - t);
    if (!ready) break;
    ASSERT_EQ(cons.pop(packet.data(), kPacket), kPacket);
    for (size_t i = 0; i < kPacket; ++i) in_order &= packet[i] == static_cast<float>((got + i) % 65536);
    got += kPacket;
  }
  done = true;
  writer.join();
  EXPECT_LT(longest, 5s);
  EXPECT_EQ(got, kPacket * kPackets);
  EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace qv::audio
