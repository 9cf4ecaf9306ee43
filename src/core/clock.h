#pragma once

// Where the engine's runs read the time. Their timing rules (time-outs, intervals, back-off) are
// functions of the instant they are given; the thread loops around them read it from a TimeSource,
// and the loops that wait for a rule's instant wait on it too, so a test can hand them a clock it
// moves by hand.

#include <chrono>
#include <thread>

namespace qv {

// The one clock the engine times by.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() const = 0;
  // Blocks the calling thread until this clock reads `at` or later.
  virtual void sleep_until(Instant at) const = 0;
};

// The system's steady clock.
class SystemTime final : public TimeSource {
 public:
  Instant now() const override { return Clock::now(); }
  void sleep_until(Instant at) const override { std::this_thread::sleep_until(at); }
};

// One shared instance: runs without a clock of their own read this one.
inline const TimeSource& system_time() {
  static const SystemTime clock;
  return clock;
}

}  // namespace qv
