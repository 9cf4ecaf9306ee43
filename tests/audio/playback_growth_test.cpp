// The playback buffer's growth after underflows and its steps back, with a clock moved by hand. The
// stream's underflow and write callbacks call these two functions and nothing else of the rule.

#include "audio/playback_growth.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

class Growth : public ::testing::Test {
 protected:
  test::ManualClock clock_;
  const Instant t0_ = clock_.now();
  PlaybackGrowth growth_{10s, [this] { return clock_.now(); }};

  std::optional<uint32_t> write_at(Clock::duration at) {
    clock_.set(t0_ + at);
    return growth_.on_write();
  }
  std::optional<uint32_t> underflow_at(Clock::duration at) {
    clock_.set(t0_ + at);
    return growth_.on_underflow();
  }
};

TEST_F(Growth, GrowsAStepPerUnderflowUpToTheCapAndStepsBackPerSettleTime) {
  EXPECT_EQ(growth_.periods(), 4u);
  EXPECT_EQ(write_at(1h), std::nullopt);  // never below the start
  EXPECT_EQ(underflow_at(1h), 6u);
  EXPECT_EQ(underflow_at(1h + 1s), 8u);
  EXPECT_EQ(underflow_at(1h + 2s), std::nullopt);  // the cap
  EXPECT_EQ(growth_.periods(), 8u);
  // A settle time after the last underflow, then one more after that step.
  EXPECT_EQ(write_at(1h + 12s - 1ns), std::nullopt);
  EXPECT_EQ(write_at(1h + 12s), 6u);
  EXPECT_EQ(write_at(1h + 22s - 1ns), std::nullopt);
  EXPECT_EQ(write_at(1h + 22s), 4u);
  EXPECT_EQ(write_at(2h), std::nullopt);
  EXPECT_EQ(growth_.periods(), 4u);
}

// A stream still underflowing at the cap has not settled: each such underflow starts the settle time
// again, though the buffer cannot grow any more.
TEST_F(Growth, AnUnderflowAtTheCapStartsTheSettleTimeAgain) {
  ASSERT_EQ(underflow_at(0s), 6u);
  ASSERT_EQ(underflow_at(0s), 8u);
  EXPECT_EQ(underflow_at(9s), std::nullopt);
  EXPECT_EQ(write_at(11s), std::nullopt);
  EXPECT_EQ(write_at(19s - 1ns), std::nullopt);
  EXPECT_EQ(write_at(19s), 6u);
  // Below the cap an underflow grows it again, from then on.
  EXPECT_EQ(underflow_at(25s), 8u);
  EXPECT_EQ(write_at(35s - 1ns), std::nullopt);
  EXPECT_EQ(write_at(35s), 6u);
}

}  // namespace
}  // namespace qv::audio
