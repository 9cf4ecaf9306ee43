#pragma once

// The output side of a receiver: the data callback that fills the output device's buffers from the
// sample ring (buffering, drift control, resampling, fade-in, channel mapping, format conversion) and
// the output stream's error callback. PlaybackShared is what it shares with the receiver's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio.h"
#include "audio/ring.h"
#include "status/status.h"

namespace qv::player {

// One record per opened output, shared by the receiver's thread, its jitter writer and the output's
// callbacks. Every field is atomic on its own; no reader needs two fields to agree.
struct PlaybackShared {
  std::atomic<uint64_t> underruns{0};        // times the ring ran dry while playing
  std::atomic<uint64_t> skips{0};            // times excess audio was thrown away
  std::atomic<uint64_t> output_glitches{0};  // underruns/overruns reported by the audio layer
  std::atomic<uint32_t> buffered_frames{0};  // the player's view of the ring level
  std::atomic<uint32_t> target_frames{0};    // buffer target in stream frames
  std::atomic<int32_t> ppm{0};               // clock correction
  std::atomic<bool> resync{false};           // drop what is queued and buffer anew
  std::atomic<bool> playing{false};          // playing, not buffering
  std::atomic<bool> stream_error{false};     // the output stream failed; reopen it
};

using SharedPtr = std::shared_ptr<PlaybackShared>;

// The clock-drift control: a PI controller that reads the ring slightly faster or slower than
// nominal so that its level settles on the target, whatever the two clocks' rates. The level it
// steers is smoothed first-order with a time constant of one second (each callback moves it by its
// own duration in seconds). Excess means the level minus the target, in seconds of audio.
namespace drift {
// Proportional gain: speed correction per second of excess (1 ms of excess reads 90 ppm faster).
inline constexpr double kProportional = 0.09;
// Integral gain: speed correction per second of accumulated excess-seconds.
inline constexpr double kIntegral = 0.0025;
// Largest integral (excess-seconds), both ways: its share alone tops out at 1000 ppm.
inline constexpr double kIntegralLimit = 0.4;
// Only an excess below this (seconds) feeds the integral, so a burst or a long pause does not wind it up.
inline constexpr double kIntegralWindow = 0.005;
// Largest speed correction, both ways (2000 ppm): the pitch change stays inaudible.
inline constexpr double kMaxAdjust = 0.002;
// A smoothed excess above the larger of these (a share of the target, or seconds) is thrown away
// at once instead of being played out slowly.
inline constexpr double kSkipShareOfTarget = 0.5;
inline constexpr double kSkipSeconds = 0.01;
// So is a level above this many seconds plus this many targets, without waiting for the smoothing.
inline constexpr double kSkipLevelSeconds = 0.1;
inline constexpr double kSkipLevelTargets = 2.0;
}  // namespace drift

// State owned by one output stream's data callback. Everything the callback touches is sized here.
class PlayerState {
 public:
  PlayerState(audio::RingConsumer consumer, SharedPtr shared, uint64_t channels, uint64_t out_channels,
              double in_rate, double out_rate, uint32_t target_frames);

  // Fills one device buffer of interleaved samples, `out_channels` per frame.
  // Audio thread: no lock, allocation, log or throw.
  void fill(std::span<float> out);
  void fill(std::span<double> out);
  void fill(std::span<int32_t> out);
  void fill(std::span<int16_t> out);
  void fill(std::span<uint16_t> out);

  bool playing() const { return playing_; }
  double adjust() const { return adjust_; }
  double integral() const { return integral_; }
  double smoothed() const { return smoothed_; }
  float gain() const { return gain_; }

 private:
  template <class T>
  void fill_as(std::span<T> out);
  // Starts playing when the ring holds the target (dropping the excess); `level` is updated.
  bool try_start(double& level);
  // Smoothing, skipping far-ahead audio, and the drift control's speed correction.
  void steer(double level, size_t frames_out);
  // Resamples frames from the ring into `out`; the samples written (fewer when the ring ran dry).
  template <class T>
  size_t render(std::span<T> out, size_t frames_out);
  // Takes one frame from the ring into the newest history slot; false when the ring is dry.
  bool take_frame();
  void drop_frames(uint64_t frames);
  uint64_t queued_frames() const;

  std::vector<float> history_;  // 4 frames, oldest first
  std::vector<float> frame_;
  audio::RingConsumer consumer_;
  SharedPtr shared_;
  uint64_t channels_;
  uint64_t out_channels_;
  double in_rate_;
  double out_rate_;
  double ratio_;
  double target_ = 0.0;
  double phase_ = 0.0;
  double smoothed_ = 0.0;
  double integral_ = 0.0;
  double adjust_ = 0.0;
  float gain_ = 0.0f;
  float fade_step_;
  bool playing_ = false;
};

// The data callback variants, one per device sample format.
// Audio thread: no lock, allocation, log or throw.
inline void play_callback(PlayerState& state, std::span<float> out) { state.fill(out); }
inline void play_callback(PlayerState& state, std::span<double> out) { state.fill(out); }
inline void play_callback(PlayerState& state, std::span<int32_t> out) { state.fill(out); }
inline void play_callback(PlayerState& state, std::span<int16_t> out) { state.fill(out); }
inline void play_callback(PlayerState& state, std::span<uint16_t> out) { state.fill(out); }

// Output value conversions of the device formats.
int32_t to_i32(float x);
int16_t to_i16(float x);
uint16_t to_u16(float x);

// What the error callback of one output stream knows.
struct PlaybackErrorContext {
  SinkPtr sink;
  SharedPtr shared;
  std::chrono::steady_clock::time_point built_at;  // when the receiver built the stream's callbacks
};

// The output stream's error callback. Real-time scheduling refusals are ignored, underruns and
// overruns after the first 2 s are counted as glitches, anything else is reported and flags the
// stream for reopening.
void on_playback_error(const PlaybackErrorContext& context, const audio::StreamError& error);
void on_playback_error(const PlaybackErrorContext& context, const audio::StreamError& error,
                       std::chrono::steady_clock::time_point now);

}  // namespace qv::player
