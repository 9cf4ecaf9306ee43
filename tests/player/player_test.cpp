/*
 * These tests drive the playback callback by hand through Rig, which owns the producer end of a
 * ring, the shared playback record and a PlayerState that reads the ring's consumer end. A test
 * pushes stream samples, calls play with a device buffer prefilled with 42, and then inspects the
 * output, the ring level and the counters in the shared record. The behaviours checked are
 * buffering up to a target, dropping any excess with a fade-in on start, resync, pass-through at
 * equal rates, clock adjustment from a steady excess, skipping when far ahead, channel mapping,
 * underruns and resampling. The remaining tests cover sample-format conversion and how each kind
 * of playback error is counted or reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "player/player.h"
#include "support/recording_sink.h"

namespace qv::player {
namespace {

// One output's ring, shared record and player, fed and drained by hand.
struct Rig {
  audio::RingProducer producer;
  SharedPtr shared = std::make_shared<PlaybackShared>();
  std::unique_ptr<PlayerState> state;
  // The stream's channel count, which push uses to interleave samples.
  size_t channels;

  Rig(size_t ch, size_t out_ch, double in_rate, double out_rate, uint32_t target, size_t capacity = 1 << 20)
      : channels(ch) {
    auto [p, c] = audio::make_ring(capacity);
    producer = std::move(p);
    // The ring capacity is counted in samples, matching what push and queued use.
    state = std::make_unique<PlayerState>(std::move(c), shared, ch, out_ch, in_rate, out_rate, target);
  }
  // Appends `frames` frames whose channel j holds f(frame index, j).
  template <class F>
  void push(size_t frames, F f, size_t first = 0) {
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
      for (size_t j = 0; j < channels; ++j) s[i * channels + j] = f(first + i, j);
    // push must take every sample, so a full ring fails the test instead of silently dropping
    // data.
    ASSERT_EQ(producer.push(s.data(), s.size()), s.size());
  }
  void push_const(size_t frames, float v) {
    push(frames, [v](size_t, size_t) { return v; });
  }
  // Counted in samples, not frames: 1000 stereo frames read as 2000.
  size_t queued() const { return producer.capacity() - producer.free(); }
  template <class T = float>
  std::vector<T> play(size_t samples) {
    // Any sample still 42 after the call is one the callback did not write.
    std::vector<T> out(samples, T{42});
    play_callback(*state, std::span<T>(out));
    return out;
  }
};

TEST(Player, BufferingBelowTargetGivesSilenceAndLeavesTheRing) {
  Rig rig(2, 2, 48000, 48000, 1920);
  // 1920 frames is 40 ms at 48 kHz.
  EXPECT_EQ(rig.shared->target_frames.load(), 1920u);
  rig.push_const(1000, 0.5f);
  auto out = rig.play(512);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // At 1000 frames, below the 1920 target, nothing is taken from the ring. buffered_frames counts
  // frames, not samples.
  EXPECT_EQ(rig.queued(), 2000u);
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_EQ(rig.shared->buffered_frames.load(), 1000u);
}

TEST(Player, StartDropsTheExcessAndFadesIn) {
  Rig rig(1, 1, 48000, 48000, 1920);
  rig.push_const(1920 + 100, 0.5f);
  auto out = rig.play(256);
  EXPECT_TRUE(rig.shared->playing.load());
  // 100 dropped, 3 taken into the history at once, 255 more for the rest of the buffer.
  EXPECT_EQ(rig.queued(), 1920u - 3 - 255);
  // The fade-in gain starts at 0 and rises by step each frame, so the first sample is silent.
  EXPECT_EQ(out[0], 0.0f);
  const float step = static_cast<float>(1.0 / (0.005 * 48000));  // full level after 240 frames
  float gain = 0.0f;
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_FLOAT_EQ(out[i], 0.5f * gain) << i;
    gain = std::min(gain + step, 1.0f);
  }
  // Frame 255 is past the 240-frame fade-in, so it plays at full level.
  EXPECT_EQ(out[255], 0.5f);
}

TEST(Player, ResyncEmptiesTheRingAndBuffersAgain) {
  Rig rig(2, 2, 48000, 48000, 480);
  rig.push_const(600, 0.5f);
  rig.play(256);
  ASSERT_TRUE(rig.shared->playing.load());
  // queued() / 2 turns stereo samples into frames, so this tops the ring up to exactly 1000
  // frames.
  rig.push_const(1000 - rig.queued() / 2, 0.5f);
  ASSERT_EQ(rig.queued(), 2000u);
  // Setting resync makes the next callback empty the ring, return silence, stop playing and clear
  // the flag.
  rig.shared->resync.store(true);
  auto out = rig.play(256);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(rig.queued(), 0u);
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_FALSE(rig.shared->resync.load());
  // 479 frames is still below the 480-frame target; the single frame added next reaches the target
  // and starts playback.
  rig.push_const(479, 0.5f);
  rig.play(256);
  EXPECT_FALSE(rig.shared->playing.load());
  rig.push_const(1, 0.5f);
  rig.play(256);
  EXPECT_TRUE(rig.shared->playing.load());
}

TEST(Player, EqualRatesPassSamplesThroughUnchanged) {
  Rig rig(1, 1, 48000, 48000, 960);
  // The ramp repeats every 1000 frames, so each expected value can be recomputed from the running
  // frame index.
  auto ramp = [](size_t i, size_t) { return static_cast<float>(i % 1000) / 1000.0f - 0.5f; };
  rig.push(960, ramp);
  size_t next = 960, produced = 0;
  for (int cb = 0; cb < 40; ++cb) {
    auto out = rig.play(128);
    // With the level held at the target, the speed correction stays at 0 ppm.
    EXPECT_EQ(rig.shared->ppm.load(), 0);
    for (size_t i = 0; i < out.size(); ++i, ++produced) {
      if (produced > 241) {  // after the fade-in (float steps may need one frame more)
        ASSERT_EQ(out[i], ramp(produced, 0)) << produced;
      }
    }
    // Keep the level at the start of every callback exactly at the target (the first one also
    // filled the history).
    const size_t refill = cb == 0 ? 130 : 128;
    rig.push(refill, ramp, next);
    next += refill;
  }
}

TEST(Player, SteadyExcessSpeedsUpTheClock) {
  struct Case {
    double excess_ms;
    bool integrates;
  };
  // An excess of 2 ms lies below the 5 ms limit and feeds the integral; 6 ms does not.
  for (const Case c : {Case{2.0, true}, Case{6.0, false}}) {
    Rig rig(1, 1, 48000, 48000, 1920);
    rig.push_const(1920, 0.1f);
    // The level to hold, in frames: 1920 + 2 × 48 = 2016 for 2 ms, or 2208 for 6 ms.
    const size_t want = 1920 + static_cast<size_t>(c.excess_ms * 48);
    auto run = [&](int callbacks) {
      for (int cb = 0; cb < callbacks; ++cb) {
        rig.play(256);
        // Topping the ring up after each callback keeps the level at the start of every callback
        // at want.
        if (rig.queued() < want) rig.push_const(want - rig.queued(), 0.1f);
      }
    };
    run(3000);  // 16 s: the smoothed level has settled on the steady excess
    const double settled = rig.state->integral();
    run(500);
    const double e = c.excess_ms / 1000.0;
    EXPECT_NEAR(rig.state->smoothed(), static_cast<double>(want), 0.5);
    // The correction is proportional plus integral, capped at 0.002. For 6 ms, 0.09 × 0.006 =
    // 0.00054 gives at least 540 ppm; for 2 ms, 0.00018 gives 180 ppm before the integral adds
    // more.
    EXPECT_NEAR(rig.state->adjust(), std::min(0.09 * e + 0.0025 * rig.state->integral(), 0.002), 1e-6);
    if (c.integrates) {
      EXPECT_GT(rig.state->integral(), settled);
      EXPECT_GE(rig.shared->ppm.load(), 180);
    } else {
      EXPECT_EQ(rig.state->integral(), settled) << "an excess of 5 ms or more must not feed the integral";
      EXPECT_GE(rig.shared->ppm.load(), 540);
    }
  }
}

TEST(Player, FarAheadSkipsBackToTheTarget) {
  Rig rig(1, 1, 48000, 48000, 960);
  rig.push_const(960, 0.1f);
  rig.play(256);
  // 4800 + 1920 + 10 = 6730 frames, just past the 6720 that counts as far ahead.
  rig.push_const(48000 / 10 + 2 * 960 + 10, 0.1f);  // beyond 0.1 s + 2 x target
  rig.play(256);
  EXPECT_EQ(rig.shared->skips.load(), 1u);
  // The skip returns to the 960-frame target, and the callback then consumes 256 frames, leaving
  // about 704. The tolerance covers the frames taken for history.
  EXPECT_NEAR(static_cast<double>(rig.queued()), 960 - 256, 2);
}

TEST(Player, ChannelMapping) {
  struct Case {
    size_t in, out;
    std::vector<float> frame;     // one stream frame
    std::vector<float> expected;  // the device frame
  };
  // Mono is copied to both outputs, extra input channels are dropped, and output channels with no
  // input are filled with zero.
  const std::vector<Case> cases = {
      {1, 2, {0.25f}, {0.25f, 0.25f}},
      {4, 2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f}},
      {2, 4, {0.1f, 0.2f}, {0.1f, 0.2f, 0.0f, 0.0f}},
      {1, 1, {0.3f}, {0.3f}},
  };
  for (const auto& c : cases) {
    Rig rig(c.in, c.out, 48000, 48000, 400);
    rig.push(400, [&](size_t, size_t j) { return c.frame[j]; });
    auto out = rig.play(c.out * 300);
    // Frame 299 lies past the 240-frame fade-in, so it must match the expected frame exactly.
    for (size_t k = 0; k < c.out; ++k) EXPECT_FLOAT_EQ(out[299 * c.out + k], c.expected[k]) << c.in << "->" << c.out;
  }
}

TEST(Player, UnderrunInTheMiddleOfABuffer) {
  Rig rig(2, 2, 48000, 48000, 100);
  rig.push_const(100, 0.5f);
  auto out = rig.play(2 * 256);
  // Frames 0..97 come from the ring (3 taken at once, then one per frame); frame 98 finds it dry.
  EXPECT_FALSE(rig.shared->playing.load());
  EXPECT_EQ(rig.shared->underruns.load(), 1u);
  EXPECT_EQ(rig.queued(), 0u);
  // The last frame read from the ring is nonzero, since the fade-in has already raised the gain
  // above 0.
  EXPECT_NE(out[2 * 97], 0.0f);
  for (size_t i = 2 * 98; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // It buffers again: the next callback is silent until the target is back.
  rig.push_const(50, 0.5f);
  auto next = rig.play(2 * 64);
  for (float v : next) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(rig.shared->underruns.load(), 1u);
}

TEST(Player, ResamplesASineToTheDeviceRate) {
  // 440 Hz at 48 kHz played on a 44.1 kHz device must still be 440 Hz at 44.1 kHz.
  const double in_rate = 48000, out_rate = 44100, hz = 440;
  Rig rig(1, 1, in_rate, out_rate, 960);
  auto sine = [&](size_t i, size_t) { return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / in_rate)); };
  // 4800 frames is 100 ms of the sine at the stream rate.
  rig.push(4800, sine);
  std::vector<float> got;
  size_t fed = 4800;
  for (int cb = 0; cb < 100; ++cb) {
    auto out = rig.play(256);
    got.insert(got.end(), out.begin(), out.end());
    // Refills the ring in 64-frame pieces until it holds at least the target again.
    while (rig.queued() < 960) {
      rig.push(64, sine, fed);
      fed += 64;
    }
  }
  // In short windows (where the slight speed correction cannot shift the phase), the played signal
  // must be a 440 Hz sine at the device rate: fit amplitude and phase, then check the residual.
  for (size_t start = 2000; start + 2000 <= got.size(); start += 4000) {
    // A least-squares fit of a·sin + b·cos at 440 Hz over 2000 samples, solved through the 2×2
    // normal equations. hypot(a, b) is then the fitted amplitude.
    double cc = 0, ss = 0, cs = 0, ys = 0, yc = 0;
    for (size_t i = start; i < start + 2000; ++i) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / out_rate;
      const double s = std::sin(w), c = std::cos(w);
      ss += s * s; cc += c * c; cs += c * s; ys += got[i] * s; yc += got[i] * c;
    }
    const double det = ss * cc - cs * cs;
    const double a = (ys * cc - yc * cs) / det, b = (yc * ss - ys * cs) / det;
    EXPECT_NEAR(std::hypot(a, b), 0.5, 0.005) << start;
    double err = 0;
    for (size_t i = start; i < start + 2000; ++i) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / out_rate;
      err = std::max(err, std::abs(got[i] - (a * std::sin(w) + b * std::cos(w))));
    }
    // Any sample further than 0.002 from the fitted sine would mean a wrong frequency or
    // resampling artefacts.
    EXPECT_LT(err, 0.002) << start;
  }
}

TEST(Conversion, DeviceFormats) {
  struct Case {
    float x;
    int32_t i32;
    int16_t i16;
    uint16_t u16;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are scaled to full scale and clamped beyond ±1, and u16 is offset by 32768; NaN gives
  // each format's silence. For example, 0.5 gives 2^30 as i32 and 16384 as i16, while −0.00001 ×
  // 2^31 ≈ −21474.8 truncates to −21474.
  const Case cases[] = {
      {0.0f, 0, 0, 32768},
      {1.0f, 2147483647, 32767, 65535},
      {-1.0f, -2147483647 - 1, -32768, 0},
      {0.5f, 1073741824, 16384, 49152},
      {2.0f, 2147483647, 32767, 65535},
      {-3.0f, -2147483647 - 1, -32768, 0},
      {-0.00001f, -21474, 0, 32768},  // truncation toward zero
      {nan, 0, 0, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_i32(c.x), c.i32) << c.x;
    EXPECT_EQ(to_i16(c.x), c.i16) << c.x;
    EXPECT_EQ(to_u16(c.x), c.u16) << c.x;
  }
}

TEST(Conversion, SilenceValuesFillTheWholeBuffer) {
  // Buffering writes each format's silence everywhere, also past the last whole frame.
  Rig rig(2, 2, 48000, 48000, 100);
  // Seven samples is not a whole number of stereo frames, yet every sample, including the last,
  // gets the format's silence.
  for (uint16_t v : rig.play<uint16_t>(7)) EXPECT_EQ(v, 32768);
  for (int16_t v : rig.play<int16_t>(7)) EXPECT_EQ(v, 0);
  for (int32_t v : rig.play<int32_t>(7)) EXPECT_EQ(v, 0);
  for (double v : rig.play<double>(7)) EXPECT_EQ(v, 0.0);
  // A playing u16 device: full scale through the player, and the odd sample at the end silent.
  rig.shared->target_frames.store(400);
  rig.push_const(400, 1.0f);
  auto out = rig.play<uint16_t>(2 * 300 + 1);
  EXPECT_EQ(out[2 * 299], 65535);  // after the 240-frame fade-in
  // Sample 600, the odd one past the last whole frame, receives u16 silence.
  EXPECT_EQ(out[2 * 300], 32768);
}

TEST(PlaybackError, ByKind) {
  using audio::ErrorKind;
  using namespace std::chrono_literals;
  struct Case {
    ErrorKind kind;
    std::chrono::milliseconds after;
    uint64_t glitches;
    bool reported;
  };
  // An Xrun counts as a glitch only when it comes at least some time after the stream was built
  // (at 3 s but not at 1 s), and it is never reported. RealtimeDenied is ignored. Device loss and
  // backend errors set stream_error and are reported, even at 100 ms.
  const Case cases[] = {
      {ErrorKind::Xrun, 1000ms, 0, false},
      {ErrorKind::Xrun, 3000ms, 1, false},
      {ErrorKind::RealtimeDenied, 3000ms, 0, false},
      {ErrorKind::DeviceNotAvailable, 100ms, 0, true},
      {ErrorKind::BackendSpecific, 5000ms, 0, true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto shared = std::make_shared<PlaybackShared>();
    // A fixed point 10 s past the clock's epoch; each error's time is passed as built plus the
    // case's delay.
    const auto built = std::chrono::steady_clock::time_point{} + 10s;
    PlaybackErrorContext ctx{sink, shared, built};
    on_playback_error(ctx, audio::StreamError{c.kind, {}}, built + c.after);
    EXPECT_EQ(shared->output_glitches.load(), c.glitches);
    EXPECT_EQ(shared->stream_error.load(), c.reported);
    if (c.reported) {
      EXPECT_EQ(sink->events(), std::vector<std::string>{"! playback: " +
                                                         std::string(audio::error_kind_text(c.kind))});
    } else {
      EXPECT_TRUE(sink->events().empty());
    }
  }
  auto sink = std::make_shared<test::RecordingSink>();
  PlaybackErrorContext ctx{sink, std::make_shared<PlaybackShared>(), std::chrono::steady_clock::now()};
  // An Other error is reported by its own text, and repeating it reports it again rather than
  // merging the two.
  on_playback_error(ctx, audio::StreamError{audio::ErrorKind::Other, "sink went away"});
  on_playback_error(ctx, audio::StreamError{audio::ErrorKind::Other, "sink went away"});
  EXPECT_EQ(sink->count_events("! playback: sink went away"), 2);
}

}  // namespace
}  // namespace qv::player
