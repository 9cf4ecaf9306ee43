/*
 * Adjusts a playback buffer target from the spacing of datagram arrivals. raise records each gap
 * into a 120-slot history keyed by whole seconds since construction; advance zeroes the slots of
 * seconds that passed without a datagram. After arm, the next recorded datagram may grow the
 * target from the worst gap of the last five seconds, then disarms. lower shrinks the target using
 * the worst gap of all 120 slots. apply_latency reports a change and passes it on to the writer.
 */
#include "receiver/auto_latency.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "receiver/jitter.h"

namespace qv::receiver {
namespace {

// Whole seconds from `from` to `to`, 0 when `to` lies before `from`.
uint64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

long long whole_ms(float ms) { return std::llround(static_cast<double>(ms)); }

}  // namespace

AutoLatency::AutoLatency(Instant now) : start_(now), armed_at_(now), last_change_(now) {}

void AutoLatency::arm(Instant now) {
  armed_ = true;
  armed_at_ = now;
}

void AutoLatency::advance(Instant now) {
  const uint64_t s = whole_seconds(start_, now);
  // A jump of 120 s or more would wrap the whole history, so every slot is cleared at once.
  if (s >= last_second_ + kSlots) {
    gaps_.fill(0.0f);
  } else {
    for (uint64_t sec = last_second_ + 1; sec <= s; ++sec) gaps_[sec % kSlots] = 0.0f;
  }
  last_second_ = std::max(last_second_, s);
}

std::optional<LatencyChange> AutoLatency::raise(Instant now, Instant previous) {
  const auto gap = now - previous;
  if (gap >= std::chrono::seconds(1)) {
    // A pause this long is a stopped sender, not jitter: neither recorded nor answered.
    armed_ = false;
    return std::nullopt;
  }
  const float gap_ms = std::chrono::duration<float, std::milli>(gap).count();
  advance(now);
  float& slot = gaps_[last_second_ % kSlots];
  slot = std::max(slot, gap_ms);
  if (!armed_) return std::nullopt;

  armed_ = false;
  float recent = 0.0f;
  // Five slots ending at the current second, i.e. the last five seconds.
  for (uint64_t k = 0; k < 5; ++k) {
    recent = std::max(recent, gaps_[(last_second_ + kSlots - k) % kSlots]);
  }
  // E.g. target 40, recent 30: max(50, 47.5) = 50 ms. The result is capped at 1000.
  const float next = std::min(std::max(1.25f * target_ms_, 1.25f * recent + 10.0f), 1000.0f);
  if (target_ms_ + 0.5f >= next) return std::nullopt;
  target_ms_ = next;
  last_change_ = now;
  return LatencyChange{LatencyChange::Kind::Raised, next, recent};
}

std::optional<LatencyChange> AutoLatency::lower(Instant now) {
  // Waits 120 s after arming (or construction) and 30 s after any change.
  if (whole_seconds(armed_at_, now) < 120 || whole_seconds(last_change_, now) < 30) return std::nullopt;
  advance(now);
  float worst = 0.0f;
  for (float g : gaps_) worst = std::max(worst, g);
  // E.g. worst 10, target 100: max(30, 90, 20) = 90. So each step falls by at most 10%, never
  // below 20 ms.
  const float next = std::max({1.5f * worst + 15.0f, 0.9f * target_ms_, 20.0f});
  if (next >= target_ms_ - 1.0f) return std::nullopt;
  target_ms_ = next;
  last_change_ = now;
  return LatencyChange{LatencyChange::Kind::Lowered, next, 0.0f};
}

float apply_latency(const LatencyChange& change, JitterWriter* writer, StatusSink& sink) {
  if (change.kind == LatencyChange::Kind::Lowered) {
    emit_event(sink, fmt::format("▼ buffer lowered to {} ms — the network has been steady",
                                 whole_ms(change.target_ms)));
  } else {
    emit_event(sink, fmt::format("▲ buffer raised to {} ms — the network paused for up to {} ms",
                                 whole_ms(change.target_ms), whole_ms(change.gap_ms)));
  }
  if (writer != nullptr) writer->set_target_ms(change.target_ms);
  return change.target_ms;
}

}  // namespace qv::receiver
