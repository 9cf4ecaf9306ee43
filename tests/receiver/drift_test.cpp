// The clock-drift control closed-loop: a sender whose clock runs fast or slow feeds the jitter
// writer one datagram at a time, a device with its own clock takes buffers from the player, for
// several simulated minutes. The buffer must settle on its target and the reported correction must
// match the skew, also when the player resamples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "player/player.h"
#include "receiver/jitter.h"

namespace qv::receiver {
namespace {

using protocol::AudioHeader;
using protocol::SampleFormat;
using protocol::StreamFormat;

constexpr float kTargetMs = 40.0f;
constexpr uint16_t kDatagramFrames = 128;
constexpr size_t kDeviceFrames = 256;

struct Loop {
  uint32_t in_rate;
  uint32_t out_rate;
  double skew_ppm;  // how much faster the sender's clock runs than the device's
};

// What the status line would have shown ten times a second over the judged stretch.
struct Seen {
  double mean_level_ms = 0;  // buffer minus target, averaged
  double worst_level_ms = 0;  // buffer minus target, largest magnitude
  double mean_ppm = 0;
  double min_ppm = 0;
  double max_ppm = 0;
  uint64_t underruns = 0;
  uint64_t skips = 0;
};

// Runs the loop for `seconds` of device time and judges the last `judged` seconds.
Seen run_loop(const Loop& loop, double seconds, double judged) {
  const StreamFormat format{loop.in_rate, 1, SampleFormat::F32};
  auto [producer, consumer] = audio::make_ring(ring_capacity(format.rate, format.channels, kTargetMs));
  auto shared = std::make_shared<PlaybackShared>();
  const uint32_t target = target_frames(format.rate, kTargetMs);
  JitterWriter writer(1, format, std::move(producer), shared);
  player::PlayerState player(std::move(consumer), shared, 1, 1, loop.in_rate, loop.out_rate, target);

  ReceiveStats stats;
  const std::vector<float> samples(kDatagramFrames, 0.25f);
  std::vector<float> out(kDeviceFrames);
  const double datagram_every = kDatagramFrames / (loop.in_rate * (1.0 + loop.skew_ppm * 1e-6));
  const double buffer_every = static_cast<double>(kDeviceFrames) / loop.out_rate;

  Seen seen;
  int samples_seen = 0;
  int64_t last_tenth = -1;
  seen.min_ppm = 1e9;
  seen.max_ppm = -1e9;
  // Each event's time from its index, so rounding does not pile up over the minutes.
  for (uint64_t k = 0, j = 0;;) {
    const double datagram_at = static_cast<double>(k) * datagram_every;
    const double buffer_at = static_cast<double>(j) * buffer_every;
    if (datagram_at <= buffer_at) {
      writer.write(AudioHeader{format, k * kDatagramFrames, 1, static_cast<uint32_t>(k), kDatagramFrames}, samples,
                   stats);
      ++k;
      continue;
    }
    if (buffer_at > seconds) break;
    player::play_callback(player, std::span<float>(out));
    ++j;
    const auto tenth = static_cast<int64_t>(buffer_at * 10.0);
    if (tenth == last_tenth || buffer_at < seconds - judged) continue;
    last_tenth = tenth;
    const double level_ms =
        1000.0 * (shared->buffered_frames.load() - static_cast<double>(target)) / static_cast<double>(loop.in_rate);
    const double ppm = shared->ppm.load();
    seen.mean_level_ms += level_ms;
    seen.worst_level_ms = std::max(seen.worst_level_ms, std::abs(level_ms));
    seen.mean_ppm += ppm;
    seen.min_ppm = std::min(seen.min_ppm, ppm);
    seen.max_ppm = std::max(seen.max_ppm, ppm);
    ++samples_seen;
  }
  seen.mean_level_ms /= samples_seen;
  seen.mean_ppm /= samples_seen;
  seen.underruns = shared->underruns.load();
  seen.skips = shared->skips.load();
  return seen;
}

std::string describe(const Loop& l) {
  return std::to_string(l.in_rate) + " Hz -> " + std::to_string(l.out_rate) + " Hz, sender " +
         std::to_string(static_cast<int>(l.skew_ppm)) + " ppm";
}

// Three simulated minutes, the last one judged by what the status line shows ten times a second:
// - the buffer settles: its average is within 1 ms of the target, and no single reading strays
//   further than one datagram's worth (the level steps by a datagram as each one arrives; where the
//   datagram and device cadences beat slowly, the smoothed level follows that beat);
// - the reported clock correction, averaged, is within 15 % of the skew (5 ppm for no skew);
// - playback never ran dry and never threw audio away.
TEST(DriftControl, SettlesOnTheTargetAndReportsTheSkew) {
  const std::pair<uint32_t, uint32_t> rates[] = {{48000, 44100}, {44100, 48000}, {96000, 48000}, {48000, 48000}};
  const double skews[] = {0, 100, -100, 300, -300, 500, -500};
  std::vector<Loop> loops;
  for (const auto& [in_rate, out_rate] : rates)
    for (double skew : skews) loops.push_back({in_rate, out_rate, skew});

  // Every loop is deterministic and independent of the others; they run side by side.
  std::vector<std::future<Seen>> running;
  for (const Loop& loop : loops) running.push_back(std::async(std::launch::async, [loop] { return run_loop(loop, 180.0, 60.0); }));

  for (size_t i = 0; i < loops.size(); ++i) {
    const Loop& loop = loops[i];
    const Seen seen = running[i].get();
    const double datagram_ms = 1000.0 * kDatagramFrames / loop.in_rate;
    SCOPED_TRACE(describe(loop));
    EXPECT_NEAR(seen.mean_level_ms, 0.0, 1.0);
    EXPECT_LE(seen.worst_level_ms, datagram_ms);
    EXPECT_NEAR(seen.mean_ppm, loop.skew_ppm, std::max(0.15 * std::abs(loop.skew_ppm), 5.0))
        << "readings from " << seen.min_ppm << " to " << seen.max_ppm;
    EXPECT_EQ(seen.underruns, 0u);
    EXPECT_EQ(seen.skips, 0u);
  }
}

}  // namespace
}  // namespace qv::receiver
