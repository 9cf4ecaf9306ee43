/*
 * Plays a stream from a sample ring on the audio device. Each callback pulls interleaved float
 * frames and resamples them by Catmull-Rom interpolation at the input-to-output rate ratio. A
 * proportional-integral term nudges that ratio so the queued level settles on a target. Output
 * fades in after every start and is converted to the device's sample type. Playback starts only
 * once the target is buffered, and it stops on an underrun or a resync. Readings reach the shared
 * state through relaxed atomics.
 */
#include "player/player.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::player {
namespace {

template <class T>
constexpr T silence_of() {
  if constexpr (std::is_same_v<T, uint16_t>) {
    // Unsigned 16-bit audio is centred at 32768, so that value, not zero, is silence.
    return 32768;
  } else {
    return T{};
  }
}

template <class T>
T convert(float x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(x);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return to_i32(x);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return to_i16(x);
  } else {
    return to_u16(x);
  }
}

// Catmull-Rom through y1 (t = 0) and y2 (t = 1), in 32-bit floating point.
inline float catmull_rom(float y0, float y1, float y2, float y3, float t) {
  return y1 + t * (0.5f * (y2 - y0) +
                   t * (y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3 + t * (1.5f * (y1 - y2) + 0.5f * (y3 - y0))));
}

uint32_t saturate_u32(double x) {
  // Written as !(x > 0) so that NaN gives 0, like any value at or below zero.
  if (!(x > 0.0)) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

int32_t saturate_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

}  // namespace

int32_t to_i32(float x) {
  // Full scale 1.0 maps to 2^31, one past the largest value, so it saturates to INT32_MAX; -1.0
  // maps exactly to INT32_MIN.
  const double v = static_cast<double>(x) * 2147483648.0;
  return saturate_i32(std::trunc(v));
}

int16_t to_i16(float x) {
  const float v = x * 32768.0f;
  if (std::isnan(v)) return 0;
  // Clamped before the cast so that 1.0 (32768) becomes 32767.
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Flipping the top bit turns signed into offset binary: 0 becomes 32768 and -32768 becomes 0.
uint16_t to_u16(float x) { return static_cast<uint16_t>(static_cast<uint16_t>(to_i16(x)) ^ 0x8000u); }

PlayerState::PlayerState(audio::RingConsumer consumer, SharedPtr shared, uint64_t channels,
                         uint64_t out_channels, double in_rate, double out_rate, uint32_t target_frames)
    : history_(4 * channels, 0.0f),
      frame_(channels, 0.0f),
      consumer_(std::move(consumer)),
      shared_(std::move(shared)),
      channels_(channels),
      out_channels_(out_channels),
      in_rate_(in_rate),
      out_rate_(out_rate),
      ratio_(in_rate / out_rate),
      target_(target_frames),
      fade_step_(static_cast<float>(1.0 / (0.005 * out_rate))) {
  shared_->target_frames.store(target_frames, std::memory_order_relaxed);
}

uint64_t PlayerState::queued_frames() const {
  return channels_ == 0 ? 0 : consumer_.queued() / channels_;
}

void PlayerState::drop_frames(uint64_t frames) {
  const uint64_t queued = consumer_.queued();
  consumer_.drop(std::min<uint64_t>(frames * channels_, queued));
}

bool PlayerState::take_frame() {
  const size_t c = channels_;
  if (consumer_.queued() < c) return false;
  // The four history frames slide one place, dropping the oldest, and the new frame lands last.
  // The buffer is shifted in place and never resized, so render's pointers stay valid.
  std::memmove(history_.data(), history_.data() + c, 3 * c * sizeof(float));
  consumer_.pop(history_.data() + 3 * c, c);
  return true;
}

void PlayerState::fill(std::span<float> out) { fill_as(out); }
void PlayerState::fill(std::span<double> out) { fill_as(out); }
void PlayerState::fill(std::span<int32_t> out) { fill_as(out); }
void PlayerState::fill(std::span<int16_t> out) { fill_as(out); }
void PlayerState::fill(std::span<uint16_t> out) { fill_as(out); }

bool PlayerState::try_start(double& level) {
  if (channels_ == 0 || level < target_) return false;
  // The excess over the target is dropped so playback begins at the target: a target of 4800 with
  // 6000 queued drops 1200 frames.
  drop_frames(static_cast<uint64_t>(level - target_));
  level = static_cast<double>(queued_frames());
  smoothed_ = level;
  playing_ = true;
  // With zeroed history and a phase of 3, the first output frame takes three frames. That leaves
  // them in h1 to h3, so output starts exactly on the first frame.
  std::fill(history_.begin(), history_.end(), 0.0f);
  phase_ = 3.0;  // the first output frame reads three frames at once
  gain_ = 0.0f;
  return true;
}

void PlayerState::steer(double level, size_t frames_out) {
  const double g = static_cast<double>(frames_out) / out_rate_;  // this callback's duration
  // The smoothed level moves toward the current one by the callback's share of a second: 1% for
  // 480 frames at 48000 Hz.
  smoothed_ += (level - smoothed_) * std::min(g, 1.0);

  // Far ahead of the target: throw the excess away at once.
  using namespace drift;
  if (smoothed_ - target_ > std::max(kSkipShareOfTarget * target_, kSkipSeconds * in_rate_) ||
      level > kSkipLevelSeconds * in_rate_ + kSkipLevelTargets * target_) {
    drop_frames(static_cast<uint64_t>(std::max(level - target_, 0.0)));
    smoothed_ = static_cast<double>(queued_frames());
    shared_->skips.fetch_add(1, std::memory_order_relaxed);
  }

  // Otherwise read slightly faster or slower so the level settles on the target.
  const double e = (smoothed_ - target_) / in_rate_;
  // The error, in seconds, feeds the integral only while it is within the window. Both the
  // integral and the adjustment are clamped.
  if (std::abs(e) < kIntegralWindow) integral_ = std::clamp(integral_ + g * e, -kIntegralLimit, kIntegralLimit);
  adjust_ = std::clamp(kIntegral * integral_ + kProportional * e, -kMaxAdjust, kMaxAdjust);
}

// Audio thread: no lock, allocation, log or throw.
template <class T>
size_t PlayerState::render(std::span<T> out, size_t frames_out) {
  const size_t out_ch = out_channels_;
  const size_t c = channels_;
  // Input frames consumed per output frame; a positive adjustment reads faster and so lowers the
  // level.
  const double step = (1.0 + adjust_) * ratio_;
  // Only the channels the device plays are worth interpolating (a wide stream into a stereo device).
  const size_t played = c == 1 ? 1 : std::min(c, out_ch);
  const float* h0 = history_.data();
  const float* h1 = h0 + c;
  const float* h2 = h1 + c;
  const float* h3 = h2 + c;
  for (size_t i = 0; i < frames_out; ++i) {
    // Frames are taken until the phase falls below one. If the ring runs dry, playback stops, the
    // underrun is counted, and fill_as pads the samples not yet written with silence.
    while (phase_ >= 1.0) {
      if (!take_frame()) {
        playing_ = false;
        shared_->underruns.fetch_add(1, std::memory_order_relaxed);
        return i * out_ch;
      }
      phase_ -= 1.0;
    }
    const float t = static_cast<float>(phase_);
    for (size_t j = 0; j < played; ++j) frame_[j] = catmull_rom(h0[j], h1[j], h2[j], h3[j], t) * gain_;
    if (gain_ < 1.0f) gain_ = std::min(gain_ + fade_step_, 1.0f);

    T* dst = out.data() + i * out_ch;
    // A mono stream goes to every device channel. Otherwise, device channels beyond the stream's
    // get silence, and stream channels beyond the device's are dropped.
    if (c == 1) {
      const T v = convert<T>(frame_[0]);
      for (size_t k = 0; k < out_ch; ++k) dst[k] = v;
    } else {
      for (size_t k = 0; k < out_ch; ++k) dst[k] = k < c ? convert<T>(frame_[k]) : silence_of<T>();
    }
    phase_ += step;
  }
  return frames_out * out_ch;
}

// Audio thread: no lock, allocation, log or throw.
template <class T>
void PlayerState::fill_as(std::span<T> out) {
  PlaybackShared& shared = *shared_;
  const size_t frames_out = out_channels_ == 0 ? 0 : out.size() / out_channels_;
  size_t written = 0;  // samples of `out` filled with audio

  // The target is reread on every callback, so another thread can change it through the shared
  // state.
  target_ = shared.target_frames.load(std::memory_order_relaxed);
  if (shared.resync.exchange(false, std::memory_order_acq_rel)) {
    // A resync drops only whole frames' worth of samples and stops playback, so it has to rebuffer
    // to the target.
    consumer_.drop(channels_ == 0 ? 0 : consumer_.queued() / channels_ * channels_);
    playing_ = false;
  }

  double level = static_cast<double>(queued_frames());
  if (playing_ || try_start(level)) {
    steer(level, frames_out);
    if (out.size() >= out_channels_) written = render(out, frames_out);
  }

  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), silence_of<T>());
  shared.playing.store(playing_, std::memory_order_relaxed);
  // While playing, the smoothed level is reported. The adjustment is published in parts per
  // million, so 0.0005 shows as 500.
  shared.buffered_frames.store(saturate_u32(playing_ ? smoothed_ : level), std::memory_order_relaxed);
  shared.ppm.store(saturate_i32(std::round(adjust_ * 1000000.0)), std::memory_order_relaxed);
}

void on_playback_error(const PlaybackErrorContext& context, const audio::StreamError& error) {
  on_playback_error(context, error, std::chrono::steady_clock::now());
}

void on_playback_error(const PlaybackErrorContext& context, const audio::StreamError& error,
                       std::chrono::steady_clock::time_point now) {
  switch (error.kind) {
    case audio::ErrorKind::RealtimeDenied:
      return;
    case audio::ErrorKind::Xrun:
      // Xruns within two seconds of the stream being built are not counted as glitches.
      if (now - context.built_at > std::chrono::seconds(2)) {
        context.shared->output_glitches.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    default:
      // Any other error is reported as an event and sets the stream-error flag in the shared
      // state.
      emit_event(*context.sink, "! playback: " + error.text());
      context.shared->stream_error.store(true, std::memory_order_relaxed);
      return;
  }
}

}  // namespace qv::player
