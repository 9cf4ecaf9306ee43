#pragma once

// How much a playback stream asks the server to hold, in periods. A stream starts short and grows by
// a step after each underflow, up to the cap: a machine that keeps up plays with the short buffer, a
// loaded one settles where it stops glitching, as the server does with its own device buffers. After
// the settle time without an underflow it shrinks by a step again (and again after each step), so a
// passing stall does not add its latency for the rest of the stream's life.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace qv::audio {

class PlaybackGrowth {
 public:
  static constexpr uint32_t kStartPeriods = 4;
  static constexpr uint32_t kStepPeriods = 2;
  static constexpr uint32_t kMaxPeriods = 8;

  // The settle time counts from now, as read from `clock`.
  PlaybackGrowth(std::chrono::milliseconds settle, std::function<Instant()> clock)
      : settle_(settle), clock_(std::move(clock)), last_change_(clock_()) {}

  uint32_t periods() const { return periods_; }

  // An underflow: the new count when the buffer grows. Either way the settle time starts again, at
  // the cap too: a stream that still underflows there has not settled.
  std::optional<uint32_t> on_underflow() {
    last_change_ = clock_();
    if (periods_ >= kMaxPeriods) return std::nullopt;
    periods_ = std::min(periods_ + kStepPeriods, kMaxPeriods);
    return periods_;
  }

  // Before each write: the new count when the stream has played a settle time since its last
  // underflow or change. Reads the clock only while grown.
  // Audio thread: no lock, allocation, log or throw (as long as the clock takes none).
  std::optional<uint32_t> on_write() {
    if (periods_ <= kStartPeriods) return std::nullopt;
    const Instant now = clock_();
    if (now - last_change_ < settle_) return std::nullopt;
    last_change_ = now;
    periods_ = std::max(periods_ - kStepPeriods, kStartPeriods);
    return periods_;
  }

 private:
  std::chrono::milliseconds settle_;
  std::function<Instant()> clock_;
  uint32_t periods_ = kStartPeriods;
  Instant last_change_;
};

}  // namespace qv::audio
