#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "receiver/auto_latency.h"
#include "receiver/jitter.h"
#include "support/recording_sink.h"

namespace qv::receiver {
namespace {

using namespace std::chrono_literals;
using Kind = LatencyChange::Kind;

const Instant T0 = Instant{} + 1000s;

TEST(AutoLatency, StartsAt40Unarmed) {
  AutoLatency a(T0);
  EXPECT_EQ(a.target_ms(), 40.0f);
  EXPECT_FALSE(a.armed());
  EXPECT_EQ(a.raise(T0 + 100ms, T0), std::nullopt);  // a pause without an underrun is not answered
}

TEST(AutoLatency, ArmedRaiseAfter100msPause) {
  AutoLatency a(T0);
  a.arm(T0 + 2s);
  auto change = a.raise(T0 + 2100ms, T0 + 2s);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, Kind::Raised);
  EXPECT_FLOAT_EQ(change->target_ms, 135.0f);
  EXPECT_FLOAT_EQ(change->gap_ms, 100.0f);
  EXPECT_FALSE(a.armed());

  test::RecordingSink sink;
  EXPECT_FLOAT_EQ(apply_latency(*change, nullptr, sink), 135.0f);
  EXPECT_EQ(sink.events(),
            std::vector<std::string>{"▲ buffer raised to 135 ms — the network paused for up to 100 ms"});
}

TEST(AutoLatency, RaiseUsesTheWorstGapOfTheLastFiveSeconds) {
  AutoLatency a(T0);
  a.raise(T0 + 1300ms, T0 + 1000ms);  // 300 ms recorded in second 1, unarmed
  a.raise(T0 + 5200ms, T0 + 5190ms);  // second 5: 300 ms is still within the five newest
  a.arm(T0 + 5300ms);
  auto change = a.raise(T0 + 5320ms, T0 + 5300ms);
  ASSERT_TRUE(change);
  EXPECT_FLOAT_EQ(change->gap_ms, 300.0f);
  EXPECT_FLOAT_EQ(change->target_ms, 385.0f);

  a.arm(T0 + 6500ms);  // second 6: the 300 ms gap has left the window; a raise is at least 25 %
  change = a.raise(T0 + 6520ms, T0 + 6500ms);
  ASSERT_TRUE(change);
  EXPECT_FLOAT_EQ(change->gap_ms, 20.0f);
  EXPECT_FLOAT_EQ(change->target_ms, 481.25f);
  EXPECT_FALSE(a.armed());
}

TEST(AutoLatency, PauseOfOneSecondDisarmsWithoutChange) {
  AutoLatency a(T0);
  a.arm(T0);
  EXPECT_EQ(a.raise(T0 + 1s, T0), std::nullopt);
  EXPECT_FALSE(a.armed());
  EXPECT_EQ(a.target_ms(), 40.0f);
  // Nor is it recorded: a later armed raise after a short gap sees only that gap.
  a.arm(T0 + 1100ms);
  auto change = a.raise(T0 + 1140ms, T0 + 1100ms);
  ASSERT_TRUE(change);
  EXPECT_FLOAT_EQ(change->target_ms, 60.0f);  // max(1.25 x 40 = 50, 1.25 x 40 + 10 = 60)
}

TEST(AutoLatency, NeverAbove1000) {
  AutoLatency a(T0);
  a.arm(T0);
  auto change = a.raise(T0 + 999ms, T0);
  ASSERT_TRUE(change);
  EXPECT_FLOAT_EQ(change->target_ms, 1000.0f);
  a.arm(T0 + 2s);
  EXPECT_EQ(a.raise(T0 + 2900ms, T0 + 2s), std::nullopt);
  EXPECT_EQ(a.target_ms(), 1000.0f);
}

TEST(AutoLatency, SteadyNetworkLowersInTenthsEvery30sDownTo20) {
  AutoLatency a(T0);
  a.arm(T0);
  ASSERT_TRUE(a.raise(T0 + 100ms, T0));  // 135 ms, last change at T0 + 100 ms
  // Nothing before two minutes without an underrun.
  EXPECT_EQ(a.lower(T0 + 119s), std::nullopt);

  std::vector<float> targets;
  auto t = T0 + 120s;
  for (int i = 0; i < 200; ++i, t += 1s) {
    if (auto change = a.lower(t)) {
      EXPECT_EQ(change->kind, Kind::Lowered);
      targets.push_back(change->target_ms);
    }
  }
  ASSERT_GE(targets.size(), 3u);
  EXPECT_FLOAT_EQ(targets[0], 121.5f);
  EXPECT_NEAR(targets[1], 109.35f, 0.001f);
  // One step per 30 s: 200 s from the first step gives seven steps.
  EXPECT_EQ(targets.size(), 7u);

  for (int i = 0; i < 40; ++i, t += 30s) a.lower(t);
  EXPECT_GE(a.target_ms(), 20.0f);
  EXPECT_LT(a.target_ms(), 21.0f);
  EXPECT_EQ(a.lower(t + 30s), std::nullopt);

  test::RecordingSink sink;
  apply_latency(LatencyChange{Kind::Lowered, 121.5f, 0}, nullptr, sink);
  EXPECT_EQ(sink.events(), std::vector<std::string>{"▼ buffer lowered to 122 ms — the network has been steady"});
}

TEST(AutoLatency, RecentGapsHoldTheFloorAndUnderrunsRestartTheWait) {
  AutoLatency a(T0);
  a.arm(T0);
  ASSERT_TRUE(a.raise(T0 + 100ms, T0));  // 135
  auto t = T0 + 121s;
  a.raise(t, t - 30ms);  // a 30 ms gap: the floor becomes 1.5 x 30 + 15 = 60
  for (int i = 0; i < 20; ++i) {
    t += 30s;
    a.raise(t, t - 30ms);
    a.lower(t);
  }
  EXPECT_FLOAT_EQ(a.target_ms(), 60.0f);

  a.arm(t);  // an underrun: two more minutes before the next lowering
  a.raise(t + 10ms, t);
  const float held = a.target_ms();
  EXPECT_EQ(a.lower(t + 119s), std::nullopt);
  EXPECT_EQ(a.target_ms(), held);
}

TEST(AutoLatency, ApplyLatencySetsTheOpenOutputsTarget) {
  auto [producer, consumer] = audio::make_ring(16);
  auto shared = std::make_shared<PlaybackShared>();
  JitterWriter writer(1, {48000, 2, protocol::SampleFormat::F32}, std::move(producer), shared);
  test::RecordingSink sink;
  EXPECT_FLOAT_EQ(apply_latency({Kind::Raised, 135.0f, 100.0f}, &writer, sink), 135.0f);
  EXPECT_EQ(shared->target_frames.load(), 6480u);
}

}  // namespace
}  // namespace qv::receiver
