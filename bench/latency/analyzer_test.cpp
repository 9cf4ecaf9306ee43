// The latency bench's analysis on made-up recordings: what it must find, and what it must not.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "latency.h"

namespace qv::bench {
namespace {

// Rounded as the 16-bit mix sink rounds.
float s16(double x) { return static_cast<float>(std::round(x * 32768.0) / 32768.0); }

float tone(uint64_t k) {
  return s16(kToneAmplitude * std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(k % kRate) / kRate));
}

// A click burst (noise under a Hann window) at each click period's start.
float click(uint64_t k) {
  const uint64_t at = k % kClickPeriod;
  if (at >= kClickLen) return 0.0f;
  const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(at) + 0.5) / kClickLen);
  const double noise = std::sin(static_cast<double>(k) * 12.9898) * 43758.5453;
  return s16(0.8 * hann * (noise - std::floor(noise) - 0.5) * 2.0);
}

struct Recording {
  uint64_t frames = kRate * 3;
  uint64_t delay = kRate / 20;  // heard 50 ms after sent
  // Recording frame -> source frame (a lost or repeated frame shifts it), and the heard tone's gain.
  std::function<uint64_t(uint64_t)> source = [](uint64_t n) { return n; };
  std::function<double(uint64_t)> heard_gain = [](uint64_t) { return 1.0; };
  std::function<bool(uint64_t)> feed_dry = [](uint64_t) { return false; };
};

struct Found {
  size_t breaks, dry;
  std::vector<Dropout> dropouts;
  std::vector<ClickResult> clicks;
};

Found analyse(const Recording& r) {
  Analyzer a;
  a.expect_audio(true);
  std::vector<float> block;
  for (uint64_t n = 0; n < r.frames; ++n) {
    const uint64_t k = r.source(n);
    const bool dry = r.feed_dry(k);
    const uint64_t h = k >= r.delay ? k - r.delay : 0;
    const bool heard_dry = k < r.delay || r.feed_dry(h);
    block.insert(block.end(), {heard_dry ? 0.0f : click(h),
                               heard_dry ? 0.0f : s16(tone(h) * r.heard_gain(n)), dry ? 0.0f : click(k),
                               dry ? 0.0f : tone(k)});
    if (block.size() == 480 * kMixChannels) {
      a.feed(block.data(), 480);
      block.clear();
    }
  }
  // Only what the heard channel carries after its first frames counts.
  const uint64_t from = r.delay + kRate / 10;
  return {a.breaks(from, r.frames), a.feed_dry(from, r.frames), a.dropouts(from, r.frames), a.heard(from, r.frames)};
}

TEST(LatencyBenchAnalyzer, FindsTheDelayOfEveryClick) {
  const Found f = analyse({});
  ASSERT_EQ(f.clicks.size(), 5u);
  for (const auto& c : f.clicks) EXPECT_DOUBLE_EQ(c.delay_ms, 50.0);
  EXPECT_EQ(f.breaks, 0u);
  EXPECT_EQ(f.dry, 0u);
  EXPECT_TRUE(f.dropouts.empty());
}

TEST(LatencyBenchAnalyzer, TellsBreaksInTheRecordingFromAFeedThatRanDry) {
  struct Case {
    const char* what;
    Recording r;
    size_t breaks, dry;
  };
  const uint64_t at = kRate + 1234;
  const std::vector<Case> cases = {
      {"one frame lost", {.source = [=](uint64_t n) { return n < at ? n : n + 1; }}, 1, 0},
      {"one frame twice", {.source = [=](uint64_t n) { return n <= at ? n : n - 1; }}, 1, 0},
      {"256 frames lost", {.source = [=](uint64_t n) { return n < at ? n : n + 256; }}, 1, 0},
      {"the feed dry for 10 ms", {.feed_dry = [=](uint64_t k) { return k >= at && k < at + 480; }}, 0, 1},
  };
  for (const auto& c : cases) {
    const Found f = analyse(c.r);
    EXPECT_EQ(f.breaks, c.breaks) << c.what;
    EXPECT_EQ(f.dry, c.dry) << c.what;
  }
}

TEST(LatencyBenchAnalyzer, CountsEveryStretchWhereTheHeardToneFallsBelowATenthOfItsLevel) {
  struct Case {
    const char* what;
    uint64_t length;
    double gain;
    size_t dropouts;
  };
  // Starting 0.5 ms into a millisecond: 1.5 ms fill no whole 1 ms block.
  const uint64_t at = kRate + kRate / 2000;
  const std::vector<Case> cases = {
      {"1.5 ms of silence", kRate * 3 / 2000, 0.0, 1},
      {"3 ms at -26 dB", kRate * 3 / 1000, 0.05, 1},
      {"3 ms at -14 dB", kRate * 3 / 1000, 0.2, 0},
      {"0.2 ms of silence", kRate / 5000, 0.0, 0},
  };
  for (const auto& c : cases) {
    Recording r;
    r.heard_gain = [&](uint64_t n) { return n >= at && n < at + c.length ? c.gain : 1.0; };
    const Found f = analyse(r);
    ASSERT_EQ(f.dropouts.size(), c.dropouts) << c.what;
    if (c.dropouts == 0) continue;
    // Found to within the tone's own quiet samples at the stretch's ends.
    EXPECT_NEAR(static_cast<double>(f.dropouts[0].frame), static_cast<double>(at), 3.0) << c.what;
    EXPECT_NEAR(f.dropouts[0].length_ms, 1000.0 * static_cast<double>(c.length) / kRate, 0.1) << c.what;
  }
}

}  // namespace
}  // namespace qv::bench
