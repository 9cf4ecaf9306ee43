/*
 * Sizes the playback ring, screens out stream formats no device plays, and feeds received audio
 * into the ring in step with the sender's frame positions. JitterWriter compares each datagram's
 * position with the one it expects next. A short hole is filled with silence and a short step back
 * is dropped as late. A jump wider than the tolerance raises the resync flag in the shared state
 * and is written as it comes. Counters go into the caller's ReceiveStats, and target frames go
 * into the same shared state the player reads.
 */
#include "receiver/jitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv::receiver {
namespace {

// Rounds half away from zero and converts, saturating at 0 and at the type's largest value.
template <class U>
U round_saturating(double x) {
  const double r = std::round(x);
  // The negated test also sends NaN to 0, not only zero and negative values.
  if (!(r > 0.0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(r);
}

}  // namespace

size_t ring_capacity(uint32_t rate, uint16_t channels, float target_ms) {
  // The ring always spans at least one second and holds three times that. At 48000 Hz, 2 ch and a
  // 20 ms target: 48000 frames, so 2 × 3 × 48000 = 288000 samples.
  const double span_ms = std::max(static_cast<double>(target_ms), 1000.0);
  const double frames = std::round(static_cast<double>(rate) * span_ms / 1000.0);
  return round_saturating<size_t>(static_cast<double>(channels) * 3.0 * frames);
}

std::optional<std::string> refusal(const protocol::StreamFormat& format) {
  if (format.rate > MAX_STREAM_RATE) return fmt::format("no device plays more than {} Hz", MAX_STREAM_RATE);
  // Widened to 64 bits so that rate × channels cannot wrap before the comparison.
  if (uint64_t{format.rate} * format.channels > MAX_SAMPLES_PER_SECOND) {
    return fmt::format("no device plays more than {} samples a second (192 kHz × {} ch)", MAX_SAMPLES_PER_SECOND,
                       protocol::MAX_CHANNELS);
  }
  return std::nullopt;
}

uint32_t target_frames(uint32_t rate, float target_ms) {
  return round_saturating<uint32_t>(static_cast<double>(rate) * static_cast<double>(target_ms) / 1000.0);
}

JitterWriter::JitterWriter(uint32_t stream_id, protocol::StreamFormat format, audio::RingProducer producer,
                           SharedPtr shared)
    : stream_id_(stream_id),
      tolerance_(format.rate / 2),
      format_(format),
      producer_(std::move(producer)),
      shared_(std::move(shared)),
      silence_(kSilenceSamples, 0.0f) {}

void JitterWriter::set_target_ms(float target_ms) {
  shared_->target_frames.store(target_frames(format_.rate, target_ms), std::memory_order_relaxed);
}

void JitterWriter::fill_silence(uint64_t samples) {
  const size_t c = std::max<size_t>(format_.channels, 1);
  // The largest whole-frame multiple that fits the silence buffer, so every push keeps channel
  // alignment. The channel count is at least 1, which keeps the modulo off zero.
  const size_t run = kSilenceSamples - kSilenceSamples % c;
  while (samples > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(samples, run));
    producer_.push(silence_.data(), n);
    samples -= n;
  }
}

void JitterWriter::write(const protocol::AudioHeader& header, std::span<const float> samples,
                         ReceiveStats& stats) {
  const uint64_t q = header.position;
  const uint64_t f = header.frames;
  const uint64_t c = format_.channels;

  if (header.stream_id != stream_id_) {
    // A restarted sender: follow the new stream from wherever it starts.
    stream_id_ = header.stream_id;
    // With nothing expected, the next checks are skipped and this datagram is written wherever its
    // position lies.
    expected_.reset();
    shared_->resync.store(true, std::memory_order_release);
  } else if (expected_) {
    const uint64_t p = *expected_;
    if (q < p) {
      // A datagram behind the expected position is dropped as late only within the tolerance. A
      // bigger backward jump is taken as a new timeline: it is flagged and its samples are
      // written.
      if (p - q > tolerance_) {
        stats.resyncs += 1;
        shared_->resync.store(true, std::memory_order_release);
      } else {
        stats.late += 1;
        return;
      }
    } else if (q > p) {
      const uint64_t hole = q - p;
      if (hole > tolerance_) {
        stats.resyncs += 1;
        shared_->resync.store(true, std::memory_order_release);
      } else {
        // Counts lost datagrams rounded up, with a frame count of 0 treated as 1. For a hole of
        // 300 frames and 128-frame datagrams: (300 + 127) / 128 = 3.
        stats.lost += (hole + std::max<uint64_t>(f, 1) - 1) / std::max<uint64_t>(f, 1);
        // The silence is capped at the ring's free space, rounded down to whole frames, so a hole
        // never pushes more than fits.
        const uint64_t room = c == 0 ? 0 : producer_.free() / c * c;
        fill_silence(std::min(hole * c, room));
      }
    }
  }

  // Whole frames only, so the ring never loses its channel alignment.
  const size_t n = c == 0 ? 0 : std::min<size_t>(samples.size() / c * c, f * c);
  // A datagram that does not fit is dropped whole and counted. The expected position still
  // advances below, so the next datagram is not seen as a hole.
  if (producer_.free() < n) {
    stats.overflows += 1;
  } else {
    producer_.push(samples.data(), n);
  }
  expected_ = q + f;
  producer_.release_read();
}

}  // namespace qv::receiver
