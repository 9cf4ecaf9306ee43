#pragma once

// The automatic buffer target: starts at 40 ms, rises after the output ran dry and the network was
// seen to pause, and falls slowly once the network has been steady for minutes. Driven entirely by
// the instants its caller passes in, so tests can use a manual clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "status/status.h"

namespace qv::receiver {

class JitterWriter;

struct LatencyChange {
  enum class Kind { Raised, Lowered };
  Kind kind = Kind::Raised;
  float target_ms = 0.0f;
  float gap_ms = 0.0f;  // the pause that caused a raise; 0 for a lower

  friend bool operator==(const LatencyChange&, const LatencyChange&) = default;
};

class AutoLatency {
 public:
  static constexpr size_t kSlots = 120;  // one slot per second of history
  static constexpr float kInitialMs = 40.0f;

  explicit AutoLatency(Instant now);

  // The output ran dry: the next datagram may raise the target.
  void arm(Instant now);
  // After every datagram handed to the writer, with its instant and the previous one.
  std::optional<LatencyChange> raise(Instant now, Instant previous);
  // At every status update.
  std::optional<LatencyChange> lower(Instant now);

  float target_ms() const { return target_ms_; }
  bool armed() const { return armed_; }

 private:
  void advance(Instant now);

  Instant start_;
  Instant armed_at_;
  Instant last_change_;
  std::array<float, kSlots> gaps_{};  // longest gap in ms for each of the last 120 seconds
  uint64_t last_second_ = 0;
  float target_ms_ = kInitialMs;
  bool armed_ = false;
};

// Reports the change as an event line, hands the new target to the open output's player (when
// `writer` is not null) and returns the new target in milliseconds.
float apply_latency(const LatencyChange& change, JitterWriter* writer, StatusSink& sink);

}  // namespace qv::receiver
